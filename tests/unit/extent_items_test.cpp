// The btrfs extent item reader alone, on items laid out as the kernel hands
// them back and as its own header describes them: headers in the CPU's byte
// order, items in the file system's little-endian layout. It needs no C++
// run-time, so that it runs in every build, a big-endian one under
// qemu-user included.

#include "btrfs.h"
#include "kernel_items.h"
#include "scripted_pages.h"

#include <stdio.h>
#include <string.h>

namespace {

const uint64_t kInode = 257;
// A search's buffer, as large as the one the layer gives the kernel.
unsigned char buffer[size_t{64} << 10];
size_t used = 0;
uint64_t seen[16];
int failures = 0;

void Header(uint64_t inode, uint64_t offset, uint32_t type, uint32_t length)
{
    PutSearchHeader(buffer + used, inode, offset, type, length);
    used += kSearchHeaderBytes;
}

// A regular or preallocated extent at `offset` of the file.
void Extent(uint64_t offset, const FileExtent& extent)
{
    Header(kInode, offset, BTRFS_EXTENT_DATA_KEY, kExtentItemBytes);
    PutExtentItem(buffer + used, extent);
    used += kExtentItemBytes;
}

// All of an uncompressed extent, or a compressed one, as first written.
FileExtent Whole(uint64_t address, uint64_t diskBytes, uint64_t length, uint8_t compression)
{
    return {BTRFS_FILE_EXTENT_REG, compression, address, diskBytes, 0, length, length};
}

// `length` bytes from `offset` of an extent of `extentLength` bytes, which
// takes `diskBytes` on disk.
FileExtent Part(uint64_t address, uint64_t diskBytes, uint64_t extentLength, uint64_t offset,
                uint64_t length, uint8_t compression = 0)
{
    return {BTRFS_FILE_EXTENT_REG, compression, address, diskBytes, offset, length, extentLength};
}

void Inline(uint64_t uncompressed, size_t stored)
{
    Header(kInode, 0, BTRFS_EXTENT_DATA_KEY, static_cast<uint32_t>(kInlineDataAt + stored));
    PutInlineItem(buffer + used, uncompressed, stored);
    used += kInlineDataAt + stored;
}

void Expect(const char* name, bool read, bool wanted, unsigned long long stored,
            unsigned long long storedWanted, unsigned long long referenced,
            unsigned long long referencedWanted)
{
    if (read != wanted || (read && (stored != storedWanted || referenced != referencedWanted))) {
        printf("FAIL %s: read %d, stored %llu (want %llu), referenced %llu (want %llu)\n", name,
               read, stored, storedWanted, referenced, referencedWanted);
        ++failures;
    } else {
        printf("ok   %s\n", name);
    }
}

ExtentTally NewTally()
{
    memset(seen, 0, sizeof seen);
    ExtentTally tally = {};
    tally.seen = seen;
    tally.seenBits = 4;
    return tally;
}

void Check(const char* name, uint32_t count, bool wanted, unsigned long long storedWanted,
           unsigned long long referencedWanted, size_t size = 4096)
{
    ExtentTally tally = NewTally();
    uint64_t last = 0;
    const bool read = ReadExtentItems(buffer, size, count, kInode, &tally, &last);
    Expect(name, read, wanted, tally.stored, storedWanted, tally.referenced, referencedWanted);
    ReleaseTally(&tally);
    // Nothing of one case is left for a reader that strays past the next.
    memset(buffer, 0, sizeof buffer);
    used = 0;
}

// More distinct extents than a table of 2^20 slots holds, laid out a
// search's buffer at a time, each extent referred to twice, half of it each
// time. Their addresses are 4 GiB apart, which a slot taken from the low
// bits of the hash would pile into one slot: counted right, but in hours,
// not seconds.
void CheckMany(const char* name, uint64_t extents, uint64_t spacing)
{
    ExtentTally tally = NewTally();
    const uint64_t items = 2 * extents;
    const size_t perSearch = sizeof buffer / (kSearchHeaderBytes + kExtentItemBytes);
    bool read = true;
    for (uint64_t i = 0; i < items && read;) {
        uint32_t count = 0;
        for (; count < perSearch && i < items; ++count, ++i) {
            const uint64_t extent = i % extents;
            Extent(i * 65536,
                   Part((extent + 1) * spacing, 4096, 131072, i / extents * 65536, 65536, 3));
        }
        uint64_t last = 0;
        read = ReadExtentItems(buffer, used, count, kInode, &tally, &last);
        used = 0;
    }
    Expect(name, read, true, tally.stored, extents * 4096, tally.referenced, items * 65536);
    ReleaseTally(&tally);
}

}  // namespace

// Every extent counts once, at its length on disk, whatever its kind and
// however much of it the file refers to, however often; the bytes referred
// to are each reference's, as st_blocks counts them.
int main()
{
    const uint64_t MiB = 1 << 20;

    // A compressed extent of 128 KiB stored in 4 KiB, split by a partial
    // overwrite into two references, counts once, as does the overwrite.
    Extent(0, Part(0x100000, 4096, 131072, 0, 65536, 3));
    Extent(65536, Whole(0x200000, 8192, 8192, 0));
    Extent(73728, Part(0x100000, 4096, 131072, 73728, 57344, 3));
    Check("a compressed extent referred to twice", 3, true, 4096 + 8192, 65536 + 8192 + 57344);

    // So does an uncompressed one, all of it, for as long as any of it is
    // referred to: what an overwrite or a punched hole took from the file
    // stays on disk.
    Extent(0, Part(0x400000, MiB, MiB, 0, 256 << 10));
    Extent(256 << 10, Whole(0x600000, 256 << 10, 256 << 10, 0));
    Extent(512 << 10, Part(0x400000, MiB, MiB, 512 << 10, 512 << 10));
    Check("an uncompressed extent partly overwritten", 3, true, MiB + (256 << 10), MiB);
    Extent(0, Part(0x400000, MiB, MiB, 0, 256 << 10));
    Extent(256 << 10, {BTRFS_FILE_EXTENT_REG, 0, 0, 0, 0, 256 << 10, 256 << 10});
    Extent(512 << 10, Part(0x400000, MiB, MiB, 512 << 10, 512 << 10));
    Check("a hole punched in an uncompressed extent", 3, true, MiB, 768 << 10);
    Extent(0, Whole(0x700000, 4096, 4096, 0));
    Extent(4096, Whole(0x700000, 4096, 4096, 0));
    Extent(8192, Whole(0x701000, 4096, 4096, 0));
    Check("an uncompressed block cloned", 3, true, 8192, 3 * 4096);
    // Addresses are compared whole, whatever their alignment.
    Extent(0, Whole(0x7000, 4096, 4096, 0));
    Extent(4096, Whole(0x7001, 4096, 4096, 0));
    Extent(8192, Whole(0x0100000000007000, 4096, 4096, 0));
    Check("extents one byte apart, and 2^56 apart", 3, true, 3 * 4096, 3 * 4096);

    // Preallocated space counts whole too; a hole counts nothing.
    Extent(0, {BTRFS_FILE_EXTENT_REG, 0, 0, 0, 0, MiB, MiB});
    Extent(MiB, {BTRFS_FILE_EXTENT_PREALLOC, 0, 0x300000, MiB, 4096, 1 << 19, MiB});
    Check("hole and preallocated", 2, true, MiB, 1 << 19);

    // Inline data at its stored length; the uncompressed length is referred.
    Inline(100, 17);
    Check("inline", 1, true, 17, 100);

    // Another inode's or key type's items are passed over.
    Header(kInode + 1, 0, BTRFS_EXTENT_DATA_KEY, kExtentItemBytes);
    PutExtentItem(buffer + used, Whole(0x800000, 4096, 4096, 0));
    used += kExtentItemBytes;
    Header(kInode, 0, BTRFS_INODE_ITEM_KEY, 160);
    used += 160;
    Extent(0, Whole(0x900000, 4096, 4096, 0));
    Check("other items passed over", 3, true, 4096, 4096);

    // Sizes above 4 GiB keep all their bits, whatever the CPU's byte order.
    Extent(0, Part(0x500000, 0x123456789000ULL, 0x123456789000ULL, 0x1000, 0x12345678000ULL));
    Check("a large extent", 1, true, 0x123456789000ULL, 0x12345678000ULL);

    // A count or a length that the buffer does not hold is refused; an item
    // that ends where the buffer does is read.
    const size_t one = kSearchHeaderBytes + kExtentItemBytes;
    Extent(0, Whole(0x600000, 4096, 4096, 0));
    Check("an item that ends at the buffer's end", 1, true, 4096, 4096, one);
    Extent(0, Whole(0x600000, 4096, 4096, 0));
    Check("an item one byte past the buffer's end", 1, false, 0, 0, one - 1);
    Extent(0, Whole(0x600000, 4096, 4096, 0));
    Check("more items than the buffer holds", 2, false, 0, 0, one);
    Header(kInode, 0, BTRFS_EXTENT_DATA_KEY, 4000);
    Check("a length far past the buffer's end", 1, false, 0, 0, kSearchHeaderBytes + 100);
    Check("a header cut short", 1, false, 0, 0, kSearchHeaderBytes - 1);

    // An item too short for its kind is refused, not read past its end.
    Header(kInode, 0, BTRFS_EXTENT_DATA_KEY, kExtentItemBytes - 1);
    PutExtentItem(buffer + used, Whole(0x600000, 4096, 4096, 0));
    used += kExtentItemBytes - 1;
    Check("a regular item of 52 bytes", 1, false, 0, 0);
    Header(kInode, 0, BTRFS_EXTENT_DATA_KEY, kExtentItemBytes - 1);
    PutExtentItem(buffer + used, {BTRFS_FILE_EXTENT_PREALLOC, 0, 0x600000, 4096, 0, 4096, 4096});
    used += kExtentItemBytes - 1;
    Check("a preallocated item of 52 bytes", 1, false, 0, 0);
    Header(kInode, 0, BTRFS_EXTENT_DATA_KEY, offsetof(struct btrfs_file_extent_item, type));
    PutInlineItem(buffer + used, 100, 0);
    used += offsetof(struct btrfs_file_extent_item, type);
    Check("an item that ends before its type", 1, false, 0, 0);
    Inline(100, 0);
    Check("an inline item without data", 1, true, 0, 100);
    Extent(0, {BTRFS_NR_FILE_EXTENT_TYPES, 0, 0x600000, 4096, 0, 4096, 4096});
    Check("a kind of item not known", 1, false, 0, 0);

    // More distinct extents than the first table holds: it grows into pages
    // of its own, and gives them back.
    for (uint64_t i = 0; i < 13; ++i) {
        Extent(i * 131072, Whole(0x1000000 + i * 4096, 4096, 131072, 1));
    }
    Check("the table grows past its first slots", 13, true, 13 * 4096, 13 * 131072);
    if (pagesMapped != 0) {
        printf("FAIL the grown table's pages were not given back: %zu bytes\n", pagesMapped);
        ++failures;
    }

    // Where the memory to grow is refused, the items are not read, so that
    // the caller falls back rather than count one twice.
    pagesGranted = 0;
    for (uint64_t i = 0; i < 13; ++i) {
        Extent(i * 131072, Whole(0x1000000 + i * 131072, 131072, 131072, 0));
    }
    Check("memory for the table refused", 13, false, 0, 0);
    pagesGranted = SIZE_MAX;

    CheckMany("2^20 + 1 distinct extents, 4 GiB apart", (uint64_t{1} << 20) + 1, uint64_t{1} << 32);

    return failures == 0 ? 0 : 1;
}
