#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether the caller may read a file it has looked at: the kernel's
// permission check on the file, as `test -r` asks it (the mode bits, ACLs,
// capabilities and namespaces, a FUSE daemon's access check, the security
// modules' permission hooks). Nothing is opened: an open is heard by the
// file's watchers, its lease holder and its FUSE daemon, and on a FIFO or a
// device it runs a driver. So what only an open judges is not seen (a FUSE
// daemon's own open, Landlock, fscrypt without its key, a fanotify
// listener). The kernel is asked in the first way that it answers, and the
// mode bits decide only where no way does.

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

// The kernel's verdict on the descriptor, by the effective ids and
// capabilities, as an open judges (Linux 5.8); -1 when the kernel does not
// carry the call here. The call itself, since the C library's faccessat()
// carries a whole child process's worth of code for set-id callers on
// kernels without it.
//
// A failure may be the file's (a FUSE daemon may refuse with EPERM or
// EINVAL, as its open would) or the call's: a kernel before 5.8 (ENOSYS), a
// sandbox's filter, which may answer any error, or an emulator that carries
// the call to a host without it (qemu-user 7.2 makes it with the host C
// library's faccessat(), which there answers EINVAL for AT_EMPTY_PATH).
// The kernel never answers EBADF for a descriptor it gave, so that answer
// is the call's. A refusal of the call answers whatever it is given, while
// the kernel answers a descriptor that is none with EBADF before any file
// system is asked: so one call more, on a failure alone, tells the two
// apart. The descriptor that is none is the highest number rather than -1,
// which a filter that judges by the descriptor may pass while it refuses
// every other.
int RefusalByKernel(int descriptor)
{
    if (syscall(SYS_faccessat2, descriptor, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return 0;
    }
    const int error = errno;
    const bool carried =
        error != EBADF &&
        syscall(SYS_faccessat2, INT_MAX, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 &&
        errno == EBADF;
    return carried ? error : -1;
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

// The kernel's verdict through /proc, for a kernel before 5.8 or a sandbox
// that refuses faccessat2: access() on the descriptor's name there, once the
// name is seen to reach the file looked at, since a /proc that is absent,
// hidden or not the kernel's answers about something else or not at all.
// -1 when /proc cannot tell. A failure is told from a refusal of access()
// itself as faccessat2's is: the kernel's lookup answers an empty name with
// ENOENT.
int RefusalThroughProc(const LookedFile& file)
{
    char name[32];
    DescriptorName(file.descriptor, name);
    struct stat named = {};
    if (stat(name, &named) != 0 || !SameFile(named, file.status)) {
        return -1;
    }
    if (access(name, R_OK) == 0) {
        return 0;
    }
    const int error = errno;
    const bool carried = access("", R_OK) != 0 && errno == ENOENT;
    return carried ? error : -1;
}

// A file of /proc, opened to be read, or -1 where it cannot be or the file
// system there is not the kernel's procfs, which alone says anything true.
int ProcFile(const char* name)
{
    const int descriptor = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct statfs volume = {};
    if (descriptor >= 0 &&
        (fstatfs(descriptor, &volume) != 0 || static_cast<uint32_t>(volume.f_type) != kProcMagic)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Whether /proc's `map` of this process's user namespace maps every id, as
// the initial namespace's does: one line, 0 0 4294967295.
bool MapsEveryId(const char* map)
{
    const int descriptor = ProcFile(map);
    if (descriptor < 0) {
        return false;
    }
    char text[64];
    const ssize_t got = read(descriptor, text, sizeof text);
    close(descriptor);
    if (got <= 0 || static_cast<size_t>(got) == sizeof text) {
        return false;
    }
    const unsigned long long expected[] = {0, 0, 4294967295ULL};
    ssize_t at = 0;
    for (const unsigned long long number : expected) {
        while (at < got && text[at] == ' ') {
            ++at;
        }
        unsigned long long value = 0;
        const ssize_t start = at;
        while (at < got && text[at] >= '0' && text[at] <= '9' && value <= expected[2]) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        }
        if (at == start || value != number) {
            return false;
        }
    }
    return at + 1 == got && text[at] == '\n';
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
    const int info = ProcFile(name);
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
    const int descriptor = MountNumber(file, &mount) ? ProcFile("/proc/self/mountinfo") : -1;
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
// shows as the overflow id, 65534 (the kernel's default for
// /proc/sys/kernel/overflowuid), and so may a mapped one: so an owner or a
// group shown as it is sure only where /proc shows the namespace to map
// every id, as the initial one does, and the mount to be no idmapped one.
// The kernel takes an unmapped id for no caller's and lets no capability
// override the mode bits for its file.
void ShownIdsSure(const LookedFile& file, bool* ownerSure, bool* groupSure)
{
    const unsigned kOverflowId = 65534;
    *ownerSure = file.status.st_uid != kOverflowId;
    *groupSure = file.status.st_gid != kOverflowId;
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

// sysfs refuses to open for reading a file that has no read bit in any
// class, whoever asks, root included, after the permission check has
// passed: there is nothing to read it with. That check is kernfs's, made
// only for a root that asks for it, which sysfs's does and cgroup2's does
// not: a write-only cgroup2 file opens, and its read fails.
bool SysfsRefusesRead(LookedFile* file)
{
    const mode_t mode = file->status.st_mode;
    return S_ISREG(mode) && (mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0 &&
           VolumeType(file) == kSysfsMagic;
}

}  // namespace

int ReadRefusal(LookedFile* file)
{
    int refusal = RefusalByKernel(file->descriptor);
    if (refusal < 0) {
        const CapabilitySets capabilities = AskCapabilities();
        if (AccessJudgesAsOpen(capabilities)) {
            refusal = RefusalThroughProc(*file);
        }
        if (refusal < 0) {
            refusal = ModeRefusal(*file, capabilities);
        }
    }
    if (refusal == 0 && SysfsRefusesRead(file)) {
        refusal = EACCES;
    }
    return refusal;
}

bool HoldsCapability(uint64_t wanted)
{
    return (AskCapabilities().effective & wanted) != 0;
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
