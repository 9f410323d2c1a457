// The btrfs extent item reader alone, on items laid out as the kernel hands
// them back: headers in the CPU's byte order, items in the file system's
// little-endian layout. It needs no C++ run-time, so that it runs in every
// build, a big-endian one under qemu-user included.

#include "btrfs.h"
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

void PutLittle(unsigned char* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void Header(uint64_t inode, uint64_t offset, uint32_t type, uint32_t length)
{
    const uint64_t words[3] = {7, inode, offset};
    const uint32_t small[2] = {type, length};
    memcpy(buffer + used, words, sizeof words);
    memcpy(buffer + used + sizeof words, small, sizeof small);
    used += sizeof words + sizeof small;
}

// A regular (1) or preallocated (2) extent at `offset` of the file.
void Extent(uint64_t offset, uint8_t type, uint8_t compression, uint64_t address,
            uint64_t diskBytes, uint64_t referenced)
{
    Header(kInode, offset, 108, 53);
    unsigned char* item = buffer + used;
    memset(item, 0, 53);
    PutLittle(item + 8, referenced, 8);  // ram_bytes
    item[16] = compression;
    item[20] = type;
    PutLittle(item + 21, address, 8);
    PutLittle(item + 29, diskBytes, 8);
    PutLittle(item + 45, referenced, 8);
    used += 53;
}

void Inline(uint64_t uncompressed, size_t stored)
{
    Header(kInode, 0, 108, static_cast<uint32_t>(21 + stored));
    unsigned char* item = buffer + used;
    memset(item, 0, 21 + stored);
    PutLittle(item + 8, uncompressed, 8);
    item[16] = 1;
    used += 21 + stored;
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
    used = 0;
}

// More distinct compressed extents than a table of 2^20 slots holds, laid out
// a search's buffer at a time, each extent referred to twice. Their
// addresses are 4 GiB apart, which a slot taken from the low bits of the
// hash would pile into one slot: counted right, but in hours, not seconds.
void CheckMany(const char* name, uint64_t extents, uint64_t spacing)
{
    ExtentTally tally = NewTally();
    const uint64_t items = 2 * extents;
    const size_t perSearch = sizeof buffer / (32 + 53);
    bool read = true;
    for (uint64_t i = 0; i < items && read;) {
        uint32_t count = 0;
        for (; count < perSearch && i < items; ++count, ++i) {
            const uint64_t extent = i % extents;
            Extent(i * 65536, 1, 1, (extent + 1) * spacing, 4096, 65536);
        }
        uint64_t last = 0;
        read = ReadExtentItems(buffer, used, count, kInode, &tally, &last);
        used = 0;
    }
    Expect(name, read, true, tally.stored, extents * 4096, tally.referenced, items * 65536);
    ReleaseTally(&tally);
}

}  // namespace

int main()
{
    // A compressed extent of 128 KiB stored in 4 KiB, referred to twice
    // (a partial overwrite split it), counts once.
    Extent(0, 1, 3, 0x100000, 4096, 65536);
    Extent(65536, 1, 0, 0x200000, 8192, 8192);
    Extent(73728, 1, 3, 0x100000, 4096, 65536);
    Check("compressed extent counted once", 3, true, 4096 + 8192, 65536 * 2 + 8192);

    // Holes count nothing; preallocated space counts what the file refers to.
    Extent(0, 1, 0, 0, 0, 1 << 20);
    Extent(1 << 20, 2, 0, 0x300000, 1 << 20, 1 << 19);
    Check("hole and preallocated", 2, true, 1 << 19, 1 << 19);

    // Inline data at its stored length; the uncompressed length is referred.
    Inline(100, 17);
    Check("inline", 1, true, 17, 100);

    // Another inode's or key type's items are passed over.
    Header(kInode + 1, 0, 108, 53);
    used += 53;
    Header(kInode, 0, 1, 160);
    used += 160;
    Extent(0, 1, 0, 0x400000, 4096, 4096);
    Check("other items passed over", 3, true, 4096, 4096);

    // Sizes above 4 GiB keep all their bits, whatever the CPU's byte order.
    Extent(0, 1, 0, 0x500000, 0x123456789000ULL, 0x123456789000ULL);
    Check("a large extent", 1, true, 0x123456789000ULL, 0x123456789000ULL);

    // A count or a length that the buffer does not hold is refused.
    Extent(0, 1, 0, 0x600000, 4096, 4096);
    Check("more items than the buffer holds", 2, false, 0, 0, 32 + 53);
    Header(kInode, 0, 108, 4000);
    Check("an item past the buffer's end", 1, false, 0, 0, 32 + 100);
    Header(kInode, 0, 108, 30);
    used += 30;
    Check("a regular item cut short", 1, false, 0, 0);

    // More distinct compressed extents than the first table holds: it grows
    // into pages of its own, and gives them back.
    for (uint64_t i = 0; i < 13; ++i) {
        Extent(i * 131072, 1, 1, 0x1000000 + i * 4096, 4096, 131072);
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
        Extent(i * 131072, 1, 1, 0x1000000 + i * 4096, 4096, 131072);
    }
    Check("memory for the table refused", 13, false, 0, 0);
    pagesGranted = SIZE_MAX;

    CheckMany("2^20 + 1 distinct compressed extents, 4 GiB apart", (uint64_t{1} << 20) + 1,
              uint64_t{1} << 32);

    return failures == 0 ? 0 : 1;
}
