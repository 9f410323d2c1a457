#include "access.h"

#include "layer.h"
#include "look.h"
#include "volume.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether the caller may read a file it has looked at: the kernel's
// permission check on the file, as `test -r` asks it (the mode bits, ACLs,
// capabilities and namespaces, a FUSE daemon's access check, the security
// modules' permission hooks). The file is not opened: an open is heard by
// the file's watchers, its lease holder and its FUSE daemon, and on a FIFO or a
// device it runs a driver. So what only an open judges is not seen (a FUSE
// daemon's own open, Landlock, fscrypt without its key, a fanotify
// listener). The kernel is asked in the first way that it answers, and the
// mode bits decide only where no way does; only that last way opens
// anything, files of /proc that say whether an id is the caller's.

namespace {

// The two capabilities by which the kernel lets a caller read a file that
// its mode bits refuse.
const uint64_t kOverridesMode = kDacOverride | kDacReadSearch;

// The capability sets of the process, or known false where the kernel will
// not say; a caller whose capabilities cannot be known is judged as one
// that holds none, which refuses rather than guesses.
struct CapabilitySets {
    bool known;
    uint64_t effective;
    uint64_t permitted;
};

CapabilitySets AskCapabilities()
{
    // _LINUX_CAPABILITY_VERSION_3 and this process; then two words of three
    // sets each, effective, permitted, inheritable: the kernel's
    // __user_cap_*_struct.
    uint32_t header[2] = {0x20080522, 0};
    uint32_t sets[2][3] = {};
    CapabilitySets asked = {};
    if (syscall(SYS_capget, header, sets) == 0) {
        asked.known = true;
        asked.effective = (uint64_t{sets[1][0]} << 32) | sets[0][0];
        asked.permitted = (uint64_t{sets[1][1]} << 32) | sets[0][1];
    }
    return asked;
}

// What a way of asking the kernel gives where the kernel did not answer:
// the next way is taken. Every other answer is 0 or an errno.
const int kNoAnswer = -1;

// A mode with a bit that no permission has, which the kernel refuses with
// EINVAL before it looks anything up (do_faccessat).
const int kNoSuchMode = 8;

// Whether faccessat2 reaches the kernel's own check, asked after it failed:
// by two answers that no single error can imitate, since a refusal of the
// call, by a sandbox's filter or a kernel before 5.8, answers one error
// whatever it is given. The kernel answers a descriptor that is none with
// EBADF, and a mode that is none with EINVAL, each before any file system
// is asked. The descriptor that is none is the highest number rather than
// -1, which a filter that judges by the descriptor may pass while it
// refuses every other. A file's own failure may be any error, EBADF
// included: a FUSE daemon's access check answers what it likes.
bool KernelAnswersFaccessat2()
{
    const int flags = AT_EMPTY_PATH | AT_EACCESS;
    return syscall(SYS_faccessat2, INT_MAX, "", R_OK, flags) != 0 && errno == EBADF &&
           syscall(SYS_faccessat2, INT_MAX, "", kNoSuchMode, flags) != 0 && errno == EINVAL;
}

// The kernel's verdict on the descriptor, by the effective ids and
// capabilities, as an open judges (Linux 5.8), or kNoAnswer. The call
// itself, since the C library's faccessat() brings a whole child process's
// worth of code for set-id callers on kernels without it. An emulator may
// pass the call to a host without it (qemu-user 7.2 makes it with the host
// C library's faccessat(), which there answers EINVAL for AT_EMPTY_PATH):
// that is no answer either.
int RefusalByFaccessat2(int descriptor)
{
    if (syscall(SYS_faccessat2, descriptor, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return 0;
    }
    const int error = errno;
    return KernelAnswersFaccessat2() ? error : kNoAnswer;
}

// Whether access() judges this caller as its open would be judged.
// access() takes the real ids, and in place of the effective capabilities
// none, for a real user other than root, or the permitted ones, for root:
// the same only for a process started with its real ids as its effective
// ones, and whose effective set holds of the two that override the mode
// bits just what access() would put there. Not so for a set-id start, an
// ambient capability, or one permitted and not effective (a file
// capability under SECBIT_NOROOT). The ids are those of the start, which
// the aux vector has, as the tool changes none.
bool AccessJudgesAsOpen(const CapabilitySets& capabilities)
{
    if (getauxval(AT_UID) != getauxval(AT_EUID) || getauxval(AT_GID) != getauxval(AT_EGID) ||
        !capabilities.known) {
        return false;
    }
    const uint64_t judged = getauxval(AT_UID) == 0 ? capabilities.permitted : 0;
    return (judged & kOverridesMode) == (capabilities.effective & kOverridesMode);
}

// Whether access() reaches the kernel's own check, asked after it failed,
// as faccessat2's is: the kernel answers the empty name with ENOENT, and a
// mode that is none with EINVAL, each before any file system is asked.
bool KernelAnswersAccess()
{
    return access("", R_OK) != 0 && errno == ENOENT && access("", kNoSuchMode) != 0 &&
           errno == EINVAL;
}

// The kernel's verdict through /proc, for a kernel before 5.8 or a sandbox
// that refuses faccessat2: access() on the descriptor's name there, once the
// name is seen to reach the file looked at, since a /proc that is absent,
// hidden or not the kernel's answers about something else or not at all.
// kNoAnswer where /proc or access() cannot tell.
int RefusalByAccessThroughProc(const LookedFile& file)
{
    char name[32];
    DescriptorName(file.descriptor, name);
    struct stat named = {};
    if (stat(name, &named) != 0 || !SameFile(named, file.status)) {
        return kNoAnswer;
    }
    if (access(name, R_OK) == 0) {
        return 0;
    }
    const int error = errno;
    return KernelAnswersAccess() ? error : kNoAnswer;
}

// A file of /proc, opened to be read, or -1 where it cannot be or the file
// system there is not the kernel's procfs, which alone says anything true.
int OpenProcFile(const char* name)
{
    const int descriptor = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    VolumeAnswer volume = {};
    if (descriptor >= 0 && VolumeType(descriptor, &volume) != kProcMagic) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// What a short file of /proc says, all of it, in `text` of `size` bytes:
// its length, or 0 where it cannot be read or does not fit.
size_t ReadProcFile(const char* name, char* text, size_t size)
{
    const int descriptor = OpenProcFile(name);
    if (descriptor < 0) {
        return 0;
    }
    const ssize_t got = read(descriptor, text, size);
    close(descriptor);
    return got > 0 && static_cast<size_t>(got) < size ? static_cast<size_t>(got) : 0;
}

// The decimal number at `*at` of the `length` bytes of `text`, past any
// spaces before it, moving `*at` past it; false where there is none, or it
// passes 2^32 - 1, the largest id.
bool ReadNumber(const char* text, size_t length, size_t* at, unsigned long long* value)
{
    while (*at < length && text[*at] == ' ') {
        ++*at;
    }
    const size_t start = *at;
    *value = 0;
    while (*at < length && text[*at] >= '0' && text[*at] <= '9' && *value <= UINT32_MAX) {
        *value = *value * 10 + static_cast<unsigned>(text[(*at)++] - '0');
    }
    return *at != start && *value <= UINT32_MAX;
}

// Whether /proc's `map` of this process's user namespace maps every id, as
// the initial namespace's does: one line, 0 0 4294967295.
bool MapsEveryId(const char* map)
{
    char text[64];
    const size_t got = ReadProcFile(map, text, sizeof text);
    const unsigned long long expected[] = {0, 0, UINT32_MAX};
    size_t at = 0;
    for (const unsigned long long number : expected) {
        unsigned long long value = 0;
        if (!ReadNumber(text, got, &at, &value) || value != number) {
            return false;
        }
    }
    return at + 1 == got && at < sizeof text && text[at] == '\n';
}

// The number of the mount that the look is on, as statx gave it, or else
// as /proc/self/fdinfo gives it (Linux 3.15), or false. A set-id start
// cannot read its own fdinfo before 5.14, where statx has it (5.8 on).
bool MountNumber(const LookedFile& file, uint64_t* number)
{
    if (file.mount != 0) {
        *number = file.mount;
        return true;
    }
    char name[32];
    DescriptorName(file.descriptor, name, "/proc/self/fdinfo/");
    const int info = OpenProcFile(name);
    if (info < 0) {
        return false;
    }
    char text[256];
    const ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0) {
        return false;
    }
    text[got] = 0;
    const char* at = strstr(text, "\nmnt_id:");
    if (at == nullptr) {
        return false;
    }
    at += sizeof "\nmnt_id:" - 1;
    while (*at == '\t' || *at == ' ') {
        ++at;
    }
    *number = 0;
    const char* start = at;
    while (*at >= '0' && *at <= '9' && *number < UINT64_MAX / 10) {
        *number = *number * 10 + static_cast<unsigned>(*at++ - '0');
    }
    return at != start && *at == '\n';
}

// Whether the mount that the look is on may be idmapped (Linux 5.12), which
// shows an id it leaves unmapped as the overflow id whatever the caller's
// namespace maps: true unless /proc/self/mountinfo's line for the mount is
// there and has no "idmapped" among its options, the sixth field. Read in
// pieces, since the table has a line for every mount of the namespace,
// which a container may have thousands of.
bool MayBeIdmapped(const LookedFile& file)
{
    uint64_t mount = 0;
    const int descriptor = MountNumber(file, &mount) ? OpenProcFile("/proc/self/mountinfo") : -1;
    if (descriptor < 0) {
        return true;
    }
    static const char kWord[] = "idmapped";
    const size_t kWordLength = sizeof kWord - 1;
    int field = 0;
    uint64_t number = 0;
    bool ours = false;
    bool found = false;
    bool idmapped = false;
    size_t matched = 0;  // of kWord in the option so far; more where it differs
    char piece[512];
    ssize_t got = 0;
    while (!found && (got = read(descriptor, piece, sizeof piece)) > 0) {
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = piece[i];
            if (c == '\n' || c == ' ' || (c == ',' && field == 5)) {
                idmapped = idmapped || (ours && field == 5 && matched == kWordLength);
                matched = 0;
                ours = ours || (field == 0 && number == mount);
                found = ours && c == '\n';
                field = c == '\n' ? 0 : field + (c == ' ');
                number = c == '\n' ? 0 : number;
                ours = ours && c != '\n';
            } else if (field == 0 && c >= '0' && c <= '9' && number < UINT64_MAX / 10) {
                number = number * 10 + static_cast<unsigned>(c - '0');
            } else if (field == 5) {
                matched =
                    matched < kWordLength && kWord[matched] == c ? matched + 1 : kWordLength + 1;
            }
        }
    }
    close(descriptor);
    return !found || idmapped;
}

// Whether the file's owner and its group are the ids that they show as. An
// id that neither the caller's user namespace nor an idmapped mount maps
// shows as the overflow id, and so may a mapped one: so an owner or a group
// shown as it is sure only where /proc shows the namespace to map every id,
// as the initial one does, and the mount to be no idmapped one. The kernel
// takes an unmapped id for no caller's and lets no capability override the
// mode bits for its file.
void ShownIdsSure(const LookedFile& file, bool* ownerSure, bool* groupSure)
{
    *ownerSure = file.status.st_uid != OverflowId("/proc/sys/kernel/overflowuid");
    *groupSure = file.status.st_gid != OverflowId("/proc/sys/kernel/overflowgid");
    if ((!*ownerSure || !*groupSure) && !MayBeIdmapped(file)) {
        *ownerSure = *ownerSure || MapsEveryId("/proc/self/uid_map");
        *groupSure = *groupSure || MapsEveryId("/proc/self/gid_map");
    }
}

// The last way to judge: the mode bits of the status, by the effective ids,
// as the kernel judges them where no ACL or security module has a say. A
// capability that overrides them decides first, so that the groups are
// listed only where it does not: that costs a few calls, and pages only
// for a caller in more than 32 groups.
int ModeRefusal(const LookedFile& file, const CapabilitySets& capabilities)
{
    bool ownerSure = false;
    bool groupSure = false;
    ShownIdsSure(file, &ownerSure, &groupSure);
    if ((capabilities.effective & kOverridesMode) != 0 && ownerSure && groupSure) {
        return 0;
    }
    gid_t few[32];
    gid_t* groups = few;
    const int count = getgroups(0, nullptr);
    size_t listed = 0;
    if (count > 32) {
        groups = static_cast<gid_t*>(MapPages(static_cast<size_t>(count) * sizeof(gid_t)));
        if (groups == nullptr) {
            return ENOMEM;
        }
    }
    if (count > 0) {
        const int got = getgroups(count, groups);
        listed = got > 0 ? static_cast<size_t>(got) : 0;
    }
    const bool readable =
        ModeLetsRead(file.status, geteuid(), getegid(), groups, listed, ownerSure, groupSure);
    if (groups != few) {
        UnmapPages(groups, static_cast<size_t>(count) * sizeof(gid_t));
    }
    return readable ? 0 : EACCES;
}

// A file system may refuse to open for reading a file that has no read bit
// in any class, whoever asks, root included, after the permission check has
// passed (volume.h says which).
bool RefusedForNoReadBit(LookedFile* file)
{
    const mode_t mode = file->status.st_mode;
    return S_ISREG(mode) && (mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0 &&
           RefusesReadWithoutReadBit(LookedVolumeType(file));
}

}  // namespace

int ReadRefusal(LookedFile* file)
{
    int refusal = RefusalByFaccessat2(file->descriptor);
    if (refusal == kNoAnswer) {
        const CapabilitySets capabilities = AskCapabilities();
        if (AccessJudgesAsOpen(capabilities)) {
            refusal = RefusalByAccessThroughProc(*file);
        }
        if (refusal == kNoAnswer) {
            refusal = ModeRefusal(*file, capabilities);
        }
    }
    if (refusal == 0 && RefusedForNoReadBit(file)) {
        refusal = EACCES;
    }
    return refusal;
}

bool HoldsCapability(uint64_t wanted)
{
    return (AskCapabilities().effective & wanted) != 0;
}

unsigned OverflowId(const char* file)
{
    char text[16];
    const size_t got = ReadProcFile(file, text, sizeof text);
    size_t at = 0;
    unsigned long long value = 0;
    if (!ReadNumber(text, got, &at, &value) || at + 1 != got || at >= sizeof text ||
        text[at] != '\n') {
        return 65534;
    }
    return static_cast<unsigned>(value);
}

bool ModeLetsRead(const struct stat& status, uid_t user, gid_t group, const gid_t* groups,
                  size_t count, bool ownerSure, bool groupSure)
{
    // Where the caller may be of a class or not, both answers must let it
    // read: the one class's bits, and those of the classes after it.
    bool reads = true;
    if (status.st_uid == user) {
        reads = (status.st_mode & S_IRUSR) != 0;
        if (ownerSure) {
            return reads;
        }
    }
    bool member = status.st_gid == group;
    for (size_t i = 0; i < count && !member; ++i) {
        member = groups[i] == status.st_gid;
    }
    if (member) {
        reads = reads && (status.st_mode & S_IRGRP) != 0;
        if (groupSure) {
            return reads;
        }
    }
    return reads && (status.st_mode & S_IROTH) != 0;
}
