#include "winapi.h"

#include "access.h"
#include "btrfs.h"
#include "f2fs.h"
#include "layer.h"
#include "look.h"
#include "volume.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file that CreateFileW looked at, as Windows keeps a path on its open
// file: while the handle is open, the path's compressed size answers for
// that file, through its descriptor, whatever the path names meanwhile. Its
// status is taken once, at the look, so both sizes describe one file at one
// moment; the tool opens one file, so one is remembered. Its descriptor is
// the handle, which only names the file: nothing is ever read through it,
// and no driver, daemon or file system hears of it.
struct HandleFile {
    bool held;
    LookedFile looked;
};
HandleFile handleFile;

// The path as it was opened: the command line's own bytes when it is the
// argument, which costs no copy, or else encoded here. A longer name than
// PATH_MAX is one the system refuses anyway.
const char* handlePath = nullptr;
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

// Looks at the file at `path`, in `file`, and keeps the look only where the
// kernel's permission check lets the caller read it, as `test -r` asks it;
// else false with errno set. Windows refuses a directory for this request,
// having no flag for one. The file itself is not opened, whatever it is.
bool LookAtReadable(const char* path, LookedFile* file)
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
__attribute__((noinline)) int OpenForSearch(const LookedFile& file, const char* path)
{
    char folder[PATH_MAX] = ".";
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) {
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        memcpy(folder, path, length);
        folder[length] = 0;
    }
    const int held =
        openat(AT_FDCWD, folder, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_DIRECTORY);
    if (held >= 0) {
        struct stat same = {};
        if (fstat(held, &same) == 0 && same.st_dev == file.status.st_dev) {
            return held;
        }
        close(held);
    }
    return OpenLookedFile(file);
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
    // Such a file is not stored in less space than its length, as a sparse
    // file is; like a file whose space no platform call can tell, it
    // reports its length.
    if (status.st_blocks == 0 && length != 0 && AllocatesNothing(LookedVolumeType(file))) {
        return AsHalves(length, sizeHigh);
    }
    // The search needs CAP_SYS_ADMIN, which a caller may hold as root, by a
    // set-id start or a file capability, or as an ambient capability: one
    // without it opens nothing and asks nothing of the file system. Root in
    // a user namespace of its own holds it there and is refused by the
    // search all the same, after the open: the blocks rule answers.
    if (MayBeOnBtrfs(status) && file->mayCompress && HoldsCapability(kSysAdmin) &&
        IsBtrfs(LookedVolumeType(file))) {
        const int searched = OpenForSearch(*file, path);
        if (searched >= 0) {
            StoredOnBtrfs(searched, status, &stored);
            close(searched);
        }
    }
    StoredOnF2fs(file, &stored);
    return AsHalves(stored < length ? stored : length, sizeHigh);
}

}  // namespace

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
    handleFile.held = false;
    handlePath = ArgumentBytes(path);
    if (handlePath == nullptr) {
        if (!PathBytes(path, encodedPath)) {
            return INVALID_HANDLE_VALUE;
        }
        handlePath = encodedPath;
    }
    if (!LookAtReadable(handlePath, &handleFile.looked)) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
    }
    handleFile.held = true;
    return Handle(handleFile.looked.descriptor);
}

BOOL winapi::CloseHandle(HANDLE file)
{
    const int descriptor = Descriptor(file);
    if (handleFile.held && descriptor == handleFile.looked.descriptor) {
        handleFile.held = false;
    }
    if (close(descriptor) != 0) {
        SetLastError(static_cast<DWORD>(errno));
        return 0;
    }
    return 1;
}

DWORD winapi::GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    if (handleFile.held && Descriptor(file) == handleFile.looked.descriptor) {
        return AsHalves(static_cast<unsigned long long>(handleFile.looked.status.st_size),
                        sizeHigh);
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
    if (handleFile.held && EncodesTo(path, handlePath)) {
        return CompressedFigure(&handleFile.looked, handlePath, sizeHigh);
    }
    return CompressedSizeByPath(path, sizeHigh);
}
