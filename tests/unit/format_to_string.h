#ifndef QUINDAREL_FORMAT_TO_STRING_H
#define QUINDAREL_FORMAT_TO_STRING_H

// The POSIX layer's formatter run into a string, for the tests that check
// the bytes it makes.

#include "layer.h"

#include <stdarg.h>

#include <string>

inline std::string& FormattedText()
{
    static std::string text;
    return text;
}

inline void AppendFormatted(const char* bytes, size_t count)
{
    FormattedText().append(bytes, count);
}

// The bytes that `format` and its arguments make; `written` gets the count
// of wide characters the formatter reports.
inline std::string FormatToString(int* written, const wchar_t* format, ...)
{
    FormattedText().clear();
    va_list args;
    va_start(args, format);
    *written = FormatWide(AppendFormatted, format, args);
    va_end(args);
    return FormattedText();
}

#endif
