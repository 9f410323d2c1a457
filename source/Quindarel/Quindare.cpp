// Quindare: prints a file's size and its compressed size, and tells by the
// exit status whether the two differ, so that a script can find files stored
// in less space than their length.

#include "probes.h"
#include "status.h"

namespace {

// A size that fits 32 bits goes out through "%u", as the 32-bit call gave it;
// a larger one through the 64-bit conversion. The digits are the same.
void PrintSize(const wchar_t* format32, const wchar_t* format64, unsigned long long size)
{
    const DWORD high = static_cast<DWORD>(size >> 32);
    if (high == 0) {
        wprintf(format32, static_cast<DWORD>(size));
    } else {
        wprintf(format64, size);
    }
}

// The report itself: the path, the two sizes, and the status they give.
int Report(int argc, wchar_t* argv[])
{
    if (argc <= 1) {
        wprintf(L"usage: %s <<file>>\n\n", PrintableName(argv[0]));
        return kNoReport;
    }
    const wchar_t* path = argv[1];
    wprintf(L"filename is %s\n", PrintableName(path));

    HANDLE file = OpenForSizes(path);
    if (file == INVALID_HANDLE_VALUE) {
        wprintf(L"FILEHandle Error\nusage: %s <<file>>\n\n", PrintableName(argv[0]));
        return kNoReport;
    }

    unsigned long long logical = 0;
    if (!QueryLogicalSize(file, &logical)) {
        wprintf(L"GetFileSize Error\n");
        return kNoReport;
    }
    PrintSize(L"GetFileSize=%u\n", L"GetFileSize=%I64u\n", logical);

    // Asked by path, not through the handle: the platform answers this one
    // for the name.
    unsigned long long compressed = 0;
    if (!QueryCompressedSize(path, &compressed)) {
        wprintf(L"GetCompressedFileSize Error\n");
        return kNoReport;
    }
    PrintSize(L"GetCompressedFileSize=%u\n", L"GetCompressedFileSize=%I64u\n", compressed);

    // The handle stays open to the end; the process exit releases it.
    return logical == compressed ? kSizesEqual : kSizesDiffer;
}

}  // namespace

int wmain(int argc, wchar_t* argv[], wchar_t* envp[])
{
    (void)envp;
    const int status = Report(argc, argv);
    // A script reads the status as the report's verdict, so a report that
    // standard output did not take whole cannot end in 0 or 1.
    return FinishStandardOutput() ? status : kNoReport;
}
