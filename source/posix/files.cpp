#include "btrfs.h"
#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file that CreateFileW opened, as Windows keeps a path on its open file:
// while the handle is open, the path's compressed size answers for the
// opened file, through the descriptor, whatever the path names meanwhile.
// Its status is taken once, at the open, so both sizes describe one file at
// one moment; the tool opens one file, so one is remembered.
struct OpenFile {
    bool held;
    int descriptor;
    struct stat status;
    char path[PATH_MAX];
};
OpenFile opened;

int Descriptor(HANDLE file)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(file));
}

HANDLE Handle(int descriptor)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor));
}

DWORD Fail(int error)
{
    winapi::SetLastError(static_cast<DWORD>(error));
    return INVALID_FILE_SIZE;
}

// The size in the two halves the Windows calls give it: the low one
// returned, the high one through `sizeHigh`.
DWORD AsHalves(unsigned long long size, LPDWORD sizeHigh)
{
    if (sizeHigh != nullptr) {
        *sizeHigh = static_cast<DWORD>(size >> 32);
    }
    return static_cast<DWORD>(size);
}

// A longer name than PATH_MAX is one the system refuses anyway, so the
// encoded path fits on the stack.
bool PathBytes(LPCWSTR path, char (&bytes)[PATH_MAX])
{
    if (EncodeString(path, bytes, sizeof bytes)) {
        return true;
    }
    winapi::SetLastError(ENAMETOOLONG);
    return false;
}

// The compressed figure of a file that `status` describes: the space it
// takes on disk where that is less than its length (holes in a sparse file,
// or a file system that compresses), and otherwise its length, so that an
// ordinary file reports two equal sizes as on Windows. The space is the
// allocated blocks, except on btrfs, where they hide compression and the
// file system's tree tells it instead, through `descriptor`, when it can.
DWORD CompressedFigure(int descriptor, const struct stat& status, LPDWORD sizeHigh)
{
    const unsigned long long length = static_cast<unsigned long long>(status.st_size);
    unsigned long long stored = static_cast<unsigned long long>(status.st_blocks) * 512;
    if (descriptor >= 0) {
        StoredOnBtrfs(descriptor, status, &stored);
    }
    return AsHalves(stored < length ? stored : length, sizeHigh);
}

int OpenForReading(const char* path)
{
    // Non-blocking, so that a FIFO without a writer or a device that waits
    // for a carrier answers at once; nothing is ever read from it.
    // openat, since musl's open() follows an O_CLOEXEC open with an fcntl()
    // of its own, for kernels that ignored the flag.
    return openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

// Opens an existing file for reading, which is all the tool asks. Share modes
// have no POSIX counterpart: they are accepted and not enforced.
HANDLE winapi::CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE templateFile)
{
    (void)access;
    (void)share;
    (void)security;
    (void)disposition;
    (void)flags;
    (void)templateFile;
    char bytes[PATH_MAX];
    if (!PathBytes(path, bytes)) {
        return INVALID_HANDLE_VALUE;
    }
    const int descriptor = OpenForReading(bytes);
    if (descriptor < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Windows refuses a directory for this request, having no flag for one.
    struct stat status = {};
    const bool statted = fstat(descriptor, &status) == 0;
    if (!statted || S_ISDIR(status.st_mode)) {
        const int error = statted ? EISDIR : errno;
        close(descriptor);
        SetLastError(static_cast<DWORD>(error));
        return INVALID_HANDLE_VALUE;
    }
    opened.held = true;
    opened.descriptor = descriptor;
    opened.status = status;
    memcpy(opened.path, bytes, strlen(bytes) + 1);
    return Handle(descriptor);
}

BOOL winapi::CloseHandle(HANDLE file)
{
    const int descriptor = Descriptor(file);
    if (opened.held && descriptor == opened.descriptor) {
        opened.held = false;
    }
    if (close(descriptor) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return 1;
}

DWORD winapi::GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    if (opened.held && Descriptor(file) == opened.descriptor) {
        return AsHalves(static_cast<unsigned long long>(opened.status.st_size), sizeHigh);
    }
    struct stat status = {};
    if (fstat(Descriptor(file), &status) != 0) {
        return Fail(errno);
    }
    return AsHalves(static_cast<unsigned long long>(status.st_size), sizeHigh);
}

DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    char bytes[PATH_MAX];
    if (!PathBytes(path, bytes)) {
        return INVALID_FILE_SIZE;
    }
    if (opened.held && strcmp(bytes, opened.path) == 0) {
        return CompressedFigure(opened.descriptor, opened.status, sizeHigh);
    }
    // A path that is not open is looked up anew; on btrfs its tree is read
    // through a descriptor of its own, of the file that was statted.
    struct stat status = {};
    if (stat(bytes, &status) != 0) {
        return Fail(errno);
    }
    if (!MayBeOnBtrfs(status)) {
        return CompressedFigure(-1, status, sizeHigh);
    }
    const int descriptor = OpenForReading(bytes);
    struct stat same = {};
    const bool found = descriptor >= 0 && fstat(descriptor, &same) == 0 &&
                       same.st_ino == status.st_ino && same.st_dev == status.st_dev;
    const DWORD low = CompressedFigure(found ? descriptor : -1, status, sizeHigh);
    if (descriptor >= 0) {
        close(descriptor);
    }
    return low;
}
