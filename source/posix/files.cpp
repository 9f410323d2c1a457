#include "btrfs.h"
#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file that CreateFileW looked at, as Windows keeps a path on its open
// file: while the handle is open, the path's compressed size answers for
// that file, through its descriptor, whatever the path names meanwhile. Its
// status is taken once, at the look, so both sizes describe one file at one
// moment; the tool opens one file, so one is remembered. `looked` is the
// handle, a descriptor that only names the file: nothing is ever read
// through it, and no driver, daemon or file system hears of it.
struct OpenFile {
    bool held;
    int looked;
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

// The name under /proc of the file that `descriptor` names, which reaches
// that very file, even renamed or deleted meanwhile.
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

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The capabilities in the process's effective set, by the kernel's numbers,
// or false when the kernel will not tell.
bool EffectiveCapabilities(uint64_t* effective)
{
    // _LINUX_CAPABILITY_VERSION_3 and this process; then two words of three
    // sets each, the effective set first: the kernel's __user_cap_*_struct.
    uint32_t header[2] = {0x20080522, 0};
    uint32_t sets[2][3] = {};
    if (syscall(SYS_capget, header, sets) != 0) {
        return false;
    }
    *effective = (uint64_t{sets[1][0]} << 32) | sets[0][0];
    return true;
}

// Whether the process holds one of the capabilities in `wanted`; where the
// kernel will not say, root is taken to hold them, as it does by default.
bool Holds(uint64_t wanted)
{
    uint64_t effective = 0;
    if (!EffectiveCapabilities(&effective)) {
        return geteuid() == 0;
    }
    return (effective & wanted) != 0;
}

const uint64_t kDacOverride = uint64_t{1} << 1;    // CAP_DAC_OVERRIDE
const uint64_t kDacReadSearch = uint64_t{1} << 2;  // CAP_DAC_READ_SEARCH
const uint64_t kSysAdmin = uint64_t{1} << 21;      // CAP_SYS_ADMIN

// A descriptor that names the file at `path`, following symbolic links, and
// its status. It needs no permission on the file and runs no driver's open
// or close, so a FIFO keeps its writer waiting, a watchdog, a serial port or
// a tape is left as it was, and a regular file's watchers, lease holder and
// FUSE daemon hear nothing. O_NONBLOCK is for a kernel older than O_PATH,
// which would take this for a read-only open: that must not wait for a
// FIFO's writer or a lease's break; a kernel that knows O_PATH ignores it.
// openat, since musl's open() follows an O_CLOEXEC open with an fcntl() of
// its own, for kernels that ignored the flag.
int LookAt(const char* path, struct stat* status)
{
    const int looked = openat(AT_FDCWD, path, O_PATH | O_CLOEXEC | O_NONBLOCK);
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

// The last way to judge: the mode bits of the status, by the effective ids,
// as the kernel judges them where no ACL or security module has a say.
// Costs a few calls, and pages only for a caller in more than 32 groups.
int ModeRefusal(const struct stat& status)
{
    gid_t few[32];
    gid_t* groups = few;
    const int count = getgroups(0, nullptr);
    size_t listed = 0;
    if (count > 32) {
        groups = static_cast<gid_t*>(MapPages(static_cast<size_t>(count) * sizeof(gid_t)));
        if (groups == nullptr) {
            return ENOMEM;
        }
    }
    if (count > 0) {
        const int got = getgroups(count, groups);
        listed = got > 0 ? static_cast<size_t>(got) : 0;
    }
    const bool readable = ModeLetsRead(status, geteuid(), getegid(), groups, listed,
                                       Holds(kDacOverride | kDacReadSearch));
    if (groups != few) {
        UnmapPages(groups, static_cast<size_t>(count) * sizeof(gid_t));
    }
    return readable ? 0 : EACCES;
}

// The kernel's verdict through /proc, for a kernel before 5.8 or a sandbox
// that refuses faccessat2: access() on the descriptor's name there, which
// judges by the real ids. So only for a process started with its real ids
// as its effective ones (no set-id start: AT_SECURE clear), and only once
// the name is seen to reach the file looked at, since a /proc that is
// absent, hidden or refused answers about something else or not at all.
// -1 when /proc cannot tell.
int RefusalThroughProc(int looked, const struct stat& status)
{
    if (getauxval(AT_SECURE) != 0) {
        return -1;
    }
    char name[32];
    DescriptorName(looked, name);
    struct stat named = {};
    if (stat(name, &named) != 0 || !SameFile(named, status)) {
        return -1;
    }
    if (access(name, R_OK) == 0) {
        return 0;
    }
    return errno == EACCES ? EACCES : -1;
}

// Whether the caller may read the file that `looked` names, which `status`
// describes, as an open for reading would judge it: 0, or the error it would
// meet. The kernel is asked on the descriptor, by the effective ids; the
// call itself, since the C library's faccessat() carries a whole child
// process's worth of code for set-id callers on kernels without it. ENOSYS
// is a kernel before 5.8, or an emulator that lacks the call; EPERM a
// sandbox's filter older than the call; EINVAL, which the kernel never
// gives these arguments, an emulator that carries the call to a host
// kernel without it (qemu-user through its C library's faccessat(), which
// takes no AT_EMPTY_PATH there). Each way the kernel is asked through
// /proc, and where that cannot tell, the mode bits decide.
int ReadRefusal(int looked, const struct stat& status)
{
    if (syscall(SYS_faccessat2, looked, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return 0;
    }
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL) {
        return errno;
    }
    const int refusal = RefusalThroughProc(looked, status);
    return refusal >= 0 ? refusal : ModeRefusal(status);
}

// Looks at the file at `path` and judges whether the caller may read it:
// the descriptor and the status, or false with errno set. Windows refuses a
// directory for this request, having no flag for one. Nothing is opened but
// the look, whatever the file.
bool Open(const char* path, int* looked, struct stat* status)
{
    *looked = LookAt(path, status);
    if (*looked < 0) {
        return false;
    }
    const int error = S_ISDIR(status->st_mode) ? EISDIR : ReadRefusal(*looked, *status);
    if (error != 0) {
        close(*looked);
        errno = error;
        return false;
    }
    return true;
}

// Whether the caller may hold a capability at all: one started with an
// effective user other than root, and not set-id nor given file
// capabilities (AT_SECURE clear), holds none, which costs no call to tell.
// One given a capability as an ambient one alone is taken to lack it.
bool MayBePrivileged()
{
    return getauxval(AT_EUID) == 0 || getauxval(AT_SECURE) != 0;
}

// A descriptor through which the tree of the btrfs file that `looked` names,
// at `path`, can be searched, or -1. The search needs one that ioctl()
// takes, which a look is not; any in the file's subvolume serves, since the
// search asks for the file's inode number there, and no other file can take
// that number while the look holds the file. So the folder that holds the
// path is opened, which leaves the file itself untouched, and taken when it
// is in the same subvolume (btrfs gives each its own device). Else, as for
// a file reached by a symbolic link from elsewhere, or a folder the caller
// may not read, the file itself is opened through /proc, which is that very
// file; without /proc, none. Apart, so that its room for the folder's name
// stays off the stack of every other run.
__attribute__((noinline)) int SearchedThrough(int looked, const char* path,
                                              const struct stat& status)
{
    char folder[PATH_MAX] = ".";
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) {
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        memcpy(folder, path, length);
        folder[length] = 0;
    }
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int held = openat(AT_FDCWD, folder, flags | O_DIRECTORY);
    if (held >= 0) {
        struct stat same = {};
        if (fstat(held, &same) == 0 && same.st_dev == status.st_dev) {
            return held;
        }
        close(held);
    }
    char name[32];
    DescriptorName(looked, name);
    return openat(AT_FDCWD, name, flags);
}

// The compressed figure of the file that `looked` names, at `path`, which
// `status` describes: the space it takes on disk where that is less than its
// length (holes in a sparse file, or a file system that compresses), and
// otherwise its length, so that an ordinary file reports two equal sizes as
// on Windows. The space is the allocated blocks, except on btrfs, where they
// hide compression and the file system's tree tells it instead, when it can
// be searched. Only a file of no blocks costs a look at its file system.
DWORD CompressedFigure(int looked, const char* path, const struct stat& status, LPDWORD sizeHigh)
{
    const unsigned long long length = static_cast<unsigned long long>(status.st_size);
    unsigned long long stored = static_cast<unsigned long long>(status.st_blocks) * 512;
    if (status.st_blocks == 0 && length != 0 && AllocatesNothing(looked)) {
        return AsHalves(length, sizeHigh);
    }
    // The search needs CAP_SYS_ADMIN: a caller without it opens nothing, and
    // one that cannot hold it asks nothing, not even which file system this
    // is. Root in a user namespace of its own holds it there and is refused
    // by the search all the same, after the open: the blocks rule answers.
    if (MayBeOnBtrfs(status) && MayBePrivileged() && IsOnBtrfs(looked) && Holds(kSysAdmin)) {
        const int searched = SearchedThrough(looked, path, status);
        if (searched >= 0) {
            StoredOnBtrfs(searched, status, &stored);
            close(searched);
        }
    }
    return AsHalves(stored < length ? stored : length, sizeHigh);
}

}  // namespace

bool ModeLetsRead(const struct stat& status, uid_t user, gid_t group, const gid_t* groups,
                  size_t count, bool privileged)
{
    if (privileged) {
        return true;
    }
    mode_t bit = S_IROTH;
    if (status.st_uid == user) {
        bit = S_IRUSR;
    } else {
        bool member = status.st_gid == group;
        for (size_t i = 0; i < count && !member; ++i) {
            member = groups[i] == status.st_gid;
        }
        if (member) {
            bit = S_IRGRP;
        }
    }
    return (status.st_mode & bit) != 0;
}

// Opens an existing file for reading, which is all the tool asks, as POSIX
// can without touching it: the handle names the file, and the caller's right
// to read it is judged as an open would judge it, but nothing is read, and
// the file is not opened. Share modes have no POSIX counterpart: they are
// accepted and not enforced. The process exit releases the handle.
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
    if (!Open(openedPath, &opened.looked, &opened.status)) {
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

// A path that is not open is looked at anew, and described as the open one
// is, from its own status: a special file is never opened, and a file that
// may not be read still has its sizes. Apart from the open path's answer,
// so that its room for the path stays off the stack then.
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
    const DWORD low = CompressedFigure(looked, bytes, status, sizeHigh);
    close(looked);
    return low;
}

}  // namespace

DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    if (opened.held && EncodesTo(path, openedPath)) {
        return CompressedFigure(opened.looked, openedPath, opened.status, sizeHigh);
    }
    return CompressedSizeByPath(path, sizeHigh);
}
