/* A file system that answers as some FUSE daemons do, for the tests: its
 * own verdicts on a read (access and open both refuse with EPERM, EINVAL or
 * EBADF, whoever asks, or open alone refuses, with EACCES), and block
 * counts that no disk has (2^55, 2^55 + 1, and 2^63, which stat shows below
 * zero: taken as bytes, each wraps to less than the length). Read-only, one
 * folder, fixed files.
 *
 *     odd-fs -f -s -d -o allow_other MOUNTPOINT
 *
 * Mounted without default_permissions, so that the kernel asks the daemon
 * for every read check; run with -d, libfuse writes every request it
 * serves to standard error, before its reply, which is how a test sees
 * what a run asked. */

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

struct odd_file {
    const char* name;
    int refusal; /* what access and open answer, 0 to let a reader in */
    uint64_t blocks;
    off_t size;
    /* What open alone answers, after an access that let the reader in: a
     * daemon that judges at open what its access check never asks, as
     * sshfs's server does by its own user's rights. */
    int open_refusal;
    mode_t mode; /* 0 for 0644 */
};

static const struct odd_file files[] = {
    {"plain", 0, 1, 5},
    {"access-eperm", EPERM, 1, 5},
    {"access-einval", EINVAL, 1, 5},
    /* EBADF, which the kernel itself never answers for a descriptor it
     * gave: a probe that took it for a refusal of the call, and judged by
     * the mode bits, would describe this 0644 file, which no open reads. */
    {"access-ebadf", EBADF, 1, 5},
    {"blocks-2^55", 0, UINT64_C(1) << 55, 4096},
    {"blocks-2^55+1", 0, (UINT64_C(1) << 55) + 1, 4096},
    {"blocks-2^63", 0, UINT64_C(1) << 63, 4096},
    /* No blocks and a length: the one file whose figure asks which file
     * system it is on. */
    {"no-blocks", 0, 0, 4096},
    {"open-eacces", 0, 1, 5, EACCES},
    /* No read bit, and an access check that lets every reader in: the
     * kernel's permission check grants it, and the sysfs rule asks which
     * file system it is on. */
    {"write-only", 0, 1, 5, 0, 0200},
};

static const struct odd_file* find(const char* path)
{
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        if (path[0] == '/' && strcmp(path + 1, files[i].name) == 0) {
            return &files[i];
        }
    }
    return NULL;
}

static int odd_getattr(const char* path, struct stat* status, struct fuse_file_info* info)
{
    (void)info;
    memset(status, 0, sizeof *status);
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    const struct odd_file* file = find(path);
    if (file == NULL) {
        return -ENOENT;
    }
    status->st_mode = S_IFREG | (file->mode != 0 ? file->mode : 0644);
    status->st_nlink = 1;
    status->st_size = file->size;
    status->st_blocks = (blkcnt_t)file->blocks;
    return 0;
}

static int odd_access(const char* path, int mask)
{
    (void)mask;
    const struct odd_file* file = find(path);
    return file != NULL ? -file->refusal : 0;
}

static int odd_open(const char* path, struct fuse_file_info* info)
{
    (void)info;
    const struct odd_file* file = find(path);
    if (file == NULL) {
        return -ENOENT;
    }
    return file->refusal != 0 ? -file->refusal : -file->open_refusal;
}

static int odd_read(const char* path, char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* info)
{
    (void)info;
    const struct odd_file* file = find(path);
    if (file == NULL) {
        return -ENOENT;
    }
    if (offset >= file->size) {
        return 0;
    }
    const size_t left = (size_t)(file->size - offset);
    const size_t count = size < left ? size : left;
    memset(buffer, 'x', count);
    return (int)count;
}

static int odd_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* info, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)info;
    (void)flags;
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        fill(buffer, files[i].name, NULL, 0, 0);
    }
    return 0;
}

static int odd_statfs(const char* path, struct statvfs* volume)
{
    (void)path;
    memset(volume, 0, sizeof *volume);
    volume->f_bsize = 4096;
    volume->f_frsize = 4096;
    volume->f_namemax = 255;
    return 0;
}

static void* odd_init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    /* Every run asks afresh: nothing the kernel kept answers for it. */
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .getattr = odd_getattr,
    .access = odd_access,
    .open = odd_open,
    .read = odd_read,
    .readdir = odd_readdir,
    .statfs = odd_statfs,
    .init = odd_init,
};

int main(int argc, char* argv[])
{
    return fuse_main(argc, argv, &operations, NULL);
}
