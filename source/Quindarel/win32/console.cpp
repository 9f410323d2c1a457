// Standard output as the Windows run-time keeps it.

#include "platform.h"

bool FinishStandardOutput()
{
    // The flush writes what the stream still holds; the error flag also
    // remembers a wprintf that failed before it, with nothing left to flush.
    const bool flushed = fflush(stdout) == 0;
    return flushed && ferror(stdout) == 0;
}
