#ifndef QUINDAREL_KERNEL_ITEMS_H
#define QUINDAREL_KERNEL_ITEMS_H

// What a btrfs tree search hands back, laid out by the kernel's own header
// as installed: the reader declares the fields it reads by hand, and items
// built from the kernel's description are how its offsets are checked. Every
// field that the reader skips holds a value of its own too, so that reading
// the wrong one shows. Plain C++, for every build, under qemu-user too.

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

const size_t kSearchHeaderBytes = sizeof(struct btrfs_ioctl_search_header);
const size_t kExtentItemBytes = sizeof(struct btrfs_file_extent_item);
// Inline data takes the place of the disk address and all that follows.
const size_t kInlineDataAt = offsetof(struct btrfs_file_extent_item, disk_bytenr);

// One file extent item's fields, as the reader sees them.
struct FileExtent {
    uint8_t type;           // BTRFS_FILE_EXTENT_*
    uint8_t compression;    // 0 for none, 1 zlib, 2 lzo, 3 zstd
    uint64_t address;       // disk_bytenr, 0 for a hole
    uint64_t diskBytes;     // disk_num_bytes
    uint64_t offset;        // where in the extent the file's part starts
    uint64_t referenced;    // num_bytes
    uint64_t uncompressed;  // ram_bytes
};

inline void PutLittle(unsigned char* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// A search header of the key (`inode`, `type`, `offset`), in the CPU's byte
// order, at `at`.
inline void PutSearchHeader(unsigned char* at, uint64_t inode, uint64_t offset, uint32_t type,
                            uint32_t length)
{
    struct btrfs_ioctl_search_header header = {};
    header.transid = 7;
    header.objectid = inode;
    header.offset = offset;
    header.type = type;
    header.len = length;
    memcpy(at, &header, sizeof header);
}

// The fields that every kind of item has, up to its type, at `item`.
inline void PutItemHead(unsigned char* item, uint8_t type, uint8_t compression,
                        uint64_t uncompressed)
{
    PutLittle(item + offsetof(struct btrfs_file_extent_item, generation), 0x0123456789ABCDEFULL, 8);
    PutLittle(item + offsetof(struct btrfs_file_extent_item, ram_bytes), uncompressed, 8);
    item[offsetof(struct btrfs_file_extent_item, compression)] = compression;
    item[offsetof(struct btrfs_file_extent_item, encryption)] = 0;
    PutLittle(item + offsetof(struct btrfs_file_extent_item, other_encoding), 0, 2);
    item[offsetof(struct btrfs_file_extent_item, type)] = type;
}

// The kExtentItemBytes of a regular or preallocated item at `item`.
inline void PutExtentItem(unsigned char* item, const FileExtent& extent)
{
    memset(item, 0xA5, kExtentItemBytes);
    PutItemHead(item, extent.type, extent.compression, extent.uncompressed);
    PutLittle(item + offsetof(struct btrfs_file_extent_item, disk_bytenr), extent.address, 8);
    PutLittle(item + offsetof(struct btrfs_file_extent_item, disk_num_bytes), extent.diskBytes, 8);
    PutLittle(item + offsetof(struct btrfs_file_extent_item, offset), extent.offset, 8);
    PutLittle(item + offsetof(struct btrfs_file_extent_item, num_bytes), extent.referenced, 8);
}

// An inline item of `stored` bytes of data, compressed, at `item`.
inline void PutInlineItem(unsigned char* item, uint64_t uncompressed, size_t stored)
{
    memset(item, 0xA5, kInlineDataAt + stored);
    PutItemHead(item, BTRFS_FILE_EXTENT_INLINE, 3, uncompressed);
}

#endif
