#include "authorization/dg_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_caller.h"

static int write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) {
            const ssize_t v = write(fd, text, n);
            if (v < 0 && errno == EINTR) continue;
            if (v <= 0) return -1;
            text += v;
            n -= static_cast<size_t>(v);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        text += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Whether the process has a descriptor on the device.
static int holds(int proc, const char* pid, dev_t rdev) {
    char path[300];
    snprintf(path, sizeof path, "%s/fd", pid);
    const int dfd = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        // fstatat follows the descriptor's link to the open file itself.
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

static void command_name(int proc, const char* pid, char* out, size_t size) {
    char path[300];
    snprintf(path, sizeof path, "%s/comm", pid);
    out[0] = '\0';
    const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    out[n > 0 ? n : 0] = '\0';
    out[strcspn(out, "\n")] = '\0';
    // A name is the process's own choice: no control bytes reach the listing.
    for (char* p = out; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
}

void dg_list_processes(int out, dev_t rdev) {
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = proc >= 0 ? fdopendir(dup(proc)) : nullptr;
    if (!d) {
        if (proc >= 0) close(proc);
        write_all(out, kDGListAbort, strlen(kDGListAbort));
        return;
    }
    int failed = 0;
    while (struct dirent* e = readdir(d)) {
        char* end;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        if (!holds(proc, e->d_name, rdev)) continue;
        char comm[64];
        command_name(proc, e->d_name, comm, sizeof comm);
        const long uid = dg_process_uid(static_cast<pid_t>(pid));
        char login[64];
        const struct passwd* pw = uid >= 0 ? getpwuid(static_cast<uid_t>(uid)) : nullptr;
        if (pw)
            snprintf(login, sizeof login, "%s", pw->pw_name);
        else
            snprintf(login, sizeof login, "%ld", uid);
        char record[256];
        const int n = snprintf(record, sizeof record, "p%ld\nc%s\nL%s\n", pid, comm, login);
        if (write_all(out, record, static_cast<size_t>(n)) != 0) {
            failed = 1;
            break;
        }
    }
    closedir(d);
    close(proc);
    if (!failed) write_all(out, kDGListEnd, strlen(kDGListEnd));
}
