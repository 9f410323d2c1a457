#ifndef QUINDAREL_POSIX_PLATFORM_H
#define QUINDAREL_POSIX_PLATFORM_H

// The platform as the tool's sources see it on POSIX systems: the layer's
// Windows calls by their plain names. A translation unit that includes this
// has no room for <wchar.h>, whose wprintf is another function.

#include "winapi.h"

using winapi::CreateFileW;
using winapi::GetCompressedFileSizeW;
using winapi::GetFileSize;
using winapi::GetLastError;
using winapi::SetLastError;
using winapi::wprintf;

// The layer prints UTF-8, which carries every character: a name is printed
// as it was given.
inline const wchar_t* PrintableName(const wchar_t* name)
{
    return name;
}

// Writes out what wprintf has kept back, and says whether standard output
// took everything the run printed.
bool FinishStandardOutput();

// The tool's entry; this layer's main calls it.
int wmain(int argc, wchar_t* argv[], wchar_t* envp[]);

#endif
