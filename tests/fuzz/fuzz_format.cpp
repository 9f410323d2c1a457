// The formatter driven with arbitrary wide text and numbers in its
// arguments, under the formats the tool prints with: never a crash, and
// exactly the expected text.

#include "format_to_string.h"
#include "layer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

void Expect(bool holds)
{
    if (!holds) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned long long number = 0;
    const size_t head = size < sizeof number ? size : sizeof number;
    memcpy(&number, data, head);

    // Every value a wchar_t can hold, surrogates, negatives and values past
    // U+10FFFF among them; a zero ends the string.
    std::vector<wchar_t> text;
    for (size_t at = head; at + sizeof(wchar_t) <= size; at += sizeof(wchar_t)) {
        wchar_t value = 0;
        memcpy(&value, data + at, sizeof value);
        text.push_back(value);
    }
    text.push_back(0);
    const wchar_t* argument = text.data();

    std::vector<char> encoded(text.size() * kMaxEncodedChar + 1);
    Expect(EncodeString(argument, encoded.data(), encoded.size()));
    size_t length = 0;
    while (argument[length] != 0) {
        ++length;
    }

    int written = 0;
    std::string printed = FormatToString(&written, L"usage: %s <<file>>\n\n", argument);
    Expect(printed == "usage: " + std::string(encoded.data()) + " <<file>>\n\n");
    Expect(written == static_cast<int>(length) + 18);

    printed = FormatToString(&written, L"FILEHandle Error\nusage: %s <<file>>\n\n", argument);
    Expect(printed == "FILEHandle Error\nusage: " + std::string(encoded.data()) + " <<file>>\n\n");
    Expect(written == static_cast<int>(length) + 35);

    printed = FormatToString(&written, L"GetFileSize=%u\n", static_cast<unsigned>(number));
    Expect(printed == "GetFileSize=" + std::to_string(static_cast<unsigned>(number)) + "\n");

    printed = FormatToString(&written, L"GetCompressedFileSize=%I64u\n", number);
    Expect(printed == "GetCompressedFileSize=" + std::to_string(number) + "\n");
    return 0;
}
