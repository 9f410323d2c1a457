/* The kernel's own verdict on a read, which the tests hold the tool's
 * judgement to: opens each path as a program that reads it would, for
 * reading, without waiting (O_NONBLOCK: for a FIFO's writer or a lease's
 * break), and prints one line for each: 0 when the open succeeded, or the
 * error it met. Run as the caller under test, with the same ids and
 * capabilities, or as a set-id or file-capability copy of its own. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const int descriptor = open(argv[i], O_RDONLY | O_NONBLOCK | O_NOCTTY);
        printf("%d\n", descriptor >= 0 ? 0 : errno);
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
