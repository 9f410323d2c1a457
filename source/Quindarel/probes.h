#ifndef QUINDAREL_PROBES_H
#define QUINDAREL_PROBES_H

#include "platform.h"

// The three platform requests behind the report. Sizes leave here whole, as
// 64-bit byte counts; a size query that the platform says has failed leaves as
// false, so that it never reaches the report as a size.

HANDLE OpenForSizes(const wchar_t* path);
bool QueryLogicalSize(HANDLE file, unsigned long long* size);
bool QueryCompressedSize(const wchar_t* path, unsigned long long* size);

#endif
