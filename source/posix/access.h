#ifndef QUINDAREL_POSIX_ACCESS_H
#define QUINDAREL_POSIX_ACCESS_H

// The judgement: whether the caller may read a file it has looked at, and
// what the caller's capabilities are. It stands on the look and on the
// file system's room; the sizes stand on it.

#include "look.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// 0 when the kernel's permission check lets the caller read the file, as
// `test -r` asks it, or the error it answers. The file is not opened to
// tell, so what only an open judges is not seen.
int ReadRefusal(LookedFile* file);

// Capabilities by the kernel's numbers, as bits of one set.
const uint64_t kDacOverride = uint64_t{1} << 1;    // CAP_DAC_OVERRIDE
const uint64_t kDacReadSearch = uint64_t{1} << 2;  // CAP_DAC_READ_SEARCH
const uint64_t kSysAdmin = uint64_t{1} << 21;      // CAP_SYS_ADMIN

// Whether the process's effective set holds one of the capabilities in
// `wanted`; false where the kernel will not say.
bool HoldsCapability(uint64_t wanted);

// The id that the kernel shows for one that the caller's user namespace or
// the file's mount leaves unmapped, as /proc's `file` of it says
// (/proc/sys/kernel/overflowuid or overflowgid), or 65534, the kernel's
// default, where /proc cannot say.
unsigned OverflowId(const char* file);

// Whether the mode bits of `status` let a caller of effective user `user`
// and group `group`, also in the `count` groups of `groups`, read the file,
// as the kernel judges them where no ACL or security module has a say: the
// owner by the owner's bits alone, a member of the file's group by the
// group's, anyone else by the others'. `ownerSure` and `groupSure` say
// whether the file's owner and group are the ids they show as; where one
// may stand for another, the caller may be of that class or not, and reads
// only if either way it may. The last resort, where the kernel cannot be
// asked.
bool ModeLetsRead(const struct stat& status, uid_t user, gid_t group, const gid_t* groups,
                  size_t count, bool ownerSure, bool groupSure);

#endif
