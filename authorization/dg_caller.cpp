#include "authorization/dg_caller.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint64_t dg_process_start_time(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name in parentheses may hold anything: count fields after
    // its last closing parenthesis (field 2).
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    p++;
    // Fields 3 onwards, one blank apart; the start time is field 22.
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p) return 0;
    }
    return strtoull(p, nullptr, 10);
}

long dg_process_uid(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    char line[256];
    long uid = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Uid:", 4) == 0) {
            uid = strtol(line + 4, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return uid;
}

void dg_caller_from_socket(int fd, dg_caller* out) {
    memset(out, 0, sizeof *out);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return;
    if (cred.pid <= 0 || cred.uid != getuid()) return;
    out->pid = cred.pid;
    out->uid = cred.uid;
    out->gid = cred.gid;
    out->start_time = dg_process_start_time(cred.pid);
    out->known = out->start_time != 0;
}

int dg_caller_still_valid(const dg_caller* caller) {
    if (!caller->known) return 0;
    return dg_process_start_time(caller->pid) == caller->start_time &&
           dg_process_uid(caller->pid) == static_cast<long>(caller->uid);
}
