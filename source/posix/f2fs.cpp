#include "f2fs.h"

#include "access.h"
#include "look.h"
#include "volume.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The one request of f2fs's ioctl interface used here is declared from the
// kernel's documented ABI, in the encoding of the machine built for.

namespace {

// The blocks that compression saved a file, as a 64-bit count of the file
// system's blocks (Linux 5.6). It needs a descriptor opened for reading or
// writing; one that only names the file gets EBADF.
const unsigned long kGetCompressBlocks = _IOR(0xf5, 17, uint64_t);

// The next word of the `length` bytes at `line` from `*at` on, in `word`
// and `size`; false at the line's end.
bool NextWord(const char* line, size_t length, size_t* at, const char** word, size_t* size)
{
    while (*at < length && line[*at] == ' ') {
        ++*at;
    }
    const size_t start = *at;
    while (*at < length && line[*at] != ' ') {
        ++*at;
    }
    *word = line + start;
    *size = *at - start;
    return *size != 0;
}

// Whether the `size` characters at `word` are `text`.
bool IsWord(const char* word, size_t size, const char* text)
{
    return size == strlen(text) && memcmp(word, text, size) == 0;
}

// The number that the `size` characters at `digits` spell in `base`, or
// false where they spell none.
bool Number(const char* digits, size_t size, unsigned base, unsigned long long* value)
{
    *value = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = digits[i];
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                      : base;
        if (digit >= base || *value > (~0ULL - digit) / base) {
            return false;
        }
        *value = *value * base + digit;
    }
    return size != 0;
}

// Whether a line of /proc/locks, `length` bytes at `line`, is a lease or a
// delegation on the file that `status` describes that an open for reading
// breaks: one that is not a read lease. The kernel writes such a line as
// "ID: LEASE|DELEG STATE READ|WRITE|UNLCK PID MAJOR:MINOR:INODE ...", the
// device's numbers in hexadecimal; a process waiting for a lease's break
// has a line of its own after it, "ID: -> LEASE ...", which the lease's
// own line answers for.
bool BrokenByARead(const char* line, size_t length, const struct stat& status)
{
    // The id, the kind, the state, the type, the holder and the place.
    const char* words[6] = {};
    size_t sizes[6] = {};
    size_t at = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (!NextWord(line, length, &at, &words[i], &sizes[i])) {
            return false;
        }
    }
    if (!(IsWord(words[1], sizes[1], "LEASE") || IsWord(words[1], sizes[1], "DELEG")) ||
        IsWord(words[3], sizes[3], "READ")) {
        return false;
    }
    const char* place = words[5];
    const size_t size = sizes[5];
    const char* minorAt = static_cast<const char*>(memchr(place, ':', size));
    const size_t majorSize = minorAt == nullptr ? size : static_cast<size_t>(minorAt - place);
    const char* inodeAt =
        minorAt == nullptr
            ? nullptr
            : static_cast<const char*>(memchr(minorAt + 1, ':', size - majorSize - 1));
    unsigned long long majorNumber = 0;
    unsigned long long minorNumber = 0;
    unsigned long long inodeNumber = 0;
    return inodeAt != nullptr && Number(place, majorSize, 16, &majorNumber) &&
           Number(minorAt + 1, static_cast<size_t>(inodeAt - minorAt - 1), 16, &minorNumber) &&
           Number(inodeAt + 1, size - static_cast<size_t>(inodeAt + 1 - place), 10, &inodeNumber) &&
           majorNumber == major(status.st_dev) && minorNumber == minor(status.st_dev) &&
           inodeNumber == static_cast<unsigned long long>(status.st_ino);
}

// Whether /proc/locks lists a lease or a delegation on the file that
// `status` describes that an open for reading would break: a write lease,
// as a file server holds one for an oplock or a delegation. Such an open,
// even one that does not wait, signals the holder to give it up, and then
// is refused while it does: asking would cost the holder its lease and tell
// nothing. A lease taken after this reading is broken all the same; where
// /proc/locks cannot be read, none is seen. Read in pieces, so that the
// list of a busy server costs no memory; a line longer than the room is no
// lock's.
__attribute__((noinline)) bool LeaseBrokenByARead(const struct stat& status)
{
    const int locks = openat(AT_FDCWD, "/proc/locks", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (locks < 0) {
        return false;
    }
    char buffer[1024];
    size_t held = 0;
    bool broken = false;
    while (!broken) {
        const ssize_t got = read(locks, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        held += static_cast<size_t>(got);
        size_t start = 0;
        for (size_t i = 0; i < held && !broken; ++i) {
            if (buffer[i] == '\n') {
                broken = BrokenByARead(buffer + start, i - start, status);
                start = i + 1;
            }
        }
        if (start == 0 && held == sizeof buffer) {
            start = held;
        }
        memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    close(locks);
    return broken;
}

// The blocks that compression saved the file that `file` names, in
// `saved`, asked through an open of that very file: through /proc, which
// reaches the inode the look holds, even renamed meanwhile, where a path
// could name another file by now, even a device whose driver an open would
// run. It is taken only once it is seen to be the file looked at, which a
// /proc that is not the kernel's need not give; without /proc, nothing is
// asked. Non-blocking, so that a write lease's break is not waited for.
bool SavedBlocks(const LookedFile& file, uint64_t* saved)
{
    const int opened = OpenLookedFile(file);
    if (opened < 0) {
        return false;
    }
    const bool told = syscall(SYS_ioctl, opened, kGetCompressBlocks, saved) == 0;
    close(opened);
    return told;
}

}  // namespace

bool StoredOnF2fs(LookedFile* file, unsigned long long* stored)
{
    const struct stat& status = file->status;
    if (!file->compressed || !S_ISREG(status.st_mode) || LookedVolumeType(file) != kF2fsMagic) {
        return false;
    }
    if (!file->readable) {
        if (ReadRefusal(file) != 0) {
            return false;
        }
        file->readable = true;
    }
    uint64_t saved = 0;
    if (LeaseBrokenByARead(status) || !SavedBlocks(*file, &saved)) {
        return false;
    }
    // The count is of the file system's blocks, which are the file's
    // st_blksize. Data not yet written back is not compressed yet, and
    // saves nothing: its blocks answer. A saving larger than the blocks
    // says nothing that fits.
    const unsigned long long block =
        status.st_blksize > 0 ? static_cast<unsigned long long>(status.st_blksize) : 4096;
    const unsigned long long allocated = *stored;
    if (saved > allocated / block) {
        return false;
    }
    *stored = allocated - saved * block;
    return true;
}
