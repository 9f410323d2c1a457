#include "layer.h"

namespace {

// Encodes wide text into a chunk on the stack and hands it on whenever the
// chunk is full, so that any length goes out in a few pieces.
void EmitWide(ByteSink sink, const wchar_t* text, size_t count)
{
    char chunk[256];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (sizeof chunk - used < kMaxEncodedChar) {
            sink(chunk, used);
            used = 0;
        }
        used += EncodeChar(text[i], chunk + used);
    }
    if (used != 0) {
        sink(chunk, used);
    }
}

size_t EmitDecimal(ByteSink sink, unsigned long long value)
{
    char digits[20];
    size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    sink(digits + start, sizeof digits - start);
    return sizeof digits - start;
}

size_t Length(const wchar_t* text)
{
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// The conversion at `spec` (just past a '%'), or 0 when none that the tool
// uses starts there; `length` gets the count of characters it spans.
wchar_t Conversion(const wchar_t* spec, size_t* length)
{
    if (spec[0] == L's' || spec[0] == L'u') {
        *length = 1;
        return spec[0];
    }
    if (spec[0] == L'I' && spec[1] == L'6' && spec[2] == L'4' && spec[3] == L'u') {
        *length = 4;
        return L'U';
    }
    return 0;
}

}  // namespace

// va_list is a plain pointer on some machines (i686), which va_arg moves on.
int FormatWide(ByteSink sink, const wchar_t* format,
               va_list args)  // NOLINT(readability-non-const-parameter)
{
    static const wchar_t kNull[] = L"(null)";
    size_t written = 0;
    const wchar_t* text = format;
    for (const wchar_t* p = format; *p != 0; ++p) {
        size_t length = 0;
        const wchar_t conversion = *p == L'%' ? Conversion(p + 1, &length) : 0;
        if (conversion == 0) {
            continue;
        }
        EmitWide(sink, text, static_cast<size_t>(p - text));
        written += static_cast<size_t>(p - text);
        if (conversion == L's') {
            const wchar_t* argument = va_arg(args, const wchar_t*);
            if (argument == nullptr) {
                argument = kNull;
            }
            const size_t count = Length(argument);
            EmitWide(sink, argument, count);
            written += count;
        } else if (conversion == L'u') {
            written += EmitDecimal(sink, va_arg(args, unsigned int));
        } else {
            written += EmitDecimal(sink, va_arg(args, unsigned long long));
        }
        p += length;
        text = p + 1;
    }
    const size_t rest = Length(text);
    EmitWide(sink, text, rest);
    written += rest;
    return static_cast<int>(written);
}
