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
#include <sys/types.h>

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

// Whether the NUL-terminated `wide` encodes to the NUL-terminated `bytes`,
// compared as it is encoded, without a copy.
bool EncodesTo(const wchar_t* wide, const char* bytes);

// The command line's own bytes of an argument that `wide` is the decoded
// form of, or null when it is none of those the tool reads: a path that
// came from the command line is opened as it came, without a copy.
const char* ArgumentBytes(const wchar_t* wide);

// Receives formatted output as encoded bytes, piece by piece.
typedef void (*ByteSink)(const char* bytes, size_t count);

// Pages of at least `bytes`, zeroed, mapped for the caller alone, or null
// when the system refuses them; what grows with the input lives there, so
// that a short run touches none, and a refusal is an answer like any other.
void* MapPages(size_t bytes);
void UnmapPages(void* pages, size_t bytes);

// Static memory for what grows with the input, handed out front to back in
// the order it is asked for: the command line's wide strings, then the
// report's buffer, which takes the rest. What a run uses of it is then one
// stretch from its start, so that a short run touches its first page or two
// and nothing else. TakeStatic gives `bytes` of it, or null when the rest is
// too small; TakeRestOfStatic gives all that is left, its size in `bytes`.
void* TakeStatic(size_t bytes);
void* TakeRestOfStatic(size_t* bytes);

// Memory that only a longer input or another file system touches goes after
// the C library's own state, which every run touches, in the order of
// `rank`: the musl build sorts .bss by name (cmake/musl.cmake), and "~" sorts
// after every name the library's sections have. Elsewhere it is plain .bss.
#define LATE_STATIC(rank) __attribute__((section(".bss.~" #rank)))

// The formatter behind wprintf. Returns the number of wide characters that
// the output holds.
int FormatWide(ByteSink sink, const wchar_t* format, va_list args);

#endif
