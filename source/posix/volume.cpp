#include "volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

uint32_t VolumeType(int descriptor, VolumeAnswer* answer)
{
    if (!answer->asked) {
        answer->asked = true;
        struct statfs volume = {};
        answer->type = fstatfs(descriptor, &volume) == 0 ? static_cast<uint32_t>(volume.f_type) : 0;
    }
    return answer->type;
}

// btrfs's mask says it, and tmpfs's, FUSE's, procfs's and sysfs's do not;
// btrfs fills the mask only from Linux 4.13.
bool MaskMayCompress(uint64_t attributesMask)
{
    return attributesMask == 0 || (attributesMask & kCompressedAttribute) != 0;
}

// procfs, sysfs and mqueue keep no file on any disk: every file's st_blocks
// is 0, and its st_size a nominal figure (4,096 for most attributes, 80 for
// a message queue).
bool AllocatesNothing(uint32_t type)
{
    return type == kProcMagic || type == kSysfsMagic || type == kMqueueMagic;
}

// sysfs has nothing to read such a file with, and kernfs checks it at the
// open, for sysfs alone: cgroup2, also kernfs's, opens a write-only file,
// and its read fails.
bool RefusesReadWithoutReadBit(uint32_t type)
{
    return type == kSysfsMagic;
}

// btrfs gives every subvolume an anonymous device, of major number 0; a file
// system on a block device has that device's major, and so is not btrfs.
bool MayBeOnBtrfs(const struct stat& status)
{
    return S_ISREG(status.st_mode) && major(status.st_dev) == 0;
}

bool IsBtrfs(uint32_t type)
{
    return type == kBtrfsMagic;
}
