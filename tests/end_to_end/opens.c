/* The kernel's own verdict on a read, which the tests hold the tool's
 * judgement to: opens each path as a program that reads it would, for
 * reading, without waiting (O_NONBLOCK: for a FIFO's writer or a lease's
 * break), and prints one line for each: 0 when the open succeeded, or the
 * error it met. Run as the caller under test, with the same ids and
 * capabilities, or as a set-id or file-capability copy of its own.
 *
 *     opens [--ids] PATH...
 *
 * With --ids, the caller's effective user, effective group and further
 * groups come first, on a line of their own, and each path's line goes on
 * with its owner, group and mode: all as the caller's user namespace and
 * the path's mount show them, which is what the tool sees. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    int first = 1;
    const int ids = argc > 1 && strcmp(argv[1], "--ids") == 0;
    if (ids) {
        static gid_t groups[65536];
        const int count = getgroups(65536, groups);
        printf("%u %u", (unsigned)geteuid(), (unsigned)getegid());
        for (int i = 0; i < count; ++i) {
            printf(" %u", (unsigned)groups[i]);
        }
        printf("\n");
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const int descriptor = open(argv[i], O_RDONLY | O_NONBLOCK | O_NOCTTY);
        printf("%d", descriptor >= 0 ? 0 : errno);
        if (descriptor >= 0) {
            close(descriptor);
        }
        struct stat status;
        if (ids) {
            if (stat(argv[i], &status) != 0) {
                memset(&status, 0, sizeof status);
            }
            printf(" %u %u %o", (unsigned)status.st_uid, (unsigned)status.st_gid,
                   (unsigned)status.st_mode & 07777);
        }
        printf("\n");
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
