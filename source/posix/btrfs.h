#ifndef QUINDAREL_POSIX_BTRFS_H
#define QUINDAREL_POSIX_BTRFS_H

// What a btrfs file's data takes on disk, read from the file system's own
// tree. st_blocks counts a compressed extent at its uncompressed size there,
// so the blocks rule never shows compression on btrfs; and it counts only the
// part of an extent that the file still refers to, where btrfs keeps the
// whole extent on disk until nothing refers to any of it.

#include <stddef.h>
#include <stdint.h>

struct stat;

// What a file's extent items add up to: the bytes they take on disk, each
// extent counted once at its length there, however much of it the file
// refers to and however often, and the bytes the file refers to, each
// reference counted, as st_blocks counts them.
//
// The extents counted so far are remembered by disk address in an
// open-addressing table of 2^seenBits slots, zero where free. It starts in
// `seen` as the caller sets it, and doubles into pages of its own
// (seenMapped) as it fills, so that it grows with the file's distinct
// extents and nothing more. ReleaseTally gives those pages back.
struct ExtentTally {
    unsigned long long stored;
    unsigned long long referenced;
    uint64_t* seen;
    unsigned seenBits;
    size_t seenCount;
    bool seenMapped;
};

void ReleaseTally(ExtentTally* tally);

// Adds the `count` items of one tree search, as the kernel returned them in
// `buffer`, to `tally`, and puts the key offset of the last in `lastOffset`.
// Items of other inodes or types are passed over. False when the buffer does
// not hold what it says, or memory for the table is refused.
bool ReadExtentItems(const unsigned char* buffer, size_t size, uint32_t count, uint64_t inode,
                     ExtentTally* tally, uint64_t* lastOffset);

// The bytes that the btrfs regular file that `status` describes takes on
// disk, in `stored`, searched through `descriptor`, an open one in the
// file's subvolume, by the file's inode number; false when the process may
// not search the tree, some of its data is not yet written back, or anything
// else stands in the way, and then `stored` is untouched. The inode number
// names the file only while the caller holds it open, as a look does.
bool StoredOnBtrfs(int descriptor, const struct stat& status, unsigned long long* stored);

#endif
