#ifndef QUINDAREL_POSIX_LAYER_H
#define QUINDAREL_POSIX_LAYER_H

// What the parts of the POSIX layer share among themselves.
//
// Text crosses between the byte strings of POSIX and the wide strings of the
// tool without loss: valid UTF-8 becomes its characters, and every byte that
// is not part of valid UTF-8 is carried as one of U+DC80..U+DCFF, which valid
// UTF-8 never yields, and turns back into that byte on the way out. So the
// file opened and the name printed are the very bytes the caller passed.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct stat;

// Writes the wide form of the NUL-terminated `bytes` to `wide`, which has room
// for strlen(bytes) + 1 characters, and returns its length without the NUL.
size_t DecodeBytes(const char* bytes, wchar_t* wide);

// The longest encoding of one wide character.
const size_t kMaxEncodedChar = 4;

// Writes the bytes of one wide character to `out` and returns their count. A
// value that is neither a Unicode scalar value nor a carried byte comes out as
// U+FFFD.
size_t EncodeChar(wchar_t character, char* out);

// Encodes the NUL-terminated `wide` into `out` with its NUL; false when that
// takes more than `capacity` bytes.
bool EncodeString(const wchar_t* wide, char* out, size_t capacity);

// Receives formatted output as encoded bytes, piece by piece.
typedef void (*ByteSink)(const char* bytes, size_t count);

// What standard output keeps back until the end of the run: room for the
// longest report that Linux can ask for, whose path and program name are
// each an argument of at most 128 KiB (MAX_ARG_STRLEN, with its NUL). Only
// a longer report, on another system, goes out in more than one write().
const size_t kLongestArgument = size_t{128} << 10;
const size_t kReportCapacity = 2 * kLongestArgument + 256;

// The formatter behind wprintf. Returns the number of wide characters that
// the output holds.
int FormatWide(ByteSink sink, const wchar_t* format, va_list args);

// What a btrfs file's extent items add up to: the bytes they take on disk,
// each compressed extent counted once at its length there, and the bytes
// the file refers to, as st_blocks counts them. `seen` is a table of
// `seenCapacity` zeroes (a power of two) that remembers the compressed
// extents counted so far.
struct ExtentTally {
    unsigned long long stored;
    unsigned long long referenced;
    uint64_t* seen;
    size_t seenCapacity;
    size_t seenCount;
    bool overflowed;
};

// Adds the `count` items of one tree search, as the kernel returned them in
// `buffer`, to `tally`, and puts the key offset of the last in `lastOffset`.
// Items of other inodes or types are passed over. False when the buffer does
// not hold what it says, or the table of compressed extents is full.
bool ReadExtentItems(const unsigned char* buffer, size_t size, uint32_t count, uint64_t inode,
                     ExtentTally* tally, uint64_t* lastOffset);

// The bytes that the regular file at `path`, as `status` describes it, takes
// on a btrfs volume, in `stored`; false when it is on another file system,
// the process may not search the tree, some of its data is not yet written
// back, or anything else stands in the way, and then `stored` is untouched.
bool StoredOnBtrfs(const char* path, const struct stat& status, unsigned long long* stored);

#endif
