/*
 * Converts NUL-terminated text between bytes and wide characters, keeping no state between calls.
 * Decoding asks at each position whether a well-formed sequence starts there, then either
 * assembles its value or carries one byte and resumes at the next. Encoding goes through
 * EncodeChar one character at a time, for the copy into a buffer and for the comparison alike, so
 * the two agree on every byte.
 */
#include "layer.h"

#include <stdint.h>

namespace {

const unsigned kCarriedFirst = 0xDC80;
const unsigned kCarriedLast = 0xDCFF;
const unsigned kReplacement = 0xFFFD;

bool InRange(unsigned char byte, unsigned char low, unsigned char high)
{
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `p`, or 0 when the bytes
// there start none (overlong forms, surrogates and values past U+10FFFF are
// not well formed). Each test reads a byte only when the one before it was a
// valid lead or continuation, so never past the string's NUL.
size_t SequenceLength(const unsigned char* p)
{
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return 1;
    }
    // Only the second byte's range depends on the lead, and narrowing it is enough to shut out the
    // bad forms: E0 A0 80 is U+0800, the first value that needs three bytes, ED 9F BF is U+D7FF,
    // the last before the surrogates, and F4 8F BF BF is U+10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    size_t length = 0;
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (InRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return 0;
    }
    if (!InRange(p[1], secondLow, secondHigh)) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!InRange(p[i], 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

unsigned DecodeSequence(const unsigned char* p, size_t length)
{
    // Indexed by the sequence's length, which must be 1 to 4 as SequenceLength found it. For E2 82
    // AC the lead leaves 2, then 0x82 gives 0x82 and 0xAC gives 0x20AC.
    static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned value = p[0] & kLeadBits[length];
    for (size_t i = 1; i < length; ++i) {
        value = (value << 6) | (p[i] & 0x3F);
    }
    return value;
}

}  // namespace

size_t DecodeBytes(const char* bytes, wchar_t* wide)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t count = 0;
    while (*p != 0) {
        const size_t length = SequenceLength(p);
        if (length == 0) {
            // Bytes below 0x80 always have length 1, so the byte here is 0x80 or more and the sum
            // stays within U+DC80..U+DCFF: 0xFF becomes U+DCFF.
            wide[count++] = static_cast<wchar_t>(0xDC00 + *p);
            ++p;
        } else {
            wide[count++] = static_cast<wchar_t>(DecodeSequence(p, length));
            p += length;
        }
    }
    wide[count] = 0;
    return count;
}

size_t EncodeChar(wchar_t character, char* out)
{
    // wchar_t is signed on some hosts; a negative value is no character.
    unsigned value = static_cast<unsigned>(static_cast<int32_t>(character));
    // Must come before the surrogate test, whose range includes these values and would turn them
    // into U+FFFD.
    if (value >= kCarriedFirst && value <= kCarriedLast) {
        out[0] = static_cast<char>(value - 0xDC00);
        return 1;
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        value = kReplacement;
    }
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (value >> 12));
        out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (value & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (value >> 18));
    out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (value & 0x3F));
    return 4;
}

bool EncodeString(const wchar_t* wide, char* out, size_t capacity)
{
    size_t used = 0;
    for (; *wide != 0; ++wide) {
        char encoded[kMaxEncodedChar];
        const size_t length = EncodeChar(*wide, encoded);
        // Equality fails too, since the NUL needs a byte. This keeps `used` below a nonzero
        // `capacity`, so the subtraction cannot wrap.
        if (length >= capacity - used) {
            return false;
        }
        for (size_t i = 0; i < length; ++i) {
            out[used++] = encoded[i];
        }
    }
    // Reached only by an empty string with a capacity of 0.
    if (used >= capacity) {
        return false;
    }
    out[used] = 0;
    return true;
}

bool EncodesTo(const wchar_t* wide, const char* bytes)
{
    for (; *wide != 0; ++wide) {
        char encoded[kMaxEncodedChar];
        const size_t count = EncodeChar(*wide, encoded);
        // An encoded byte is never 0, so a shorter `bytes` ends the match.
        for (size_t i = 0; i < count; ++i, ++bytes) {
            if (*bytes != encoded[i]) {
                return false;
            }
        }
    }
    return *bytes == 0;
}
