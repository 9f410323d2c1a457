#include "layer.h"
#include "platform.h"
#include "status.h"

#include <string.h>

namespace {

// The tool reads its name and its first argument and nothing past them, so
// only those are decoded, and the command line hands wmain those alone: any
// number of further arguments costs nothing.
const int kArgumentsRead = 2;

// Room for both as most runs give them, a path of PATH_MAX among them; a
// longer one takes pages of its own, as many as it needs.
wchar_t room[8192];

}  // namespace

int main(int argc, char* argv[])
{
    wchar_t* vector[kArgumentsRead + 1] = {};
    const int count = argc < kArgumentsRead ? argc : kArgumentsRead;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const size_t length = strlen(argv[i]) + 1;
        wchar_t* wide = room + used;
        if (length <= sizeof room / sizeof room[0] - used) {
            used += length;
        } else {
            // A byte decodes to at most one wide character.
            wide = static_cast<wchar_t*>(MapPages(length * sizeof(wchar_t)));
            if (wide == nullptr) {
                return kNoReport;
            }
        }
        DecodeBytes(argv[i], wide);
        vector[i] = wide;
    }

    wchar_t* environment[] = {nullptr};
    return wmain(count, vector, environment);
}
