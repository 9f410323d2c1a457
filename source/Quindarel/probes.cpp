#include "probes.h"

namespace {

unsigned long long Join(DWORD high, DWORD low)
{
    return (static_cast<unsigned long long>(high) << 32) | low;
}

// INVALID_FILE_SIZE is also the low half of real sizes (4294967295 bytes, or
// any multiple of 2^32 plus that), so only the last error tells a failure
// apart, and only if nothing stale is left in it.
bool Failed(DWORD low)
{
    return low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR;
}

}  // namespace

HANDLE OpenForSizes(const wchar_t* path)
{
    // Write sharing alone: a file that someone else has open for reading, or
    // holds without sharing reads, is refused rather than waited for.
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool QueryLogicalSize(HANDLE file, unsigned long long* size)
{
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(file, &high);
    if (Failed(low)) {
        return false;
    }
    *size = Join(high, low);
    return true;
}

bool QueryCompressedSize(const wchar_t* path, unsigned long long* size)
{
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD low = GetCompressedFileSizeW(path, &high);
    if (Failed(low)) {
        return false;
    }
    *size = Join(high, low);
    return true;
}
