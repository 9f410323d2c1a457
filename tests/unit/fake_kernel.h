#ifndef QUINDAREL_FAKE_KERNEL_H
#define QUINDAREL_FAKE_KERNEL_H

// A stand-in for the kernel's side of the btrfs tree search, of f2fs's
// saving and of fstatfs, linked into the layer's tests before the C library:
// one descriptor, chosen by the test, is on a btrfs volume whose tree holds a
// file's extent items, and answers both searches as the kernel documents
// them; one file, chosen by its inode, is on a file system of the test's
// choosing, and one tells what f2fs's compression saved it. Every other
// descriptor goes to the real kernel. Every openat() goes to the real kernel
// too, but where a test asks otherwise, and is written down on the way, so
// that a test sees what the layer opened.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct FakeBtrfs {
    int descriptor = -1;
    uint64_t inode = 257;
    // The file's extent items, each its key offset and its bytes.
    std::vector<std::pair<uint64_t, std::string>> items;
    int searchError = 0;             // both searches fail with this
    bool lacksSecondSearch = false;  // the second search is ENOTTY
    bool ignoresStart = false;       // each search starts again at offset 0
    // What the layer asked: each search's kind (1 or 2) and buffer size.
    std::vector<std::pair<int, uint64_t>> searches;
};

extern FakeBtrfs fakeBtrfs;

// Each openat() since the test last cleared the list: its path and flags.
struct OpenCall {
    std::string path;
    int flags;
};
extern std::vector<OpenCall> openCalls;

// Another file system, of the type `type`, under the file of inode `inode`:
// fstatfs on any descriptor that names that file answers with it, and counts.
struct FakeVolume {
    uint64_t inode = 0;
    int64_t type = 0;
    int asked = 0;
};

extern FakeVolume fakeVolume;

// A file of /proc that the test puts in place of the kernel's: an openat()
// of `path` opens `replacement` instead.
struct FakeProcFile {
    std::string path;
    std::string replacement;
};

extern FakeProcFile fakeProcFile;

// statx's answer for the file of inode `inode`, changed as an older kernel
// or another file system gives it: its attribute mask `attributesMask`, the
// attributes `attributes` added to its own, and the device an anonymous
// one, as a btrfs subvolume's is, unless `anonymousDevice` is false.
struct FakeStatus {
    uint64_t inode = 0;
    uint64_t attributesMask = 0;
    uint64_t attributes = 0;
    bool anonymousDevice = true;
};

extern FakeStatus fakeStatus;

// f2fs's answer to the request for the blocks that compression saved the
// file of inode `inode`: `saved`, or the error `error`, on a descriptor
// opened for reading or writing, and EBADF, as the kernel answers, on one
// that only names it. Each time it is asked is counted. Where `accessError`
// is set, the kernel's read check of the file answers it. Where `openError`
// is set, an open of the file through /proc/self/fd fails with it; where
// `reopened` is set, such an open opens that path instead, as a /proc that
// is not the kernel's may. Where `locks` is set, an open of /proc/locks
// opens that path instead.
struct FakeF2fs {
    uint64_t inode = 0;
    uint64_t saved = 0;
    int error = 0;
    int accessError = 0;
    int openError = 0;
    std::string reopened;
    std::string locks;
    int asked = 0;
};

extern FakeF2fs fakeF2fs;

// A regular extent item of `referenced` bytes at `address`, compressed or not.
std::string FakeExtentItem(uint64_t address, uint64_t diskBytes, uint64_t referenced,
                           bool compressed);

#endif
