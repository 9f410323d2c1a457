#include "btrfs.h"

// Other POSIX systems have no btrfs: there the blocks rule alone holds. The
// layer is built and tested on Linux only.

bool StoredOnBtrfs(int descriptor, const struct stat& status, unsigned long long* stored)
{
    (void)descriptor;
    (void)status;
    (void)stored;
    return false;
}
