/*
 * Takes the place of the C library's ioctl, fstatfs, openat and syscall, so that a test can script
 * what the kernel says of a file. The globals hold both the script and the record of what was
 * asked, and a call that matches nothing scripted goes on to the real kernel. The first three
 * functions pass such calls on through the syscall() defined here too, so an f2fs request made
 * with ioctl() still meets the f2fs answers there.
 */
#include "fake_kernel.h"
#include "kernel_items.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// Nothing here resets these: the searches, the opens and the asked counts pile up until a caller
// clears them.
FakeBtrfs fakeBtrfs;
std::vector<OpenCall> openCalls;
FakeVolume fakeVolume;
FakeStatus fakeStatus;
FakeProcFile fakeProcFile;
FakeF2fs fakeF2fs;

namespace {

// Answers one search into `buffer` of `size` bytes, after the key at `key`.
int Search(unsigned char* key, unsigned char* buffer, uint64_t size)
{
    struct btrfs_ioctl_search_key asked = {};
    memcpy(&asked, key, sizeof asked);
    // With ignoresStart, each search begins again at the first item, so a caller that goes on from
    // the last offset is handed the same items again.
    const uint64_t start = fakeBtrfs.ignoresStart ? 0 : asked.min_offset;
    uint32_t count = 0;
    uint64_t used = 0;
    for (const auto& item : fakeBtrfs.items) {
        if (item.first < start) {
            continue;
        }
        // An item goes in whole or ends the answer. With 32-byte headers and 53-byte items, a
        // buffer of 200 bytes takes two (170 bytes), as a third would need 255.
        if (count == asked.nr_items || used + kSearchHeaderBytes + item.second.size() > size) {
            break;
        }
        PutSearchHeader(buffer + used, fakeBtrfs.inode, item.first, BTRFS_EXTENT_DATA_KEY,
                        static_cast<uint32_t>(item.second.size()));
        memcpy(buffer + used + kSearchHeaderBytes, item.second.data(), item.second.size());
        used += kSearchHeaderBytes + item.second.size();
        ++count;
    }
    // The same field is the caller's limit on the way in and the count of items found on the way
    // out.
    asked.nr_items = count;
    memcpy(key, &asked, sizeof asked);
    return 0;
}

}  // namespace

// The item refers to its extent from the start and in full: `referenced` serves as both the length
// referred to and the extent's own length.
std::string FakeExtentItem(uint64_t address, uint64_t diskBytes, uint64_t referenced,
                           bool compressed)
{
    std::string item(kExtentItemBytes, '\0');
    const FileExtent extent = {BTRFS_FILE_EXTENT_REG,
                               static_cast<uint8_t>(compressed ? 3 : 0),
                               address,
                               diskBytes,
                               0,
                               referenced,
                               referenced};
    PutExtentItem(reinterpret_cast<unsigned char*>(&item[0]), extent);
    return item;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd != fakeBtrfs.descriptor || _IOC_TYPE(request) != BTRFS_IOCTL_MAGIC) {
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    }
    // Only the kernel's own numbers for the two searches are searches.
    auto* key = static_cast<unsigned char*>(argument);
    const bool second = request == BTRFS_IOC_TREE_SEARCH_V2;
    uint64_t size = BTRFS_SEARCH_ARGS_BUFSIZE;
    if (second) {
        // The second search takes its buffer's size from the caller; the first has a fixed one.
        memcpy(&size, key + offsetof(struct btrfs_ioctl_search_args_v2, buf_size), sizeof size);
    } else if (request != BTRFS_IOC_TREE_SEARCH) {
        errno = ENOTTY;
        return -1;
    }
    // Recorded before any refusal, so that failed attempts show too.
    fakeBtrfs.searches.emplace_back(second ? 2 : 1, size);
    // searchError fails both searches and wins over lacksSecondSearch, which refuses the second
    // alone and leaves the first to fall back on.
    if (fakeBtrfs.searchError != 0 || (second && fakeBtrfs.lacksSecondSearch)) {
        errno = fakeBtrfs.searchError != 0 ? fakeBtrfs.searchError : ENOTTY;
        return -1;
    }
    // Both argument structures begin with the key, so one pointer serves for either; only the
    // buffer's place differs.
    return Search(key,
                  key + (second ? offsetof(struct btrfs_ioctl_search_args_v2, buf)
                                : offsetof(struct btrfs_ioctl_search_args, buf)),
                  size);
}

int fstatfs(int fd, struct statfs* volume) noexcept
{
    struct stat status = {};
    // An inode of 0 turns this off. It is tried before the btrfs descriptor, so a file that
    // matches both gets fakeVolume's type.
    if (fakeVolume.inode != 0 && fstat(fd, &status) == 0 &&
        static_cast<uint64_t>(status.st_ino) == fakeVolume.inode) {
        ++fakeVolume.asked;
        memset(volume, 0, sizeof *volume);
        volume->f_type = static_cast<decltype(volume->f_type)>(fakeVolume.type);
        return 0;
    }
    if (fd != fakeBtrfs.descriptor) {
        return static_cast<int>(syscall(SYS_fstatfs, fd, volume));
    }
    memset(volume, 0, sizeof *volume);
    volume->f_type = BTRFS_SUPER_MAGIC;
    return 0;
}

// The header may name this openat64: the definition takes that name too.
extern "C" int openat(int fd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    // O_TMPFILE shares a bit with O_DIRECTORY, so all its bits must match; otherwise a plain
    // directory open would read a mode that was never passed.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // Keeps the path as the caller gave it, before any replacement below. An openat made by number
    // through syscall() is not recorded.
    openCalls.push_back({path, flags});
    if (!fakeProcFile.path.empty() && fakeProcFile.path == path) {
        path = fakeProcFile.replacement.c_str();
    }
    if (!fakeF2fs.locks.empty() && strcmp(path, "/proc/locks") == 0) {
        path = fakeF2fs.locks.c_str();
    }
    // Only a reopening for real use is failed or redirected; an O_PATH open of the same name goes
    // through.
    if ((flags & O_PATH) == 0 && strncmp(path, "/proc/self/fd/", 14) == 0) {
        if (fakeF2fs.openError != 0) {
            errno = fakeF2fs.openError;
            return -1;
        }
        if (!fakeF2fs.reopened.empty()) {
            path = fakeF2fs.reopened.c_str();
        }
    }
    return static_cast<int>(syscall(SYS_openat, fd, path, flags, mode));
}

namespace {

// How many arguments each system call that the layer and its tests make by
// number takes: no more are read than the caller passed. Another is a
// call this stand-in does not know, and ends the test.
int ArgumentCount(long number)
{
    switch (number) {
    case SYS_capget:
    case SYS_fstatfs:
    case SYS_pidfd_open:
        return 2;
    case SYS_ioctl:
    case SYS_write:
        return 3;
    case SYS_faccessat2:
    case SYS_openat:
        return 4;
    case SYS_statx:
        return 5;
    default:
        fprintf(stderr, "fake_kernel: system call %ld by number, which it does not know\n", number);
        abort();
    }
}

// f2fs's request for the blocks that compression saved a file.
const unsigned long kGetCompressBlocks = _IOR(0xf5, 17, uint64_t);

// Whether `fd` names the file fakeF2fs answers for.
bool NamesFakeF2fs(int fd)
{
    struct stat status = {};
    return fakeF2fs.inode != 0 && fstat(fd, &status) == 0 &&
           static_cast<uint64_t>(status.st_ino) == fakeF2fs.inode;
}

// Answers that request on `fd` as f2fs does.
long F2fsSaved(int fd, uint64_t* saved)
{
    ++fakeF2fs.asked;
    const int flags = fcntl(fd, F_GETFL);
    // An O_PATH descriptor gets EBADF whatever error is scripted, so the caller has to reopen the
    // file before it can ask.
    if (flags < 0 || (flags & O_PATH) != 0 || fakeF2fs.error != 0) {
        errno = flags < 0 || (flags & O_PATH) != 0 ? EBADF : fakeF2fs.error;
        return -1;
    }
    *saved = fakeF2fs.saved;
    return 0;
}

}  // namespace

// Every system call the layer makes by number passes here, and goes on to
// the C library's syscall(), which the linker takes after this one; a
// statx of the file that fakeStatus names has its answer changed.
extern "C" long syscall(long number, ...) noexcept
{
    va_list args;
    va_start(args, number);
    long words[6] = {};
    for (int i = 0; i < ArgumentCount(number); ++i) {
        words[i] = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_ioctl && static_cast<unsigned long>(words[1]) == kGetCompressBlocks &&
        NamesFakeF2fs(static_cast<int>(words[0]))) {
        return F2fsSaved(static_cast<int>(words[0]), reinterpret_cast<uint64_t*>(words[2]));
    }
    // Matched on the descriptor alone, not the path: a call relative to a directory is refused
    // only if that directory is the fake file.
    if (number == SYS_faccessat2 && fakeF2fs.accessError != 0 &&
        NamesFakeF2fs(static_cast<int>(words[0]))) {
        errno = fakeF2fs.accessError;
        return -1;
    }
    using Call = long (*)(long, ...);
    // Looked up once, past this definition; calling syscall() by name here would recurse without
    // end.
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
    const long result = real(number, words[0], words[1], words[2], words[3], words[4], words[5]);
    if (number == SYS_statx && result == 0 && fakeStatus.inode != 0) {
        struct statx* got = reinterpret_cast<struct statx*>(words[4]);
        if (got->stx_ino == fakeStatus.inode) {
            // The mask is replaced outright, while the attributes are added to the real ones: 0x10
            // with a scripted 0x4 gives 0x14.
            got->stx_attributes_mask = fakeStatus.attributesMask;
            got->stx_attributes |= fakeStatus.attributes;
            // Linux gives major number 0 to file systems without a block device of their own; the
            // minor number stays as it was.
            if (fakeStatus.anonymousDevice) {
                got->stx_dev_major = 0;
            }
        }
    }
    return result;
}
