/*
 * Answers the driver's file, size and print calls from fakeScript and logs them in fakeRecord,
 * touching no real file or console. A test calls ResetFake(), fills in the script, runs the
 * driver, then reads the record. Both size queries share Answer(), and printed text passes through
 * the layer's own FormatWide into the record.
 */
#include "fake_platform.h"

#include "layer.h"

FakeScript fakeScript;
FakeRecord fakeRecord;
const HANDLE kFakeHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(42));

void ResetFake()
{
    fakeScript = FakeScript{};
    fakeRecord = FakeRecord{};
    winapi::SetLastError(NO_ERROR);
}

namespace {

DWORD Answer(const FakeQuery& query, LPDWORD sizeHigh)
{
    fakeRecord.highPassed.push_back(sizeHigh != nullptr);
    // A query without a cell still adds an entry, so an index means the same query in both lists.
    fakeRecord.highOnEntry.push_back(sizeHigh != nullptr ? *sizeHigh : 0xDEADBEEF);
    // Without a scripted error the last error stays as it was, so one left by the open is still
    // there.
    if (query.error != NO_ERROR) {
        winapi::SetLastError(query.error);
    }
    if (query.writesHigh && sizeHigh != nullptr) {
        *sizeHigh = query.high;
    }
    return query.low;
}

void Capture(const char* bytes, size_t count)
{
    fakeRecord.output.append(bytes, count);
}

}  // namespace

HANDLE winapi::CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE templateFile)
{
    fakeRecord.calls.push_back("open");
    // Only the path pointer is kept, so it is good no longer than the caller's string.
    fakeRecord.open = {path, access, share, security, disposition, flags, templateFile};
    if (fakeScript.openFails) {
        winapi::SetLastError(2);
        return INVALID_HANDLE_VALUE;
    }
    if (fakeScript.errorAfterOpen != NO_ERROR) {
        winapi::SetLastError(fakeScript.errorAfterOpen);
    }
    return kFakeHandle;
}

DWORD winapi::GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    fakeRecord.calls.push_back("size");
    fakeRecord.sizeHandle = file;
    return Answer(fakeScript.logical, sizeHigh);
}

DWORD winapi::GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh)
{
    fakeRecord.calls.push_back("compressed");
    fakeRecord.compressedPath = path;
    return Answer(fakeScript.compressed, sizeHigh);
}

int winapi::wprintf(const wchar_t* format, ...)
{
    fakeRecord.calls.push_back("print");
    fakeRecord.formats.push_back(format);
    va_list args;
    va_start(args, format);
    const int written = FormatWide(Capture, format, args);
    va_end(args);
    return written;
}

bool FinishStandardOutput()
{
    fakeRecord.calls.push_back("finish");
    return !fakeScript.outputLost;
}
