#include "f2fs.h"

// Other POSIX systems have no f2fs: there the blocks rule alone holds. The
// layer is built and tested on Linux only.

bool StoredOnF2fs(LookedFile* file, unsigned long long* stored)
{
    (void)file;
    (void)stored;
    return false;
}
