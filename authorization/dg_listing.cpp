#include "authorization/dg_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "authorization/dg_caller.h"
#include "authorization/dg_privileges.h"

namespace {

constexpr size_t kNameSize = 128;

int write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        text += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

bool has(const dev_t* list, size_t n, dev_t d) {
    for (size_t i = 0; i < n; i++)
        if (list[i] == d) return true;
    return false;
}

void add(dev_t* list, size_t* n, dev_t d) {
    if (*n < kDGMaxTargets && !has(list, *n, d)) list[(*n)++] = d;
}

// "M:m" in a sysfs file, the number of a device.
bool read_dev(const char* path, dev_t* out) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    unsigned maj, min;
    const bool ok = fscanf(f, "%u:%u", &maj, &min) == 2;
    fclose(f);
    if (ok) *out = makedev(maj, min);
    return ok;
}

// The entries of a sysfs folder, each passed to fn.
template <class F>
void each_entry(const char* folder, F fn) {
    DIR* d = opendir(folder);
    if (!d) return;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') fn(e->d_name);
    closedir(d);
}

// A mount table or swap list field, with the kernel's octal escapes undone.
void unescape(const char* in, size_t len, char* out, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < len && n + 1 < size; i++) {
        if (in[i] == '\\' && i + 3 < len && in[i + 1] >= '0' && in[i + 1] <= '3') {
            out[n++] = static_cast<char>((in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0'));
            i += 3;
        } else {
            out[n++] = in[i];
        }
    }
    out[n] = '\0';
}

// Whether a name from a table (a mount's source, a swap area) is the kernel
// name of one of the block targets: compared as text, never resolved.
bool names_target(const char* name, const char (*names)[kNameSize], size_t n) {
    for (size_t i = 0; i < n; i++)
        if (names[i][0] && strcmp(names[i], name) == 0) return true;
    return false;
}

bool on_target(const dg_targets* t, unsigned maj, unsigned min) {
    return has(t->fs, t->filesystems, makedev(maj, min));
}

// What one process uses, as statx sees it without asking a filesystem to
// refresh anything (a stalled network or FUSE file is not waited for).
bool uses_path(int dir, const char* name, const dg_targets* t, bool descriptor) {
    struct statx sx;
    if (statx(dir, name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return false;
    if (descriptor && S_ISBLK(sx.stx_mode) && has(t->block, t->blocks, makedev(sx.stx_rdev_major, sx.stx_rdev_minor)))
        return true;
    return on_target(t, sx.stx_dev_major, sx.stx_dev_minor);
}

bool uses_mapping(int proc, const char* pid, const dg_targets* t) {
    char path[320];
    snprintf(path, sizeof path, "%s/maps", pid);
    const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "re");
    if (!f) {
        close(fd);
        return false;
    }
    bool found = false;
    char line[4096 + 256];
    while (!found && fgets(line, sizeof line, f)) {
        // "start-end perms offset MAJ:MIN inode path", numbers in hex but the inode.
        unsigned maj, min;
        unsigned long long inode;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) == 3 && inode != 0)
            found = on_target(t, maj, min);
        // A line longer than the buffer goes on in the next read.
        while (!strchr(line, '\n') && fgets(line, sizeof line, f)) {
        }
    }
    fclose(f);
    return found;
}

bool uses(int proc, const char* pid, const dg_targets* t) {
    char path[320];
    for (const char* link : {"cwd", "root", "exe"}) {
        snprintf(path, sizeof path, "%s/%s", pid, link);
        if (uses_path(proc, path, t, false)) return true;
    }
    snprintf(path, sizeof path, "%s/fd", pid);
    const int dfd = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        DIR* d = fdopendir(dfd);
        if (!d) {
            close(dfd);
        } else {
            bool found = false;
            struct dirent* e;
            while (!found && (e = readdir(d)) != nullptr)
                if (e->d_name[0] != '.') found = uses_path(dirfd(d), e->d_name, t, true);
            closedir(d);
            if (found) return true;
        }
    }
    return uses_mapping(proc, pid, t);
}

void command_name(int proc, const char* pid, char* out, size_t size) {
    char path[320];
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

}  // namespace

void dg_collect_targets(dev_t rdev, const char* sys, const char* mountinfo, const char* swaps, dg_targets* out) {
    memset(out, 0, sizeof *out);
    add(out->block, &out->blocks, rdev);
    char path[PATH_MAX];
    // A whole disk: its partitions too.
    snprintf(path, sizeof path, "%s/dev/block/%u:%u/partition", sys, major(rdev), minor(rdev));
    if (access(path, F_OK) != 0) {
        snprintf(path, sizeof path, "%s/dev/block/%u:%u", sys, major(rdev), minor(rdev));
        each_entry(path, [&](const char* name) {
            char part[PATH_MAX + 300];
            snprintf(part, sizeof part, "%s/%s/partition", path, name);
            if (access(part, F_OK) != 0) return;
            snprintf(part, sizeof part, "%s/%s/dev", path, name);
            dev_t d;
            if (read_dev(part, &d)) add(out->block, &out->blocks, d);
        });
    }
    // Devices built on them (device mapper, md), and what is built on those.
    for (size_t i = 0; i < out->blocks; i++) {
        snprintf(path, sizeof path, "%s/dev/block/%u:%u/holders", sys, major(out->block[i]), minor(out->block[i]));
        each_entry(path, [&](const char* name) {
            char dev[PATH_MAX + 300];
            snprintf(dev, sizeof dev, "%s/%s/dev", path, name);
            dev_t d;
            if (!read_dev(dev, &d) || has(out->block, out->blocks, d)) return;
            add(out->block, &out->blocks, d);
            if (out->kernelUsers < 8 && strlen(name) < sizeof out->kernel[0])
                memcpy(out->kernel[out->kernelUsers++], name, strlen(name) + 1);
        });
    }
    static char names[kDGMaxTargets][kNameSize];
    for (size_t i = 0; i < out->blocks; i++) {
        add(out->fs, &out->filesystems, out->block[i]);
        if (dg_device_name_at(sys, out->block[i], names[i], sizeof names[i]) != 0) names[i][0] = '\0';
    }
    // Filesystems mounted from them whose st_dev is not the device's own
    // (btrfs, FUSE): the mount's source names the device.
    if (FILE* f = fopen(mountinfo, "re")) {
        char line[8192];
        while (fgets(line, sizeof line, f)) {
            unsigned maj, min;
            const char* dash = strstr(line, " - ");
            if (!dash || sscanf(line, "%*s %*s %u:%u", &maj, &min) != 2) continue;
            const char* type_end = strchr(dash + 3, ' ');
            if (!type_end) continue;
            const char* source = type_end + 1;
            char name[PATH_MAX];
            unescape(source, strcspn(source, " \n"), name, sizeof name);
            if (names_target(name, names, out->blocks)) add(out->fs, &out->filesystems, makedev(maj, min));
        }
        fclose(f);
    }
    if (FILE* f = fopen(swaps, "re")) {
        char line[8192];
        while (fgets(line, sizeof line, f)) {
            char name[PATH_MAX];
            unescape(line, strcspn(line, " \t\n"), name, sizeof name);
            if (names_target(name, names, out->blocks) && out->kernelUsers < 8)
                snprintf(out->kernel[out->kernelUsers++], sizeof out->kernel[0], "swap");
        }
        fclose(f);
    }
}

int dg_write_users(int out, const dg_targets* targets, const char* proc_root, pid_t skip, pid_t skip2) {
    for (size_t i = 0; i < targets->kernelUsers; i++) {
        char record[128];
        const int n = snprintf(record, sizeof record, "p0\nc%s\nLroot\n", targets->kernel[i]);
        if (write_all(out, record, static_cast<size_t>(n)) != 0) return -1;
    }
    const int proc = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = proc >= 0 ? fdopendir(dup(proc)) : nullptr;
    if (!d) {
        if (proc >= 0) close(proc);
        return -1;
    }
    int failed = 0;
    while (struct dirent* e = readdir(d)) {
        char* end;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == skip || pid == skip2) continue;
        if (!uses(proc, e->d_name, targets)) continue;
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
    return failed ? -1 : 0;
}

void dg_list_bounded(int out, const char* name, int limit, int (*walk)(int out, void* context), void* context) {
    const pid_t child = fork();
    if (child == 0) _exit(walk(out, context) == 0 ? 0 : 1);
    int status = -1;
    if (child > 0) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool killed = false;
        for (;;) {
            const pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child || (r < 0 && errno != EINTR)) break;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (!killed && now.tv_sec - start.tv_sec > limit) {
                fprintf(stderr, "diskgrant: lsof stalled, killing (disk %s)\n", name);
                kill(child, SIGKILL);
                killed = true;
            }
            const struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    const bool clean = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    write_all(out, clean ? kDGListEnd : kDGListAbort, strlen(clean ? kDGListEnd : kDGListAbort));
}

namespace {

int walk_proc(int out, void* context) {
    const dg_device* device = static_cast<const dg_device*>(context);
    static dg_targets targets;
    dg_collect_targets(device->rdev, "/sys", "/proc/self/mountinfo", "/proc/swaps", &targets);
    // Only this child may look into other users' processes.
    dg_use_ptrace(1);
    return dg_write_users(out, &targets, "/proc", getpid(), getppid());
}

}  // namespace

void dg_list_processes(int out, const dg_device* device) {
    dg_list_bounded(out, device->canonical, kDGListLimit, walk_proc, const_cast<dg_device*>(device));
}
