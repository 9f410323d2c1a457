#ifndef QUINDAREL_WINDOWS_PLATFORM_H
#define QUINDAREL_WINDOWS_PLATFORM_H

// On Windows the tool talks to the platform itself: its file services and its
// run-time's wide print. The build chooses this header, or the POSIX
// layer's, by include path.

// <stdio.h> comes first, while __USE_MINGW_ANSI_STDIO=0 still stands: with
// MinGW, <windows.h> reaches libstdc++'s configuration, which turns it back
// on, and with it wprintf would be MinGW's C99 print, in which "%s" is a
// narrow string and "%I64u" unknown.
#include <stdio.h>
#include <windows.h>

// The copy of a name that the run-time's wide print can write whole, for
// printing only; it stands until the next call.
const wchar_t* PrintableName(const wchar_t* name);

// Flushes the run-time's standard output and says whether everything the run
// printed went out.
bool FinishStandardOutput();

// The run-time start-up calls the entry by its C name.
extern "C" int wmain(int argc, wchar_t* argv[], wchar_t* envp[]);

#endif
