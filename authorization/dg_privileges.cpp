#include "authorization/dg_privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t bit(int cap) { return uint64_t{1} << cap; }
constexpr uint64_t kKept = bit(CAP_DAC_OVERRIDE) | bit(CAP_SYS_PTRACE);

int cap_get(uint64_t* permitted, uint64_t* effective) {
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    memset(d, 0, sizeof d);
    if (syscall(SYS_capget, &h, d) != 0) return -1;
    *permitted = d[0].permitted | (uint64_t{d[1].permitted} << 32);
    *effective = d[0].effective | (uint64_t{d[1].effective} << 32);
    return 0;
}

int cap_set(uint64_t permitted, uint64_t effective) {
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    memset(d, 0, sizeof d);
    d[0].permitted = static_cast<uint32_t>(permitted);
    d[1].permitted = static_cast<uint32_t>(permitted >> 32);
    d[0].effective = static_cast<uint32_t>(effective);
    d[1].effective = static_cast<uint32_t>(effective >> 32);
    return static_cast<int>(syscall(SYS_capset, &h, d));
}

[[noreturn]] void give_up(const char* step) {
    fprintf(stderr, "diskgrant: unable to give up root's privileges (%s, errno %d).\n", step, errno);
    _exit(1);
}

}  // namespace

int dg_drop_privileges(void) {
    const int privileged = geteuid() == 0;
    if (privileged) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        // Nothing outside the kept set can come back, not even through exec.
        for (int cap = 0; cap < 64; cap++)
            if (!(kKept & bit(cap)) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
                give_up("bounding set");
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) give_up("ambient set");
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) give_up("keep capabilities");
        if (setresgid(gid, gid, gid) != 0) give_up("group IDs");
        if (setresuid(uid, uid, uid) != 0) give_up("user IDs");
        if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) give_up("keep capabilities");
        if (cap_set(kKept, bit(CAP_DAC_OVERRIDE)) != 0) give_up("capabilities");
        uid_t r, e, s;
        uint64_t permitted, effective;
        if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) give_up("user IDs");
        if (cap_get(&permitted, &effective) != 0 || permitted != kKept) give_up("capabilities");
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) give_up("no new privileges");
    // Changing the user IDs made the process dumpable again: it holds root's
    // descriptors, so no one may trace it or read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return privileged;
}

int dg_use_ptrace(int on) {
    uint64_t permitted, effective;
    if (cap_get(&permitted, &effective) != 0) return -1;
    const uint64_t want = on ? (effective | bit(CAP_SYS_PTRACE)) & permitted : effective & ~bit(CAP_SYS_PTRACE);
    return cap_set(permitted, want);
}
