#include "winapi.h"

namespace {

DWORD lastError = NO_ERROR;

}  // namespace

// The layer's calls store errno values here: nothing shows them, and the
// tool asks only whether there is one.
void winapi::SetLastError(DWORD error)
{
    lastError = error;
}

DWORD winapi::GetLastError()
{
    return lastError;
}
