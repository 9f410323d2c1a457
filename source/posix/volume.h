#ifndef QUINDAREL_POSIX_VOLUME_H
#define QUINDAREL_POSIX_VOLUME_H

// Which file system a file is on, and what that says of it: the lowest room
// of the layer's file questions, which asks nothing of the rooms above it.

#include <stdint.h>
#include <sys/stat.h>

// File systems by the kernel's numbers for them, compared in 32 bits: f_type
// is a signed 32-bit field on some machines.
const uint32_t kProcMagic = 0x9FA0;
const uint32_t kSysfsMagic = 0x62656572;
const uint32_t kMqueueMagic = 0x19800202;
const uint32_t kBtrfsMagic = 0x9123683E;
const uint32_t kF2fsMagic = 0xF2F52010;

// The type of one descriptor's file system, asked of fstatfs once at most
// however often it is wanted: `asked` starts false.
struct VolumeAnswer {
    bool asked;
    uint32_t type;  // as fstatfs names it, once asked; 0 when it will not say
};

// The type of the file system that `descriptor` is on, from `answer` once
// asked, or 0 when the kernel will not say.
uint32_t VolumeType(int descriptor, VolumeAnswer* answer);

// STATX_ATTR_COMPRESSED: in statx's attribute mask, that the file system
// may compress a file; in its attributes, that this file is compressed.
const uint64_t kCompressedAttribute = 0x4;

// Whether statx's attribute mask says that the file system may compress a
// file: true where the mask says nothing (0), as before the file system
// fills it.
bool MaskMayCompress(uint64_t attributesMask);

// Whether a file system of `type` keeps no file on any disk, so that a file
// of no blocks there is not stored in less space than its length.
bool AllocatesNothing(uint32_t type);

// Whether a file system of `type` refuses to open for reading a file that
// has no read bit in any class, whoever asks, once the permission check has
// passed.
bool RefusesReadWithoutReadBit(uint32_t type);

// Whether the file that `status` describes may be on btrfs at all: a regular
// file of a file system without a block device of its own. Costs no call.
bool MayBeOnBtrfs(const struct stat& status);

// Whether a file system of `type`, as fstatfs names it, is btrfs.
bool IsBtrfs(uint32_t type);

#endif
