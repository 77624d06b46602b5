// Who diskgrant works for: the process at the other end of its standard
// input, as the kernel names it. Nothing the caller sends changes this.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct dg_caller {
    int known;            // 0: no socket peer, or a peer that is not the user who started the tool
    pid_t pid;
    uid_t uid;
    gid_t gid;
    uint64_t start_time;  // field 22 of /proc/<pid>/stat, against reuse of the pid
};

// Reads SO_PEERCRED of fd (the request stream). The peer counts only when its
// user is the real user of this process.
void dg_caller_from_socket(int fd, dg_caller* out);
// The caller still runs as the same process with the same user.
int dg_caller_still_valid(const dg_caller* caller);
// The start time of a process; 0 when it cannot be read.
uint64_t dg_process_start_time(pid_t pid);
// The real user of a process, from /proc/<pid>/status; -1 when unknown.
long dg_process_uid(pid_t pid);
