#include "btrfs.h"
#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file that CreateFileW opened, as Windows keeps a path on its open file:
// while the handle is open, the path's compressed size answers for the
// opened file, through its descriptors, whatever the path names meanwhile.
// Its status is taken once, at the open, so both sizes describe one file at
// one moment; the tool opens one file, so one is remembered. `looked` is the
// handle, a descriptor that only names the file; `reading` is the same file
// opened for reading, or -1 for a special file, which is never opened.
struct OpenFile {
    bool held;
    int looked;
    int reading;
    struct stat status;
};
OpenFile opened;

// The path as it was opened: the command line's own bytes when it is the
// argument, which costs no copy, or else encoded here. A longer name than
// PATH_MAX is one the system refuses anyway.
const char* openedPath = nullptr;
LATE_STATIC(4) char encodedPath[PATH_MAX];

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

bool PathBytes(LPCWSTR path, char (&bytes)[PATH_MAX])
{
    if (EncodeString(path, bytes, sizeof bytes)) {
        return true;
    }
    winapi::SetLastError(ENAMETOOLONG);
    return false;
}

// sysfs and procfs keep no file on any disk: every file's st_blocks is 0,
// and its st_size a nominal figure (4,096 for most attributes). Such a file
// is not stored in less space than its length, as a sparse file is; like a
// file whose space no platform call can tell, it reports its length.
bool AllocatesNothing(int looked)
{
    const uint32_t kSysfsMagic = 0x62656572;
    const uint32_t kProcMagic = 0x9FA0;
    struct statfs volume = {};
    if (fstatfs(looked, &volume) != 0) {
        return false;
    }
    const auto type = static_cast<uint32_t>(volume.f_type);
    return type == kSysfsMagic || type == kProcMagic;
}

// The compressed figure of a file that `status` describes: the space it
// takes on disk where that is less than its length (holes in a sparse file,
// or a file system that compresses), and otherwise its length, so that an
// ordinary file reports two equal sizes as on Windows. The space is the
// allocated blocks, except on btrfs, where they hide compression and the
// file system's tree tells it instead, through `reading`, when it can. Only
// a file of no blocks costs a look at its file system, through `looked`.
DWORD CompressedFigure(int looked, int reading, const struct stat& status, LPDWORD sizeHigh)
{
    const unsigned long long length = static_cast<unsigned long long>(status.st_size);
    unsigned long long stored = static_cast<unsigned long long>(status.st_blocks) * 512;
    if (status.st_blocks == 0 && length != 0 && AllocatesNothing(looked)) {
        stored = length;
    } else if (reading >= 0) {
        StoredOnBtrfs(reading, status, &stored);
    }
    return AsHalves(stored < length ? stored : length, sizeHigh);
}

// A descriptor that names the file at `path`, following symbolic links, and
// its status. It needs no permission on the file and runs no driver's open
// or close, so a FIFO keeps its writer waiting, and a watchdog, a serial
// port or a tape is left as it was. openat, since musl's open() follows an
// O_CLOEXEC open with an fcntl() of its own, for kernels that ignored the
// flag.
int LookAt(const char* path, struct stat* status)
{
    const int looked = openat(AT_FDCWD, path, O_PATH | O_CLOEXEC);
    if (looked < 0) {
        return -1;
    }
    if (fstat(looked, status) != 0) {
        const int error = errno;
        close(looked);
        errno = error;
        return -1;
    }
    return looked;
}

// The name under /proc of the file that `descriptor` names, which opens that
// very file, even renamed or deleted meanwhile.
void DescriptorName(int descriptor, char (&name)[32])
{
    static const char kFolder[] = "/proc/self/fd/";
    memcpy(name, kFolder, sizeof kFolder - 1);
    char digits[12];
    size_t count = 0;
    for (unsigned value = static_cast<unsigned>(descriptor); count == 0 || value != 0;
         value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    char* at = name + sizeof kFolder - 1;
    while (count != 0) {
        *at++ = digits[--count];
    }
    *at = 0;
}

// Opens the regular file that `looked` names, at `path`, which `status`
// describes, for reading, so that one the caller may not read cannot be
// opened, as on Windows. Non-blocking, so that a file under another
// program's lease is refused at once rather than waited for; nothing is ever
// read from it. Where /proc is not mounted, the path is opened again, and
// taken only if it still names the file that was looked at; that open alone
// would open a special file renamed over the path in between.
int OpenForReading(int looked, const char* path, const struct stat& status)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    char name[32];
    DescriptorName(looked, name);
    const int reading = openat(AT_FDCWD, name, flags);
    if (reading >= 0 || errno != ENOENT) {
        return reading;
    }
    const int again = openat(AT_FDCWD, path, flags);
    struct stat same = {};
    if (again < 0 || (fstat(again, &same) == 0 && same.st_dev == status.st_dev &&
                      same.st_ino == status.st_ino)) {
        return again;
    }
    close(again);
    errno = ENOENT;
    return -1;
}

// Whether the caller may read the special file that `looked` names, as an
// open for reading would judge it, by the effective ids; asked of the kernel
// only for a special file, which is never opened. A kernel before 5.8 has no
// such check on a descriptor: it is asked through /proc instead, by the real
// ids, which are the effective ones unless the tool is installed set-id.
// The call itself, since the C library's faccessat() carries a whole child
// process's worth of code for set-id callers on those kernels.
bool MayRead(int looked)
{
    if (syscall(SYS_faccessat2, looked, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
    char name[32];
    DescriptorName(looked, name);
    return access(name, R_OK) == 0;
}

// Looks at the file at `path` and, when it is a regular one, opens it for
// reading: the two descriptors and the status, or false with errno set.
// Windows refuses a directory for this request, having no flag for one. A
// FIFO, a socket or a device is described from its status and never opened.
bool Open(const char* path, int* looked, int* reading, struct stat* status)
{
    *looked = LookAt(path, status);
    if (*looked < 0) {
        return false;
    }
    int error = 0;
    *reading = -1;
    if (S_ISDIR(status->st_mode)) {
        error = EISDIR;
    } else if (S_ISREG(status->st_mode)) {
        *reading = OpenForReading(*looked, path, *status);
        error = *reading < 0 ? errno : 0;
    } else if (!MayRead(*looked)) {
        error = errno;
    }
    if (error != 0) {
        close(*looked);
        errno = error;
        return false;
    }
    return true;
}

void Close(int looked, int reading)
{
    if (reading >= 0) {
        close(reading);
    }
    close(looked);
}

}  // namespace

// Opens an existing file for reading, which is all the tool asks. Share modes
// have no POSIX counterpart: they are accepted and not enforced. The handle
// is the descriptor that names the file; the process exit releases both.
HANDLE winapi::CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE templateFile)
{
    (void)access;
    (void)share;
    (void)security;
    (void)disposition;
    (void)flags;
    (void)templateFile;
    opened.held = false;
    openedPath = ArgumentBytes(path);
    if (openedPath == nullptr) {
        if (!PathBytes(path, encodedPath)) {
            return INVALID_HANDLE_VALUE;
        }
        openedPath = encodedPath;
    }
    if (!Open(openedPath, &opened.looked, &opened.reading, &opened.status)) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
    }
    opened.held = true;
    return Handle(opened.looked);
}

BOOL winapi::CloseHandle(HANDLE file)
{
    const int descriptor = Descriptor(file);
    if (opened.held && descriptor == opened.looked) {
        opened.held = false;
        if (opened.reading >= 0) {
            close(opened.reading);
        }
    }
    if (close(descriptor) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return 1;
}

DWORD winapi::GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    if (opened.held && Descriptor(file) == opened.looked) {
        return AsHalves(static_cast<unsigned long long>(opened.status.st_size), sizeHigh);
    }
    struct stat status = {};
    if (fstat(Descriptor(file), &status) != 0) {
        return Fail(errno);
    }
    return AsHalves(static_cast<unsigned long long>(status.st_size), sizeHigh);
}

namespace {

// A path that is not open is looked at anew, and on btrfs its tree is read
// through a descriptor of its own. One that may not be read has only its
// blocks, as a special file has only its status. Apart from the open path's
// answer, so that its room for the path stays off the stack then.
__attribute__((noinline)) DWORD CompressedSizeByPath(LPCWSTR path, LPDWORD sizeHigh)
{
    char bytes[PATH_MAX];
    if (!PathBytes(path, bytes)) {
        return INVALID_FILE_SIZE;
    }
    struct stat status = {};
    const int looked = LookAt(bytes, &status);
    if (looked < 0) {
        return Fail(errno);
    }
    const int reading = MayBeOnBtrfs(status) ? OpenForReading(looked, bytes, status) : -1;
    const DWORD low = CompressedFigure(looked, reading, status, sizeHigh);
    Close(looked, reading);
    return low;
}

}  // namespace

DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    if (opened.held && EncodesTo(path, openedPath)) {
        return CompressedFigure(opened.looked, opened.reading, opened.status, sizeHigh);
    }
    return CompressedSizeByPath(path, sizeHigh);
}
