// The Windows glue's printable copy of a name, on its own, under Wine: a
// name that is no string at all, as a program started with an empty
// argument vector has, which Wine's own start-up never hands over.

#include "platform.h"

#include <wchar.h>

int wmain(int argc, wchar_t* argv[], wchar_t* envp[])
{
    (void)argc;
    (void)argv;
    (void)envp;
    const struct {
        const wchar_t* name;
        const wchar_t* printed;
    } cases[] = {
        {nullptr, L"(null)"},
        {L"", L""},
        {L"caf\u00E9 \u65E5\u672C", L"caf\u00E9 ??"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        const wchar_t* printed = PrintableName(c.name);
        if (wcscmp(printed, c.printed) != 0) {
            printf("FAIL %ls: printed as %ls\n", c.name != nullptr ? c.name : L"null", printed);
            ++failures;
        }
    }
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
