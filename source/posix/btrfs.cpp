#include "btrfs.h"

#include "layer.h"
#include "volume.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

// What the file's data takes on disk is in the file system's tree of the
// file's subvolume, which the kernel lets a process search only with
// CAP_SYS_ADMIN. The few pieces of that interface used here are declared
// from the kernel's documented ioctl ABI: the search key and the headers are
// in the CPU's byte order, the items in the file system's own little-endian
// layout.

namespace {

const uint32_t kExtentDataKey = 108;
const uint8_t kInlineExtent = 0;
const uint8_t kRegularExtent = 1;
const uint8_t kPreallocatedExtent = 2;

struct SearchKey {
    uint64_t treeId;  // 0: the subvolume of the descriptor searched through
    uint64_t minObjectId, maxObjectId;
    uint64_t minOffset, maxOffset;
    uint64_t minTransId, maxTransId;
    uint32_t minType, maxType;
    uint32_t itemCount;  // in: the most to return; out: how many came
    uint32_t unused;
    uint64_t unused1, unused2, unused3, unused4;
};

// The second search takes a buffer of the caller's size after the key; the
// first, for kernels without it, one page in all, key included.
struct SearchHeadV2 {
    SearchKey key;
    uint64_t bufferSize;
};

struct SearchHeader {
    uint64_t transId, objectId, offset;
    uint32_t type, length;
};

static_assert(sizeof(SearchKey) == 104, "the kernel's btrfs_ioctl_search_key");
static_assert(sizeof(SearchHeader) == 32, "the kernel's btrfs_ioctl_search_header");
static_assert(sizeof(SearchHeadV2) == 112, "the kernel's btrfs_ioctl_search_args_v2");

const size_t kPageSearchBytes = 4096;
const unsigned long kTreeSearch = _IOC(_IOC_READ | _IOC_WRITE, 0x94, 17, kPageSearchBytes);
const unsigned long kTreeSearchV2 = _IOWR(0x94, 17, SearchHeadV2);

// One search's items: about 770 file extent items, where a page holds 46, so
// that a file of 20,000 compressed extents takes some 30 searches. It is
// static, since on btrfs a mapping would cost two calls more than the
// searches themselves.
const size_t kSearchBufferBytes = size_t{64} << 10;
alignas(8) LATE_STATIC(2) unsigned char search[sizeof(SearchHeadV2) + kSearchBufferBytes];

// musl declares ioctl()'s request an int and glibc an unsigned long; the
// kernel takes the same 32 bits from either.
template <typename Request>
int CallIoctl(int (*ioctlCall)(int, Request, ...), int descriptor, unsigned long request,
              void* argument)
{
    return ioctlCall(descriptor, static_cast<Request>(request), argument);
}

// A file extent item, by its fields' places on disk. Inline data follows the
// type at once; a regular or preallocated item goes on to 53 bytes.
const size_t kUncompressedBytesAt = 8;
const size_t kTypeAt = 20;
const size_t kInlineDataAt = 21;
const size_t kDiskAddressAt = 21;
const size_t kDiskBytesAt = 29;
const size_t kReferencedBytesAt = 45;
const size_t kRegularItemBytes = 53;

uint64_t Little64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Disk addresses are 4 KiB apart at the least; the multiplier spreads them,
// and the slot is the product's high bits, which every bit of the address
// reaches (low bits would leave addresses 2^32 apart in one slot).
size_t Slot(uint64_t address, unsigned bits)
{
    return static_cast<size_t>(((address >> 12) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// Puts `address`, known to be absent, into the table of 2^bits slots.
void Insert(uint64_t* table, unsigned bits, uint64_t address)
{
    const size_t mask = (size_t{1} << bits) - 1;
    size_t slot = Slot(address, bits);
    while (table[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    table[slot] = address;
}

// Doubles the table into pages of its own; false when they are refused.
bool Grow(ExtentTally* tally)
{
    const size_t capacity = size_t{1} << tally->seenBits;
    // Past this the table's size in bytes would not fit a size_t.
    if (tally->seenBits + 1 > sizeof(size_t) * 8 - 4) {
        return false;
    }
    const unsigned bits = tally->seenBits + 1;
    auto* table = static_cast<uint64_t*>(MapPages((size_t{1} << bits) * sizeof(uint64_t)));
    if (table == nullptr) {
        return false;
    }
    for (size_t i = 0; i < capacity; ++i) {
        if (tally->seen[i] != 0) {
            Insert(table, bits, tally->seen[i]);
        }
    }
    ReleaseTally(tally);
    tally->seen = table;
    tally->seenBits = bits;
    tally->seenMapped = true;
    return true;
}

// Remembers the extent at `address`, and says in `isNew` whether it is
// counted for the first time; false when the table would have to grow
// and cannot. The table is never more than three quarters full, so a free
// slot always ends the search.
bool Remember(ExtentTally* tally, uint64_t address, bool* isNew)
{
    const size_t mask = (size_t{1} << tally->seenBits) - 1;
    size_t slot = Slot(address, tally->seenBits);
    for (; tally->seen[slot] != 0; slot = (slot + 1) & mask) {
        if (tally->seen[slot] == address) {
            *isNew = false;
            return true;
        }
    }
    if (tally->seenCount + 1 > (mask + 1) / 4 * 3) {
        if (!Grow(tally)) {
            return false;
        }
        Insert(tally->seen, tally->seenBits, address);
    } else {
        tally->seen[slot] = address;
    }
    ++tally->seenCount;
    *isNew = true;
    return true;
}

// One search from `key` on, through the second search while the kernel has
// it: the items' count, their buffer and its size, or false. Either search
// hands the key back at the start of the arguments.
bool Search(int descriptor, const SearchKey& key, bool* paged, uint32_t* count,
            const unsigned char** items, size_t* size)
{
    SearchKey asked = key;
    asked.itemCount = UINT32_MAX;
    size_t itemsAt = sizeof asked;
    size_t room = kPageSearchBytes - sizeof asked;
    if (!*paged) {
        const SearchHeadV2 head = {asked, kSearchBufferBytes};
        memcpy(search, &head, sizeof head);
        if (CallIoctl(ioctl, descriptor, kTreeSearchV2, search) == 0) {
            itemsAt = sizeof head;
            room = kSearchBufferBytes;
        } else if (errno == ENOTTY) {
            // A kernel before 3.16 knows only the one-page search.
            *paged = true;
        } else {
            return false;
        }
    }
    if (*paged) {
        memcpy(search, &asked, sizeof asked);
        if (CallIoctl(ioctl, descriptor, kTreeSearch, search) != 0) {
            return false;
        }
    }
    memcpy(&asked, search, sizeof asked);
    *count = asked.itemCount;
    *items = search + itemsAt;
    *size = room;
    return true;
}

// Tallies every extent item of the file, or says that the tree cannot be
// searched here.
bool SearchTree(int descriptor, uint64_t inode, ExtentTally* tally)
{
    SearchKey key = {};
    key.minObjectId = key.maxObjectId = inode;
    key.minType = key.maxType = kExtentDataKey;
    key.maxOffset = UINT64_MAX;
    key.maxTransId = UINT64_MAX;
    bool paged = false;
    // Each search starts past the last item of the one before. One that
    // brings nothing past its own start would bring it again: the kernel is
    // not answering as documented, and the loop ends, on the blocks rule.
    for (;;) {
        uint32_t count = 0;
        const unsigned char* items = nullptr;
        size_t size = 0;
        if (!Search(descriptor, key, &paged, &count, &items, &size)) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        uint64_t lastOffset = 0;
        if (!ReadExtentItems(items, size, count, inode, tally, &lastOffset) ||
            lastOffset < key.minOffset) {
            return false;
        }
        if (lastOffset == UINT64_MAX) {
            return true;
        }
        key.minOffset = lastOffset + 1;
    }
}

}  // namespace

void ReleaseTally(ExtentTally* tally)
{
    if (tally->seenMapped) {
        UnmapPages(tally->seen, (size_t{1} << tally->seenBits) * sizeof(uint64_t));
        tally->seenMapped = false;
    }
}

bool ReadExtentItems(const unsigned char* buffer, size_t size, uint32_t count, uint64_t inode,
                     ExtentTally* tally, uint64_t* lastOffset)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        SearchHeader header = {};
        if (size - at < sizeof header) {
            return false;
        }
        memcpy(&header, buffer + at, sizeof header);
        at += sizeof header;
        if (header.length > size - at) {
            return false;
        }
        const unsigned char* item = buffer + at;
        at += header.length;
        *lastOffset = header.offset;
        if (header.objectId != inode || header.type != kExtentDataKey) {
            continue;
        }
        if (header.length <= kTypeAt) {
            return false;
        }
        const uint8_t type = item[kTypeAt];
        if (type == kInlineExtent) {
            tally->stored += header.length - kInlineDataAt;
            tally->referenced += Little64(item + kUncompressedBytesAt);
            continue;
        }
        if ((type != kRegularExtent && type != kPreallocatedExtent) ||
            header.length < kRegularItemBytes) {
            return false;
        }
        const uint64_t address = Little64(item + kDiskAddressAt);
        if (address == 0) {
            continue;  // a hole
        }
        tally->referenced += Little64(item + kReferencedBytesAt);
        // btrfs frees an extent only once nothing refers to any of it: what
        // a punched hole, an overwrite or a clone leaves referred to, all of
        // it stays on disk, compressed or not, counted once.
        bool isNew = true;
        if (!Remember(tally, address, &isNew)) {
            return false;
        }
        if (isNew) {
            tally->stored += Little64(item + kDiskBytesAt);
        }
    }
    return true;
}

bool StoredOnBtrfs(int descriptor, const struct stat& status, unsigned long long* stored)
{
    if (!MayBeOnBtrfs(status)) {
        return false;
    }
    // Room for 768 distinct extents, three quarters of its slots, before
    // the table needs pages of its own.
    LATE_STATIC(3) static uint64_t initialTable[1024];
    memset(initialTable, 0, sizeof initialTable);
    ExtentTally tally = {};
    tally.seen = initialTable;
    tally.seenBits = 10;
    const bool searched = SearchTree(descriptor, static_cast<uint64_t>(status.st_ino), &tally);
    ReleaseTally(&tally);
    if (!searched) {
        return false;
    }
    // Data not yet written back has no extent in the tree, but is in
    // st_blocks already: while any is waiting, the blocks rule holds.
    const unsigned long long block = status.st_blksize > 0 ? status.st_blksize : 4096;
    const unsigned long long referenced = (tally.referenced + block - 1) / block * block;
    const unsigned long long allocated = static_cast<unsigned long long>(status.st_blocks) * 512;
    if (referenced < allocated) {
        return false;
    }
    *stored = tally.stored;
    return true;
}
