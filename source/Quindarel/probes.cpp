#include "probes.h"

namespace {

// Joins the two halves of a size query's answer, or says that it failed.
// INVALID_FILE_SIZE is also the low half of real sizes (4294967295 bytes, for
// one), so only the last error tells a failure apart, and only because each
// query clears it first.
bool TakeSize(DWORD low, DWORD high, unsigned long long* size)
{
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        return false;
    }
    *size = (static_cast<unsigned long long>(high) << 32) | low;
    return true;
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
    return TakeSize(low, high, size);
}

bool QueryCompressedSize(const wchar_t* path, unsigned long long* size)
{
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD low = GetCompressedFileSizeW(path, &high);
    return TakeSize(low, high, size);
}
