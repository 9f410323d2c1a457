#include "btrfs.h"
#include "f2fs.h"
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
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The file that CreateFileW looked at, as Windows keeps a path on its open
// file: while the handle is open, the path's compressed size answers for
// that file, through its descriptor, whatever the path names meanwhile. Its
// status is taken once, at the look, so both sizes describe one file at one
// moment; the tool opens one file, so one is remembered. Its descriptor is
// the handle, which only names the file: nothing is ever read through it,
// and no driver, daemon or file system hears of it.
struct OpenFile {
    bool held;
    LookedFile looked;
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

// statx's answer, as the kernel lays it out (struct statx); musl before
// 1.2.5 declares none. The times and what follows the device are not read.
struct KernelStatus {
    uint32_t mask, blockSize;
    uint64_t attributes;
    uint32_t links, user, group;
    uint16_t mode, unused;
    uint64_t inode, size, blocks, attributesMask;
    unsigned char times[64];
    uint32_t specialMajor, specialMinor, deviceMajor, deviceMinor;
    uint64_t mount;
    unsigned char rest[104];
};
static_assert(sizeof(KernelStatus) == 256, "the kernel's struct statx");

const unsigned kBasicStats = 0x7FF;         // STATX_BASIC_STATS
const unsigned kMountId = 0x1000;           // STATX_MNT_ID
const uint64_t kCompressedAttribute = 0x4;  // STATX_ATTR_COMPRESSED

// The status of the file that `descriptor` names. statx costs what fstat
// costs, and its attribute mask says whether the file system can compress
// a file at all, which btrfs's says and tmpfs's, FUSE's, procfs's and
// sysfs's do not: so that question needs no fstatfs, which a FUSE daemon
// would hear. A kernel before 4.11, or a sandbox that refuses statx, gets
// fstat, and the question stays open; so it does where the mask is 0,
// which says nothing: btrfs fills it only from 4.13. The mount's number
// comes with it from 5.8, at no cost, for the rare judgement that needs
// it; 0 where statx did not give it.
bool Describe(int descriptor, LookedFile* file)
{
    KernelStatus got = {};
    file->mount = 0;
    file->compressed = false;
    if (syscall(SYS_statx, descriptor, "", AT_EMPTY_PATH, kBasicStats | kMountId, &got) != 0) {
        file->mayCompress = true;
        return fstat(descriptor, &file->status) == 0;
    }
    file->mount = (got.mask & kMountId) != 0 ? got.mount : 0;
    struct stat& status = file->status;
    status = {};
    status.st_dev = makedev(got.deviceMajor, got.deviceMinor);
    status.st_ino = static_cast<ino_t>(got.inode);
    status.st_mode = got.mode;
    status.st_nlink = static_cast<nlink_t>(got.links);
    status.st_uid = got.user;
    status.st_gid = got.group;
    status.st_rdev = makedev(got.specialMajor, got.specialMinor);
    status.st_size = static_cast<off_t>(got.size);
    status.st_blksize = static_cast<blksize_t>(got.blockSize);
    status.st_blocks = static_cast<blkcnt_t>(got.blocks);
    file->mayCompress = got.attributesMask == 0 || (got.attributesMask & kCompressedAttribute) != 0;
    file->compressed = (got.attributes & kCompressedAttribute) != 0;
    return true;
}

// A descriptor that names the file at `path`, following symbolic links, and
// its status, in `file`. It needs no permission on the file and runs no
// driver's open or close, so a FIFO keeps its writer waiting, a watchdog, a
// serial port or a tape is left as it was, and a regular file's watchers,
// lease holder and FUSE daemon hear nothing. O_NONBLOCK is for a kernel
// older than O_PATH, which would take this for a read-only open: that must
// not wait for a FIFO's writer or a lease's break; a kernel that knows
// O_PATH ignores it. openat, since musl's open() follows an O_CLOEXEC open
// with an fcntl() of its own, for kernels that ignored the flag.
bool LookAt(const char* path, LookedFile* file)
{
    file->volumeAsked = false;
    file->readable = false;
    file->descriptor = openat(AT_FDCWD, path, O_PATH | O_CLOEXEC | O_NONBLOCK);
    if (file->descriptor < 0) {
        return false;
    }
    if (!Describe(file->descriptor, file)) {
        const int error = errno;
        close(file->descriptor);
        errno = error;
        return false;
    }
    return true;
}

// Looks at the file at `path` and judges whether the caller may read it, in
// `file`, or false with errno set: the kernel's permission check, as
// `test -r` asks it. Windows refuses a directory for this request, having
// no flag for one. Nothing is opened but the look, whatever the file.
bool Open(const char* path, LookedFile* file)
{
    if (!LookAt(path, file)) {
        return false;
    }
    const int error = S_ISDIR(file->status.st_mode) ? EISDIR : ReadRefusal(file);
    if (error != 0) {
        close(file->descriptor);
        errno = error;
        return false;
    }
    file->readable = true;
    return true;
}

// The bytes that st_blocks says the file takes, or false where it says
// nothing that fits: a count of 2^55 blocks or more, whose bytes pass
// 2^64 - 1, as a FUSE daemon may report, or one below zero, which is 2^63
// or more taken unsigned. Such a count is no allocation smaller than the
// length.
bool AllocatedBytes(const struct stat& status, unsigned long long* bytes)
{
    const unsigned long long kMostBlocks = ~0ULL / 512;
    if (static_cast<unsigned long long>(status.st_blocks) > kMostBlocks) {
        return false;
    }
    *bytes = static_cast<unsigned long long>(status.st_blocks) * 512;
    return true;
}

// procfs, sysfs and mqueue keep no file on any disk: every file's st_blocks
// is 0, and its st_size a nominal figure (4,096 for most attributes, 80 for
// a message queue). Such a file is not stored in less space than its
// length, as a sparse file is; like a file whose space no platform call can
// tell, it reports its length.
bool AllocatesNothing(uint32_t type)
{
    return type == kProcMagic || type == kSysfsMagic || type == kMqueueMagic;
}

// A descriptor through which the tree of the btrfs file that `file` names,
// at `path`, can be searched, or -1. The search needs one that ioctl()
// takes, which a look is not; any in the file's subvolume serves, since the
// search asks for the file's inode number there, and no other file can take
// that number while the look holds the file. So the folder that holds the
// path is opened, which leaves the file itself untouched, and taken when it
// is in the same subvolume (btrfs gives each its own device). Else, as for
// a file reached by a symbolic link from elsewhere, a file bind-mounted from
// another subvolume, or a folder the caller may not read, the file itself
// is opened through /proc, and taken once it is seen to be the file looked
// at, which a /proc that is not the kernel's need not give; without it,
// none. Apart, so that its room for the folder's name stays off the stack
// of every other run.
__attribute__((noinline)) int SearchedThrough(const LookedFile& file, const char* path)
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
        if (fstat(held, &same) == 0 && same.st_dev == file.status.st_dev) {
            return held;
        }
        close(held);
    }
    char name[32];
    DescriptorName(file.descriptor, name);
    const int itself = openat(AT_FDCWD, name, flags);
    if (itself >= 0) {
        struct stat same = {};
        if (fstat(itself, &same) == 0 && SameFile(same, file.status)) {
            return itself;
        }
        close(itself);
    }
    return -1;
}

// The compressed figure of the file that `file` names, at `path`: the space
// it takes on disk where that is less than its length (holes in a sparse
// file, or a file system that compresses), and otherwise its length, so
// that an ordinary file reports two equal sizes as on Windows. The space is
// the allocated blocks, except where they hide compression: on btrfs, whose
// tree tells it instead, when it can be searched, and for a compressed f2fs
// file, whose saving f2fs tells an opener. Only a file of no blocks, one
// that may be on btrfs for a caller that may search, or one that statx
// marks compressed, costs a look at its file system.
DWORD CompressedFigure(LookedFile* file, const char* path, LPDWORD sizeHigh)
{
    const struct stat& status = file->status;
    const unsigned long long length = static_cast<unsigned long long>(status.st_size);
    unsigned long long stored = length;
    if (!AllocatedBytes(status, &stored)) {
        return AsHalves(length, sizeHigh);
    }
    if (status.st_blocks == 0 && length != 0 && AllocatesNothing(VolumeType(file))) {
        return AsHalves(length, sizeHigh);
    }
    // The search needs CAP_SYS_ADMIN, which a caller may hold as root, by a
    // set-id start or a file capability, or as an ambient capability: one
    // without it opens nothing and asks nothing of the file system. Root in
    // a user namespace of its own holds it there and is refused by the
    // search all the same, after the open: the blocks rule answers.
    if (MayBeOnBtrfs(status) && file->mayCompress && HoldsCapability(kSysAdmin) &&
        IsBtrfs(VolumeType(file))) {
        const int searched = SearchedThrough(*file, path);
        if (searched >= 0) {
            StoredOnBtrfs(searched, status, &stored);
            close(searched);
        }
    }
    StoredOnF2fs(file, &stored);
    return AsHalves(stored < length ? stored : length, sizeHigh);
}

}  // namespace

uint32_t VolumeType(LookedFile* file)
{
    if (!file->volumeAsked) {
        file->volumeAsked = true;
        struct statfs volume = {};
        file->volumeType =
            fstatfs(file->descriptor, &volume) == 0 ? static_cast<uint32_t>(volume.f_type) : 0;
    }
    return file->volumeType;
}

void DescriptorName(int descriptor, char (&name)[32], const char* folder)
{
    const size_t length = strlen(folder);
    memcpy(name, folder, length);
    char digits[12];
    size_t count = 0;
    for (unsigned value = static_cast<unsigned>(descriptor); count == 0 || value != 0;
         value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    char* at = name + length;
    while (count != 0) {
        *at++ = digits[--count];
    }
    *at = 0;
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Opens an existing file for reading, which is all the tool asks, as POSIX
// can without touching it: the handle names the file, nothing is read, and
// the file is not opened. The caller's right to read it is the kernel's
// permission check, as `test -r` asks it: the mode bits, ACLs, capabilities
// and namespaces, a FUSE daemon's access check, the security modules'
// permission hooks. What only an open judges is not seen: a FUSE daemon's
// own open, Landlock, fscrypt without its key, a fanotify listener, and for
// a FIFO, a socket or a device, its driver's or the mount's (a socket's
// ENXIO, a device without a driver, a device on a nodev mount). Share modes
// have no POSIX counterpart: they are accepted and not enforced. The
// process exit releases the handle.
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
    if (!Open(openedPath, &opened.looked)) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
    }
    opened.held = true;
    return Handle(opened.looked.descriptor);
}

BOOL winapi::CloseHandle(HANDLE file)
{
    const int descriptor = Descriptor(file);
    if (opened.held && descriptor == opened.looked.descriptor) {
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
    if (opened.held && Descriptor(file) == opened.looked.descriptor) {
        return AsHalves(static_cast<unsigned long long>(opened.looked.status.st_size), sizeHigh);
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
    LookedFile looked = {};
    if (!LookAt(bytes, &looked)) {
        return Fail(errno);
    }
    const DWORD low = CompressedFigure(&looked, bytes, sizeHigh);
    close(looked.descriptor);
    return low;
}

}  // namespace

DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    if (opened.held && EncodesTo(path, openedPath)) {
        return CompressedFigure(&opened.looked, openedPath, sizeHigh);
    }
    return CompressedSizeByPath(path, sizeHigh);
}
