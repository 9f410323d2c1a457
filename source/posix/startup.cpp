#include "layer.h"
#include "platform.h"
#include "status.h"

#include <string.h>

namespace {

// The tool reads its name and its first argument and nothing past them, so
// only those are decoded, and the command line hands wmain those alone: any
// number of further arguments costs nothing.
const int kArgumentsRead = 2;

char** commandLine = nullptr;
int commandLineCount = 0;

}  // namespace

const char* ArgumentBytes(const wchar_t* wide)
{
    for (int i = commandLineCount - 1; i >= 0; --i) {
        if (EncodesTo(wide, commandLine[i])) {
            return commandLine[i];
        }
    }
    return nullptr;
}

int main(int argc, char* argv[])
{
    wchar_t* vector[kArgumentsRead + 1] = {};
    const int count = argc < kArgumentsRead ? argc : kArgumentsRead;
    commandLine = argv;
    commandLineCount = count;
    for (int i = 0; i < count; ++i) {
        // A byte decodes to at most one wide character. Most runs' arguments
        // fit the static memory; a longer one takes pages of its own, as
        // many as it needs.
        const size_t bytes = (strlen(argv[i]) + 1) * sizeof(wchar_t);
        void* wide = TakeStatic(bytes);
        if (wide == nullptr) {
            wide = MapPages(bytes);
        }
        if (wide == nullptr) {
            return kNoReport;
        }
        vector[i] = static_cast<wchar_t*>(wide);
        DecodeBytes(argv[i], vector[i]);
    }

    wchar_t* environment[] = {nullptr};
    return wmain(count, vector, environment);
}
