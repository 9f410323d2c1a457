#include "fake_kernel.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

FakeBtrfs fakeBtrfs;

namespace {

// The search key's fields as the kernel's ABI lays them out.
const size_t kKeyBytes = 104;
const size_t kMinOffsetAt = 24;
const size_t kItemCountAt = 64;
const size_t kHeaderBytes = 32;

// Answers one search into `buffer` of `size` bytes, after the key at `key`.
int Search(unsigned char* key, unsigned char* buffer, uint64_t size)
{
    uint64_t start = 0;
    uint32_t most = 0;
    memcpy(&start, key + kMinOffsetAt, sizeof start);
    memcpy(&most, key + kItemCountAt, sizeof most);
    if (fakeBtrfs.ignoresStart) {
        start = 0;
    }
    uint32_t count = 0;
    uint64_t used = 0;
    for (const auto& item : fakeBtrfs.items) {
        if (item.first < start) {
            continue;
        }
        if (count == most || used + kHeaderBytes + item.second.size() > size) {
            break;
        }
        const uint64_t words[3] = {1, fakeBtrfs.inode, item.first};
        const uint32_t small[2] = {108, static_cast<uint32_t>(item.second.size())};
        memcpy(buffer + used, words, sizeof words);
        memcpy(buffer + used + sizeof words, small, sizeof small);
        memcpy(buffer + used + kHeaderBytes, item.second.data(), item.second.size());
        used += kHeaderBytes + item.second.size();
        ++count;
    }
    memcpy(key + kItemCountAt, &count, sizeof count);
    return 0;
}

void PutLittle(std::string* bytes, size_t at, uint64_t value)
{
    for (size_t i = 0; i < 8; ++i) {
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
    }
}

}  // namespace

std::string FakeExtentItem(uint64_t address, uint64_t diskBytes, uint64_t referenced,
                           bool compressed)
{
    std::string item(53, '\0');
    PutLittle(&item, 8, referenced);
    item[16] = compressed ? 3 : 0;
    item[20] = 1;
    PutLittle(&item, 21, address);
    PutLittle(&item, 29, diskBytes);
    PutLittle(&item, 45, referenced);
    return item;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd != fakeBtrfs.descriptor || _IOC_TYPE(request) != 0x94 || _IOC_NR(request) != 17) {
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    }
    auto* key = static_cast<unsigned char*>(argument);
    const bool second = _IOC_SIZE(request) == kKeyBytes + 8;
    uint64_t size = 4096 - kKeyBytes;
    if (second) {
        memcpy(&size, key + kKeyBytes, sizeof size);
    } else if (_IOC_SIZE(request) != 4096) {
        errno = ENOTTY;
        return -1;
    }
    fakeBtrfs.searches.emplace_back(second ? 2 : 1, size);
    if (fakeBtrfs.searchError != 0 || (second && fakeBtrfs.lacksSecondSearch)) {
        errno = fakeBtrfs.searchError != 0 ? fakeBtrfs.searchError : ENOTTY;
        return -1;
    }
    return Search(key, key + kKeyBytes + (second ? 8 : 0), size);
}

int fstatfs(int fd, struct statfs* volume) noexcept
{
    if (fd != fakeBtrfs.descriptor) {
        return static_cast<int>(syscall(SYS_fstatfs, fd, volume));
    }
    memset(volume, 0, sizeof *volume);
    volume->f_type = 0x9123683E;
    return 0;
}
