// Arbitrary bytes through the POSIX layer's argument conversion and back out
// through its output encoding: never a crash, and always the same bytes.

#include "format_to_string.h"
#include "layer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An argument ends at its first NUL, as a command line's do.
    const std::string bytes(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));

    std::vector<wchar_t> wide(bytes.size() + 1, L'?');
    const size_t length = DecodeBytes(bytes.c_str(), wide.data());
    if (length > bytes.size() || wide[length] != 0) {
        abort();
    }

    std::vector<char> back(length * kMaxEncodedChar + 1);
    if (!EncodeString(wide.data(), back.data(), back.size()) || bytes != back.data()) {
        abort();
    }

    int written = 0;
    const std::string printed = FormatToString(&written, L"filename is %s\n", wide.data());
    if (printed != "filename is " + bytes + "\n" || written != static_cast<int>(length) + 13) {
        abort();
    }
    return 0;
}
