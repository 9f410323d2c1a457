// Arbitrary bytes as one tree search's answer, through the btrfs extent
// reader: never a read past what the search returned (the bytes sit in a
// block of their exact size, where AddressSanitizer sees the first byte
// beyond), never a crash, and the table's pages always given back, whether
// its memory is granted or refused.

#include "btrfs.h"
#include "scripted_pages.h"

#include <stdint.h>
#include <stdlib.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte is the count of items the search claims, the second
    // how many times the table may grow; the rest is what the search
    // returned, its headers in this CPU's byte order.
    if (size < 2) {
        return 0;
    }
    const uint32_t count = data[0];
    pagesGranted = data[1];
    const std::vector<unsigned char> returned(data + 2, data + size);

    // A table of four slots, which grows at the fourth distinct extent.
    uint64_t seen[4] = {};
    ExtentTally tally = {};
    tally.seen = seen;
    tally.seenBits = 2;
    uint64_t lastOffset = 0;
    const bool read =
        ReadExtentItems(returned.data(), returned.size(), count, 257, &tally, &lastOffset);
    ReleaseTally(&tally);
    if (pagesMapped != 0 || (!read && count == 0)) {
        abort();
    }
    return 0;
}
