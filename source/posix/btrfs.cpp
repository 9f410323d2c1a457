#include "layer.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// Btrfs counts a compressed extent at its uncompressed size in st_blocks, so
// there the blocks rule never shows compression. What the file's data takes
// on disk is in the file system's tree of the file's subvolume, which the
// kernel lets a process search only with CAP_SYS_ADMIN. The few pieces of
// that interface used here are declared from the kernel's documented ioctl
// ABI: the search key and the headers are in the CPU's byte order, the items
// in the file system's own little-endian layout.

namespace {

// Compared in 32 bits: f_type is a signed 32-bit field on some machines.
const uint32_t kBtrfsMagic = 0x9123683E;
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

// The kernel's search arguments are one page: the key, then the items.
struct SearchArgs {
    SearchKey key;
    unsigned char buffer[4096 - sizeof(SearchKey)];
};

struct SearchHeader {
    uint64_t transId, objectId, offset;
    uint32_t type, length;
};

static_assert(sizeof(SearchKey) == 104, "the kernel's btrfs_ioctl_search_key");
static_assert(sizeof(SearchHeader) == 32, "the kernel's btrfs_ioctl_search_header");

const unsigned long kTreeSearch = _IOWR(0x94, 17, SearchArgs);

// musl declares ioctl()'s request an int and glibc an unsigned long; the
// kernel takes the same 32 bits from either.
template <typename Request>
int Control(int (*call)(int, Request, ...), int descriptor, unsigned long request, void* argument)
{
    return call(descriptor, static_cast<Request>(request), argument);
}

// A file extent item, by its fields' places on disk. Inline data follows the
// type at once; a regular or preallocated item goes on to 53 bytes.
const size_t kUncompressedBytesAt = 8;
const size_t kCompressionAt = 16;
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

// Counts a compressed extent once however often the file refers to it:
// false when it was counted already, or when the table is full.
bool FirstSight(ExtentTally* tally, uint64_t address)
{
    const size_t mask = tally->seenCapacity - 1;
    size_t slot = static_cast<size_t>((address >> 12) * 0x9E3779B97F4A7C15ULL) & mask;
    for (size_t probes = 0; probes < tally->seenCapacity; ++probes, slot = (slot + 1) & mask) {
        if (tally->seen[slot] == address) {
            return false;
        }
        if (tally->seen[slot] == 0) {
            if (tally->seenCount + 1 > tally->seenCapacity / 4 * 3) {
                tally->overflowed = true;
                return false;
            }
            tally->seen[slot] = address;
            ++tally->seenCount;
            return true;
        }
    }
    tally->overflowed = true;
    return false;
}

// Sets the key to go on past everything the last search returned.
bool Advance(SearchKey* key, uint64_t lastOffset)
{
    if (lastOffset == UINT64_MAX) {
        return false;
    }
    key->minOffset = lastOffset + 1;
    return true;
}

// Tallies every extent item of the file, or says that the tree cannot be
// searched here.
bool SearchTree(int descriptor, uint64_t inode, ExtentTally* tally)
{
    static SearchArgs args;
    SearchKey key = {};
    key.minObjectId = key.maxObjectId = inode;
    key.minType = key.maxType = kExtentDataKey;
    key.maxOffset = UINT64_MAX;
    key.maxTransId = UINT64_MAX;
    // Each search starts past the last offset the one before it returned, so
    // the loop ends, at the latest, when the offsets run out.
    for (;;) {
        key.itemCount = 4096;
        args.key = key;
        if (Control(ioctl, descriptor, kTreeSearch, &args) != 0) {
            return false;
        }
        const uint32_t count = args.key.itemCount;
        if (count == 0) {
            return true;
        }
        uint64_t lastOffset = 0;
        if (!ReadExtentItems(args.buffer, sizeof args.buffer, count, inode, tally, &lastOffset)) {
            return false;
        }
        if (!Advance(&key, lastOffset)) {
            return true;
        }
    }
}

}  // namespace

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
        const uint64_t referenced = Little64(item + kReferencedBytesAt);
        if (address == 0) {
            continue;  // a hole
        }
        tally->referenced += referenced;
        if (item[kCompressionAt] == 0) {
            tally->stored += referenced;
        } else if (FirstSight(tally, address)) {
            tally->stored += Little64(item + kDiskBytesAt);
        }
        if (tally->overflowed) {
            return false;
        }
    }
    return true;
}

bool StoredOnBtrfs(const char* path, const struct stat& status, unsigned long long* stored)
{
    struct statfs volume = {};
    if (!S_ISREG(status.st_mode) || statfs(path, &volume) != 0 ||
        static_cast<uint32_t>(volume.f_type) != kBtrfsMagic) {
        return false;
    }
    const int descriptor = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        return false;
    }
    // The search goes by inode number: it must be the file that was statted.
    struct stat opened = {};
    static uint64_t seen[size_t{1} << 20];
    ExtentTally tally = {};
    tally.seen = seen;
    tally.seenCapacity = sizeof seen / sizeof seen[0];
    const bool searched = fstat(descriptor, &opened) == 0 && opened.st_ino == status.st_ino &&
                          opened.st_dev == status.st_dev &&
                          SearchTree(descriptor, static_cast<uint64_t>(status.st_ino), &tally);
    close(descriptor);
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
