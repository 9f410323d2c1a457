#ifndef QUINDAREL_POSIX_LAYER_H
#define QUINDAREL_POSIX_LAYER_H

// What the parts of the POSIX layer share among themselves.
//
// Text crosses between the byte strings of POSIX and the wide strings of the
// tool without loss: valid UTF-8 becomes its characters, and every byte that
// is not part of valid UTF-8 is carried as one of U+DC80..U+DCFF, which valid
// UTF-8 never yields, and turns back into that byte on the way out. So the
// file opened and the name printed are the very bytes the caller passed.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Writes the wide form of the NUL-terminated `bytes` to `wide`, which has room
// for strlen(bytes) + 1 characters, and returns its length without the NUL.
size_t DecodeBytes(const char* bytes, wchar_t* wide);

// The longest encoding of one wide character.
const size_t kMaxEncodedChar = 4;

// Writes the bytes of one wide character to `out` and returns their count. A
// value that is neither a Unicode scalar value nor a carried byte comes out as
// U+FFFD.
size_t EncodeChar(wchar_t character, char* out);

// Encodes the NUL-terminated `wide` into `out` with its NUL; false when that
// takes more than `capacity` bytes.
bool EncodeString(const wchar_t* wide, char* out, size_t capacity);

// Whether the NUL-terminated `wide` encodes to the NUL-terminated `bytes`,
// compared as it is encoded, without a copy.
bool EncodesTo(const wchar_t* wide, const char* bytes);

// The command line's own bytes of an argument that `wide` is the decoded
// form of, or null when it is none of those the tool reads: a path that
// came from the command line is opened as it came, without a copy.
const char* ArgumentBytes(const wchar_t* wide);

// Receives formatted output as encoded bytes, piece by piece.
typedef void (*ByteSink)(const char* bytes, size_t count);

// Pages of at least `bytes`, zeroed, mapped for the caller alone, or null
// when the system refuses them; what grows with the input lives there, so
// that a short run touches none, and a refusal is an answer like any other.
void* MapPages(size_t bytes);
void UnmapPages(void* pages, size_t bytes);

// Static memory for what grows with the input, handed out front to back in
// the order it is asked for: the command line's wide strings, then the
// report's buffer, which takes the rest. What a run uses of it is then one
// stretch from its start, so that a short run touches its first page or two
// and nothing else. TakeStatic gives `bytes` of it, or null when the rest is
// too small; TakeRestOfStatic gives all that is left, its size in `bytes`.
void* TakeStatic(size_t bytes);
void* TakeRestOfStatic(size_t* bytes);

// Memory that only a longer input or another file system touches goes after
// the C library's own state, which every run touches, in the order of
// `rank`: the musl build sorts .bss by name (cmake/musl.cmake), and "~" sorts
// after every name the library's sections have. Elsewhere it is plain .bss.
#define LATE_STATIC(rank) __attribute__((section(".bss.~" #rank)))

// A file the layer has looked at: the descriptor that names it, through
// which nothing is ever read, and its status, taken once at the look. What
// else a figure or the judgement needs of it is asked of the kernel at most
// once, and only where it is needed.
struct LookedFile {
    int descriptor;
    struct stat status;
    // Whether statx's attribute mask says the file system can compress a
    // file; true where statx could not say.
    bool mayCompress;
    // Whether statx marks the file compressed (STATX_ATTR_COMPRESSED);
    // false where statx could not say.
    bool compressed;
    // Whether the caller may read it, as ReadRefusal judged; false where
    // not yet judged.
    bool readable;
    // The number of its mount, as statx gives it (Linux 5.8); 0 where it
    // did not, as qemu-user, which passes the bit in the mask but not the
    // number.
    uint64_t mount;
    bool volumeAsked;
    uint32_t volumeType;  // as fstatfs names it, once asked; 0 when it will not say
};

// The file system's type, from one fstatfs() at most however often it is
// asked, or 0 when the kernel will not say.
uint32_t VolumeType(LookedFile* file);

// File systems by the kernel's numbers for them, compared in 32 bits: f_type
// is a signed 32-bit field on some machines.
const uint32_t kProcMagic = 0x9FA0;
const uint32_t kSysfsMagic = 0x62656572;
const uint32_t kMqueueMagic = 0x19800202;

// The name under /proc of the file that `descriptor` names, which reaches
// that very file, even renamed or deleted meanwhile, where /proc is the
// kernel's; or, in another `folder` of /proc/self, what it says of the
// descriptor.
void DescriptorName(int descriptor, char (&name)[32], const char* folder = "/proc/self/fd/");

// Whether two statuses describe one file: the same device and inode.
bool SameFile(const struct stat& one, const struct stat& other);

// 0 when the kernel's permission check lets the caller read the file, as
// `test -r` asks it, or the error it answers. Nothing is opened to tell, so
// what only an open judges is not seen.
int ReadRefusal(LookedFile* file);

// Capabilities by the kernel's numbers, as bits of one set.
const uint64_t kDacOverride = uint64_t{1} << 1;    // CAP_DAC_OVERRIDE
const uint64_t kDacReadSearch = uint64_t{1} << 2;  // CAP_DAC_READ_SEARCH
const uint64_t kSysAdmin = uint64_t{1} << 21;      // CAP_SYS_ADMIN

// Whether the process's effective set holds one of the capabilities in
// `wanted`; false where the kernel will not say.
bool HoldsCapability(uint64_t wanted);

// Whether the mode bits of `status` let a caller of effective user `user`
// and group `group`, also in the `count` groups of `groups`, read the file,
// as the kernel judges them where no ACL or security module has a say: the
// owner by the owner's bits alone, a member of the file's group by the
// group's, anyone else by the others'. `ownerSure` and `groupSure` say
// whether the file's owner and group are the ids they show as; where one
// may stand for another, the caller may be of that class or not, and reads
// only if either way it may. The last resort, where the kernel cannot be
// asked.
bool ModeLetsRead(const struct stat& status, uid_t user, gid_t group, const gid_t* groups,
                  size_t count, bool ownerSure, bool groupSure);

// The formatter behind wprintf. Returns the number of wide characters that
// the output holds.
int FormatWide(ByteSink sink, const wchar_t* format, va_list args);

#endif
