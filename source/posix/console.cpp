#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

// One write at exit is all a normal run needs.
char buffer[4096];
size_t buffered = 0;

void WriteAll(const char* bytes, size_t count)
{
    while (count != 0) {
        const ssize_t done = write(STDOUT_FILENO, bytes, count);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Nowhere is left to say so: standard error is not ours to use,
            // and the status tells of the sizes.
            return;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
    }
}

void Buffer(const char* bytes, size_t count)
{
    if (count > sizeof buffer - buffered) {
        FlushStandardOutput();
        if (count > sizeof buffer) {
            WriteAll(bytes, count);
            return;
        }
    }
    memcpy(buffer + buffered, bytes, count);
    buffered += count;
}

}  // namespace

void FlushStandardOutput()
{
    WriteAll(buffer, buffered);
    buffered = 0;
}

int winapi::wprintf(const wchar_t* format, ...)  // NOLINT(cert-dcl50-cpp): as on Windows
{
    va_list args;
    va_start(args, format);
    const int written = FormatWide(Buffer, format, args);
    va_end(args);
    return written;
}
