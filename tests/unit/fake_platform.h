#ifndef QUINDAREL_FAKE_PLATFORM_H
#define QUINDAREL_FAKE_PLATFORM_H

// A scripted stand-in for the platform calls, linked into the driver's tests
// in place of the POSIX layer's files and console. It answers as the script
// says and records every call as the driver made it.

#include "winapi.h"

#include <string>
#include <vector>

struct FakeQuery {
    DWORD low = 0;
    DWORD high = 0;
    DWORD error = NO_ERROR;  // set as the last error when not NO_ERROR
    bool writesHigh = true;
};

struct FakeScript {
    bool openFails = false;
    // Left in the last error by a successful open, as some Windows opens do.
    DWORD errorAfterOpen = NO_ERROR;
    FakeQuery logical;
    FakeQuery compressed;
    // Standard output refuses the report at the end.
    bool outputLost = false;
};

struct FakeOpen {
    const wchar_t* path;
    DWORD access, share;
    LPSECURITY_ATTRIBUTES security;
    DWORD disposition, flags;
    HANDLE templateFile;
};

struct FakeRecord {
    std::vector<std::string> calls;  // "print", "open", "size", "compressed", "finish"
    std::vector<std::wstring> formats;
    std::string output;
    FakeOpen open{};
    HANDLE sizeHandle = nullptr;
    const wchar_t* compressedPath = nullptr;
    std::vector<DWORD> highOnEntry;  // the high-half cell as each query found it
    std::vector<bool> highPassed;    // whether each query got a cell at all
};

extern FakeScript fakeScript;
extern FakeRecord fakeRecord;
extern const HANDLE kFakeHandle;

void ResetFake();

bool FinishStandardOutput();
int wmain(int argc, wchar_t* argv[], wchar_t* envp[]);

#endif
