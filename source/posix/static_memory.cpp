#include "layer.h"

namespace {

// A path of PATH_MAX with a program name of some 2,000 characters: their
// wide strings take four bytes a character, and the report one or more a
// character again. What does not fit takes pages of its own.
const size_t kStaticBytes = size_t{32} << 10;
const size_t kAlignment = alignof(wchar_t) > alignof(void*) ? alignof(wchar_t) : alignof(void*);

alignas(kAlignment) LATE_STATIC(1) char memory[kStaticBytes];
size_t used = 0;

}  // namespace

void* TakeStatic(size_t bytes)
{
    if (bytes > kStaticBytes - used) {
        return nullptr;
    }
    void* taken = memory + used;
    used += (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (used > kStaticBytes) {
        used = kStaticBytes;
    }
    return taken;
}

void* TakeRestOfStatic(size_t* bytes)
{
    *bytes = kStaticBytes - used;
    if (*bytes == 0) {
        return nullptr;
    }
    void* taken = memory + used;
    used = kStaticBytes;
    return taken;
}
