#include "look.h"

#include "volume.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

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

const unsigned kBasicStats = 0x7FF;  // STATX_BASIC_STATS
const unsigned kMountId = 0x1000;    // STATX_MNT_ID

// The status of the file that `descriptor` names. statx costs what fstat
// costs, and its attribute mask says whether the file system can compress
// a file at all (volume.h): so that question needs no fstatfs, which a
// FUSE daemon would hear. A kernel before 4.11, or a sandbox that refuses
// statx, gets fstat, and the question stays open. The mount's number comes
// with it from 5.8, at no cost, for the rare judgement that needs it; 0
// where statx did not give it.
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
    file->mayCompress = MaskMayCompress(got.attributesMask);
    file->compressed = (got.attributes & kCompressedAttribute) != 0;
    return true;
}

}  // namespace

// The look needs no permission on the file and runs no driver's open or
// close, so a FIFO keeps its writer waiting, a watchdog, a serial port or a
// tape is left as it was, and a regular file's watchers, lease holder and
// FUSE daemon hear nothing. O_NONBLOCK is for a kernel older than O_PATH,
// which would take this for a read-only open: that must not wait for a
// FIFO's writer or a lease's break; a kernel that knows O_PATH ignores it.
// openat, since musl's open() follows an O_CLOEXEC open with an fcntl() of
// its own, for kernels that ignored the flag.
bool LookAt(const char* path, LookedFile* file)
{
    file->volume.asked = false;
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

uint32_t LookedVolumeType(LookedFile* file)
{
    return VolumeType(file->descriptor, &file->volume);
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

int OpenLookedFile(const LookedFile& file)
{
    char name[32];
    DescriptorName(file.descriptor, name);
    const int opened = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (opened >= 0) {
        struct stat same = {};
        if (fstat(opened, &same) == 0 && SameFile(same, file.status)) {
            return opened;
        }
        close(opened);
    }
    return -1;
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
