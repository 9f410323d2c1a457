// Standard output as the Windows run-time keeps it.

#include "platform.h"

namespace {

// A Windows command line, and so any one argument, is at most 32,767 units.
wchar_t printable[32768];

}  // namespace

// The tool sets no locale, and in the C locale the wide print can write only
// U+0001..U+00FF, one byte each; at the first unit above that it stops, and
// the rest of the line, its line feed included, is lost. Each such unit
// becomes '?', as a code page's missing characters do, so every line ends
// where it should.
const wchar_t* PrintableName(const wchar_t* name)
{
    // A program started with no arguments at all has no name; it prints as
    // the POSIX build prints it.
    if (name == nullptr) {
        return L"(null)";
    }
    const size_t last = sizeof printable / sizeof printable[0] - 1;
    size_t i = 0;
    for (; name[i] != 0 && i < last; ++i) {
        printable[i] = name[i] > 0xFF ? L'?' : name[i];
    }
    printable[i] = 0;
    return printable;
}

bool FinishStandardOutput()
{
    // The flush writes what the stream still holds; the error flag also
    // remembers a wprintf that failed before it, with nothing left to flush.
    const bool flushed = fflush(stdout) == 0;
    return flushed && ferror(stdout) == 0;
}
