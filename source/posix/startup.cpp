#include "layer.h"
#include "platform.h"

#include <string.h>

namespace {

// Linux caps the strings of a command line and their pointers together at
// 6 MiB, and a byte decodes to at most one wide character, so these hold any
// command line there; pages never touched cost nothing. Elsewhere a command
// line that outgrows them loses its tail, which the tool never reads.
const size_t kCommandLineBytes = size_t{6} << 20;
wchar_t text[kCommandLineBytes];
wchar_t* vector[kCommandLineBytes / (sizeof(char*) + 1) + 1];

}  // namespace

int main(int argc, char* argv[])
{
    const int capacity = static_cast<int>(sizeof vector / sizeof vector[0]) - 1;
    size_t used = 0;
    int count = 0;
    for (; count < argc && count < capacity; ++count) {
        const size_t room = strlen(argv[count]) + 1;
        if (room > kCommandLineBytes - used) {
            break;
        }
        vector[count] = text + used;
        used += DecodeBytes(argv[count], text + used) + 1;
    }
    vector[count] = nullptr;

    wchar_t* environment[] = {nullptr};
    return wmain(count, vector, environment);
}
