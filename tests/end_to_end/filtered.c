/* A sandbox's filter, for the tests: installs a seccomp filter that answers
 * some system calls in place of the kernel, then runs the command, which
 * inherits it, as its children do.
 *
 *     filtered KIND COMMAND [ARGUMENT...]
 *
 * ebadf answers every faccessat2 with EBADF; descriptor judges by the
 * first argument, as a filter may, and answers EPERM for every descriptor
 * but -1, which it lets through to the kernel. access-enoent answers every
 * faccessat2 with EPERM and every access() (and faccessat, which is
 * access() where there is no call of its own) with ENOENT, as the kernel
 * answers for a name that is not there; access-enoent-statx answers statx
 * too, with ENOSYS, as a kernel before 4.11 does, so that the look gets no
 * mount number. Not EPERM: musl's fstat() on a 32-bit machine asks statx
 * first and takes another way only on ENOSYS. A caller that may
 * (root) installs it without no_new_privs, so that a set-id command still
 * starts as one. */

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
#define LOAD_NUMBER BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))
/* The call `number` answered with `error`; any other goes on. */
#define CALL_ANSWERED(number, error)                                                               \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (number), 0, 1), ANSWER(error)

#ifdef SYS_access
#define ACCESS_ANSWERED(error) CALL_ANSWERED(SYS_access, error)
#else
#define ACCESS_ANSWERED(error) CALL_ANSWERED(SYS_faccessat, error)
#endif

int main(int argc, char* argv[])
{
    /* Only the low half of the descriptor: the kernel takes it as an int. */
    struct sock_filter descriptor[] = {
        LOAD_NUMBER,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 1, 0),
        ALLOW,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFF, 0, 1),
        ALLOW,
        ANSWER(EPERM),
    };
    struct sock_filter ebadf[] = {LOAD_NUMBER, CALL_ANSWERED(SYS_faccessat2, EBADF), ALLOW};
    struct sock_filter access_enoent[] = {
        LOAD_NUMBER,
        CALL_ANSWERED(SYS_faccessat2, EPERM),
        ACCESS_ANSWERED(ENOENT),
        CALL_ANSWERED(SYS_faccessat, ENOENT),
        ALLOW,
    };
    struct sock_filter access_enoent_statx[] = {
        LOAD_NUMBER,
        CALL_ANSWERED(SYS_faccessat2, EPERM),
        ACCESS_ANSWERED(ENOENT),
        CALL_ANSWERED(SYS_faccessat, ENOENT),
        CALL_ANSWERED(SYS_statx, ENOSYS),
        ALLOW,
    };
    const struct {
        const char* name;
        struct sock_filter* program;
        unsigned short length;
    } kinds[] = {
        {"ebadf", ebadf, sizeof ebadf / sizeof ebadf[0]},
        {"descriptor", descriptor, sizeof descriptor / sizeof descriptor[0]},
        {"access-enoent", access_enoent, sizeof access_enoent / sizeof access_enoent[0]},
        {"access-enoent-statx", access_enoent_statx,
         sizeof access_enoent_statx / sizeof access_enoent_statx[0]},
    };
    struct sock_fprog filter = {0, NULL};
    for (size_t i = 0; argc >= 3 && i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (strcmp(argv[1], kinds[i].name) == 0) {
            filter.len = kinds[i].length;
            filter.filter = kinds[i].program;
        }
    }
    if (filter.filter == NULL) {
        fprintf(stderr, "usage: filtered ebadf|descriptor|access-enoent|access-enoent-statx "
                        "COMMAND [ARGUMENT...]\n");
        return 2;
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
