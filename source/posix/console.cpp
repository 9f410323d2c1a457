#include "layer.h"
#include "platform.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

// A whole report, however long its path and program name, leaves in one
// write() at the end: a short one then goes into a pipe whole, even with other
// copies of the tool writing to it. Pages that a short report never reaches
// are never touched, and cost nothing.
char buffer[kReportCapacity];
size_t buffered = 0;
bool lost = false;

void WriteAll(const char* bytes, size_t count)
{
    while (count != 0) {
        const ssize_t done = write(STDOUT_FILENO, bytes, count);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing would take nothing again.
        if (done <= 0) {
            lost = true;
            return;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
    }
}

void Flush()
{
    WriteAll(buffer, buffered);
    buffered = 0;
}

void Buffer(const char* bytes, size_t count)
{
    if (count > sizeof buffer - buffered) {
        Flush();
        if (count > sizeof buffer) {
            WriteAll(bytes, count);
            return;
        }
    }
    memcpy(buffer + buffered, bytes, count);
    buffered += count;
}

}  // namespace

bool FinishStandardOutput()
{
    Flush();
    return !lost;
}

int winapi::wprintf(const wchar_t* format, ...)  // NOLINT(cert-dcl50-cpp): as on Windows
{
    va_list args;
    va_start(args, format);
    const int written = FormatWide(Buffer, format, args);
    va_end(args);
    return written;
}
