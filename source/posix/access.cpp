#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether the caller may read a file it has looked at, as its own open for
// reading would be judged, without that open: an open is heard by the file's
// watchers, its lease holder and its FUSE daemon, and on a FIFO or a device
// it runs a driver. The kernel is asked in the first way that it answers,
// and the mode bits decide only where no way does.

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
// the call to a host without it (qemu-user, EINVAL). A refusal of the call
// answers whatever it is given, while the kernel answers a descriptor that
// is none with EBADF before any file system is asked: so one call more, on
// a failure alone, tells the two apart.
int RefusalByKernel(int descriptor)
{
    if (syscall(SYS_faccessat2, descriptor, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return 0;
    }
    const int error = errno;
    const bool carried =
        syscall(SYS_faccessat2, -1, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && errno == EBADF;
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

// Whether /proc's `map` of this process's user namespace maps every id, as
// the initial namespace's does: one line, 0 0 4294967295. A /proc that is
// not the kernel's says nothing.
bool MapsEveryId(const char* map)
{
    const int descriptor = openat(AT_FDCWD, map, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return false;
    }
    char text[64];
    struct statfs volume = {};
    const ssize_t got =
        fstatfs(descriptor, &volume) == 0 && static_cast<uint32_t>(volume.f_type) == kProcMagic
            ? read(descriptor, text, sizeof text)
            : -1;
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

// Whether the kernel lets a capability override the mode bits of the file
// that `status` describes: only where its owner and its group are both
// mapped in the caller's user namespace. One that is not shows as the
// overflow id, 65534; a mapped id may show as that too, so a file of that
// owner or group counts as mapped only where the namespace maps every id,
// as the initial one does, which only /proc tells. Where it cannot, such a
// file is refused to a caller that would need the capability.
bool CapabilityApplies(const struct stat& status)
{
    const unsigned kOverflowId = 65534;
    if (status.st_uid != kOverflowId && status.st_gid != kOverflowId) {
        return true;
    }
    return MapsEveryId("/proc/self/uid_map") && MapsEveryId("/proc/self/gid_map");
}

// The last way to judge: the mode bits of the status, by the effective ids,
// as the kernel judges them where no ACL or security module has a say.
// Costs a few calls, and pages only for a caller in more than 32 groups.
int ModeRefusal(const struct stat& status, const CapabilitySets& capabilities)
{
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
    const bool privileged =
        (capabilities.effective & kOverridesMode) != 0 && CapabilityApplies(status);
    const bool readable = ModeLetsRead(status, geteuid(), getegid(), groups, listed, privileged);
    if (groups != few) {
        UnmapPages(groups, static_cast<size_t>(count) * sizeof(gid_t));
    }
    return readable ? 0 : EACCES;
}

// sysfs and cgroup2, the kernel's kernfs, refuse to open for reading a file
// that has no read bit in any class, whoever asks, root included, after
// the permission check has passed: there is nothing to read it with.
bool KernfsRefusesRead(LookedFile* file)
{
    const mode_t mode = file->status.st_mode;
    if (!S_ISREG(mode) || (mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0) {
        return false;
    }
    const uint32_t type = VolumeType(file);
    return type == kSysfsMagic || type == kCgroup2Magic;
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
            refusal = ModeRefusal(file->status, capabilities);
        }
    }
    if (refusal == 0 && KernfsRefusesRead(file)) {
        refusal = EACCES;
    }
    return refusal;
}

bool HoldsCapability(uint64_t wanted)
{
    return (AskCapabilities().effective & wanted) != 0;
}

bool ModeLetsRead(const struct stat& status, uid_t user, gid_t group, const gid_t* groups,
                  size_t count, bool privileged)
{
    if (privileged) {
        return true;
    }
    mode_t bit = S_IROTH;
    if (status.st_uid == user) {
        bit = S_IRUSR;
    } else {
        bool member = status.st_gid == group;
        for (size_t i = 0; i < count && !member; ++i) {
            member = groups[i] == status.st_gid;
        }
        if (member) {
            bit = S_IRGRP;
        }
    }
    return (status.st_mode & bit) != 0;
}
