#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

DWORD Split(unsigned long long size, LPDWORD sizeHigh)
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
    // Non-blocking, so that a FIFO without a writer or a device that waits
    // for a carrier answers at once; nothing is ever read from it.
    // openat, since musl's open() follows an O_CLOEXEC open with an fcntl()
    // of its own, for kernels that ignored the flag.
    const int descriptor = openat(AT_FDCWD, bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    return Handle(descriptor);
}

DWORD winapi::GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    struct stat status = {};
    if (fstat(Descriptor(file), &status) != 0) {
        return Fail(errno);
    }
    return Split(static_cast<unsigned long long>(status.st_size), sizeHigh);
}

// The space the file takes on disk where that is less than its length (holes
// in a sparse file, or a file system that compresses), and otherwise its
// length, so that an ordinary file reports two equal sizes as on Windows.
// The space is the allocated blocks, except on btrfs, where they hide
// compression and the file system's tree tells it instead, when it can.
DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    char bytes[PATH_MAX];
    if (!PathBytes(path, bytes)) {
        return INVALID_FILE_SIZE;
    }
    struct stat status = {};
    if (stat(bytes, &status) != 0) {
        return Fail(errno);
    }
    const unsigned long long length = static_cast<unsigned long long>(status.st_size);
    unsigned long long stored = static_cast<unsigned long long>(status.st_blocks) * 512;
    StoredOnBtrfs(bytes, status, &stored);
    return Split(stored < length ? stored : length, sizeHigh);
}
