#include "f2fs.h"

#include "layer.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The one request of f2fs's ioctl interface used here is declared from the
// kernel's documented ABI, in the encoding of the machine built for.

namespace {

// Compared in 32 bits: f_type is a signed 32-bit field on some machines.
const uint32_t kF2fsMagic = 0xF2F52010;

// The blocks that compression saved a file, as a 64-bit count of the file
// system's blocks (Linux 5.6). It needs a descriptor opened for reading or
// writing; one that only names the file gets EBADF.
const unsigned long kGetCompressBlocks = _IOR(0xf5, 17, uint64_t);

// The blocks that compression saved the file that `file` names, in
// `saved`, asked through an open of that very file: through /proc, which
// reaches the inode the look holds, even renamed meanwhile, where a path
// could name another file by now, even a device whose driver an open would
// run. It is taken only once it is seen to be the file looked at, which a
// /proc that is not the kernel's need not give; without /proc, nothing is
// asked. Non-blocking, so that a write lease's break is not waited for.
bool SavedBlocks(const LookedFile& file, uint64_t* saved)
{
    char name[32];
    DescriptorName(file.descriptor, name);
    const int opened = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (opened < 0) {
        return false;
    }
    struct stat same = {};
    const bool told = fstat(opened, &same) == 0 && SameFile(same, file.status) &&
                      syscall(SYS_ioctl, opened, kGetCompressBlocks, saved) == 0;
    close(opened);
    return told;
}

}  // namespace

bool StoredOnF2fs(LookedFile* file, unsigned long long* stored)
{
    const struct stat& status = file->status;
    if (!file->compressed || !S_ISREG(status.st_mode) || VolumeType(file) != kF2fsMagic) {
        return false;
    }
    if (!file->readable) {
        if (ReadRefusal(file) != 0) {
            return false;
        }
        file->readable = true;
    }
    uint64_t saved = 0;
    if (!SavedBlocks(*file, &saved)) {
        return false;
    }
    // The count is of the file system's blocks, which are the file's
    // st_blksize. Data not yet written back is not compressed yet, and
    // saves nothing: its blocks answer. A saving larger than the blocks
    // says nothing that fits.
    const unsigned long long block =
        status.st_blksize > 0 ? static_cast<unsigned long long>(status.st_blksize) : 4096;
    const unsigned long long allocated = *stored;
    if (saved > allocated / block) {
        return false;
    }
    *stored = allocated - saved * block;
    return true;
}
