#ifndef QUINDAREL_PLATFORM_H
#define QUINDAREL_PLATFORM_H

// On Windows the tool talks to the platform itself: its file services and its
// run-time's wide print. The build chooses this header, or the POSIX
// layer's, by include path.

#include <windows.h>
#include <stdio.h>

// The run-time start-up calls the entry by its C name.
extern "C" int wmain(int argc, wchar_t* argv[], wchar_t* envp[]);

#endif
