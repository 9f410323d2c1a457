// Test helper for the Windows build: holds a file open with a chosen access
// and share mode, as another program would, while it starts the tool with a
// command line of its choosing, and exits with the tool's status.
//
//   holder ACCESS SHARE FILE TOOL COMMAND-LINE
//
// ACCESS is none, read or write; SHARE the share-mode bits in decimal; FILE
// the file to hold, or - for none; TOOL the program to start. The tool
// inherits standard output and error.

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

extern "C" int wmain(int argc, wchar_t* argv[], wchar_t* envp[])
{
    (void)envp;
    if (argc != 6) {
        fwprintf(stderr, L"usage: holder ACCESS SHARE FILE TOOL COMMAND-LINE\n");
        return 100;
    }
    const DWORD access = wcscmp(argv[1], L"read") == 0    ? GENERIC_READ
                         : wcscmp(argv[1], L"write") == 0 ? GENERIC_WRITE
                                                          : 0;
    const DWORD share = wcstoul(argv[2], nullptr, 10);
    if (wcscmp(argv[3], L"-") != 0) {
        HANDLE held = CreateFileW(argv[3], access, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            fwprintf(stderr, L"holder: cannot open %s: %lu\n", argv[3], GetLastError());
            return 100;
        }
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    wchar_t* commandLine = argv[5];  // CreateProcessW may write into it
    if (!CreateProcessW(argv[4], commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fwprintf(stderr, L"holder: cannot start %s: %lu\n", argv[4], GetLastError());
        return 100;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 100;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
