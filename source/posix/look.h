#ifndef QUINDAREL_POSIX_LOOK_H
#define QUINDAREL_POSIX_LOOK_H

// The look at a file: a descriptor that names it without opening it, and
// its status, taken once. The judgement and the sizes stand on this room;
// it stands on volume.h alone.

#include "volume.h"

#include <stdint.h>
#include <sys/stat.h>

// A file the layer has looked at: the descriptor that names it, through
// which nothing is ever read, and its status, taken once at the look. What
// else a figure or the judgement needs of it is asked of the kernel at most
// once, and only where it is needed.
struct LookedFile {
    int descriptor;
    struct stat status;
    // Whether statx's attribute mask says the file system can compress a
    // file; true where statx could not say.
    bool mayCompress;
    // Whether statx marks the file compressed (STATX_ATTR_COMPRESSED);
    // false where statx could not say.
    bool compressed;
    // Whether the caller may read it, as ReadRefusal judged; false where
    // not yet judged.
    bool readable;
    // The number of its mount, as statx gives it (Linux 5.8); 0 where it
    // did not, as qemu-user, which passes the bit in the mask but not the
    // number.
    uint64_t mount;
    VolumeAnswer volume;
};

// A descriptor that names the file at `path`, following symbolic links,
// and its status, in `file`; false with errno set where there is none.
// Nothing is opened: see look.cpp.
bool LookAt(const char* path, LookedFile* file);

// The type of the file system that the look is on, asked once at most.
uint32_t LookedVolumeType(LookedFile* file);

// The name under /proc of the file that `descriptor` names, which reaches
// that very file, even renamed or deleted meanwhile, where /proc is the
// kernel's; or, in another `folder` of /proc/self, what it says of the
// descriptor.
void DescriptorName(int descriptor, char (&name)[32], const char* folder = "/proc/self/fd/");

// The file that the look names, opened for reading through /proc, which
// reaches that very file even renamed meanwhile, and taken once it is seen
// to be it, which a /proc that is not the kernel's need not give; -1
// otherwise. Non-blocking, so that no lease's break is waited for. Its
// watchers hear the open; nothing is read.
int OpenLookedFile(const LookedFile& file);

// Whether two statuses describe one file: the same device and inode.
bool SameFile(const struct stat& one, const struct stat& other);

#endif
