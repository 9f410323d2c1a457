#ifndef QUINDAREL_WINAPI_H
#define QUINDAREL_WINAPI_H

// The few Windows calls the tool makes, as this POSIX layer supplies them,
// with their Windows names and contracts. They live in a namespace of their
// own, so that none of them meets the C library's function of the same name
// (wprintf) at compile or link time; the layer and its tests name them
// qualified, and platform.h brings them into the tool's sources unqualified.

#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef void* HANDLE;
typedef const wchar_t* LPCWSTR;
typedef DWORD* LPDWORD;
typedef void* LPSECURITY_ATTRIBUTES;

const DWORD NO_ERROR = 0;
const DWORD GENERIC_READ = 0x80000000U;
const DWORD FILE_SHARE_READ = 0x1;
const DWORD FILE_SHARE_WRITE = 0x2;
const DWORD FILE_SHARE_DELETE = 0x4;
const DWORD OPEN_EXISTING = 3;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
const DWORD INVALID_FILE_SIZE = 0xFFFFFFFFU;

// All bits set, as on Windows; a macro because a pointer made from an integer
// is no constant expression.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

namespace winapi {

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
// The tool never closes its file, which the process exit releases; the
// layer's own tests do, to see a path that is no longer open answered anew.
BOOL CloseHandle(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
DWORD GetCompressedFileSizeW(LPCWSTR path, LPDWORD sizeHigh);
void SetLastError(DWORD error);
DWORD GetLastError();

// The Windows run-time's wide print: "%s" takes a wide string, "%u" an
// unsigned 32-bit and "%I64u" an unsigned 64-bit integer.
int wprintf(const wchar_t* format, ...);

}  // namespace winapi

#endif
