/* The kernel's two verdicts on a read, side by side: the permission check
 * that `test -r` makes (faccessat2 by the effective ids, Linux 5.8), and
 * the open for reading that a program which reads the file makes, without
 * waiting. They part where the open judges what the check never asks (a
 * FUSE daemon's OPEN, Landlock, fscrypt, ptrace rights, CAP_SYSLOG,
 * lockdown, a fanotify listener). Prints one line for each path: the check's answer,
 * the open's, each 0 or the error met, then the file's length and blocks
 * as stat gives them, seen from where the caller stands (its mount
 * namespace). Run as the caller under test, in its sandbox. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        struct stat status;
        if (stat(argv[i], &status) != 0) {
            perror(argv[i]);
            return 1;
        }
        const int check =
            syscall(SYS_faccessat2, AT_FDCWD, argv[i], R_OK, AT_EACCESS) == 0 ? 0 : errno;
        const int descriptor = open(argv[i], O_RDONLY | O_NONBLOCK | O_NOCTTY);
        printf("%d %d %lld %lld\n", check, descriptor >= 0 ? 0 : errno, (long long)status.st_size,
               (long long)status.st_blocks);
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
