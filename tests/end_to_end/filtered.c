/* A sandbox's filter, for the tests: installs a seccomp filter that answers
 * faccessat2 in place of the kernel, then runs the command, which inherits
 * it, as its children do.
 *
 *     filtered ebadf|descriptor COMMAND [ARGUMENT...]
 *
 * ebadf answers every faccessat2 with EBADF; descriptor judges by the
 * first argument, as a filter may, and answers EPERM for every descriptor
 * but -1, which it lets through to the kernel. A caller that may (root)
 * installs it without no_new_privs, so that a set-id command still starts
 * as one. */

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ANSWER(error) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

int main(int argc, char* argv[])
{
    if (argc < 3 || (strcmp(argv[1], "ebadf") != 0 && strcmp(argv[1], "descriptor") != 0)) {
        fprintf(stderr, "usage: filtered ebadf|descriptor COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const int by_descriptor = strcmp(argv[1], "descriptor") == 0;
    /* Only the low half of the descriptor: the kernel takes it as an int. */
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 1, 0),
        ALLOW,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFF, 0, 1),
        ALLOW,
        ANSWER(EPERM),
    };
    struct sock_filter every[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
        ANSWER(EBADF),
        ALLOW,
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (!by_descriptor) {
        filter.len = sizeof every / sizeof every[0];
        filter.filter = every;
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
            perror("filtered: seccomp");
            return 1;
        }
    }
    execvp(argv[2], argv + 2);
    perror("filtered: execvp");
    return 127;
}
