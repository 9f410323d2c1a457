#include "layer.h"
#include "platform.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace {

// A whole report leaves in one write() at the end: a short one then goes
// into a pipe whole, even with other copies of the tool writing to it. The
// report is kept in what the command line left of the static memory, which
// most reports fit, a path of PATH_MAX and a long program name among them; a
// longer one moves to pages of its own, twice as large each time, so that
// what it takes grows with the report. Where the system refuses them, what
// is kept goes out and the rest follows in pieces: the report is still whole,
// in more than one write(). Once a write has failed, nothing more goes out:
// what followed would reach the reader without what went before it.
char* buffer = nullptr;
size_t capacity = 0;
size_t buffered = 0;
bool inStatic = false;
bool lost = false;

// Waits until standard output, left non-blocking by whoever shares it, can
// take more; false when it never will.
bool AwaitRoom()
{
    pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
        const int ready = poll(&output, 1, -1);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

void WriteAll(const char* bytes, size_t count)
{
    while (count != 0 && !lost) {
        const ssize_t done = write(STDOUT_FILENO, bytes, count);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && AwaitRoom()) {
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

// Makes room for `count` more bytes; false when the system refuses it.
bool Grow(size_t count)
{
    if (buffer == nullptr) {
        size_t rest = 0;
        buffer = static_cast<char*>(TakeRestOfStatic(&rest));
        capacity = buffer == nullptr ? 0 : rest;
        inStatic = buffer != nullptr;
        if (capacity >= count) {
            return true;
        }
    }
    // Pages come whole, however little the static memory had left.
    size_t larger = capacity > 4096 ? capacity : 4096;
    while (larger - buffered < count) {
        if (larger > SIZE_MAX / 2) {
            return false;
        }
        larger *= 2;
    }
    char* pages = static_cast<char*>(MapPages(larger));
    if (pages == nullptr) {
        return false;
    }
    if (buffered != 0) {
        memcpy(pages, buffer, buffered);
    }
    if (buffer != nullptr && !inStatic) {
        UnmapPages(buffer, capacity);
    }
    buffer = pages;
    capacity = larger;
    inStatic = false;
    return true;
}

void Buffer(const char* bytes, size_t count)
{
    if (lost) {
        return;
    }
    if (count > capacity - buffered && !Grow(count)) {
        Flush();
        if (count > capacity) {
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
    va_list args{};
    va_start(args, format);
    const int written = FormatWide(Buffer, format, args);
    va_end(args);
    return written;
}
