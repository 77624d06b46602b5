// diskgrant: the set-uid helper that opens disks for the program. It reads
// one request per line on its standard input (a socket shared with standard
// output), checks the caller's right to the disk with the authority, and
// passes an opened descriptor back on its reply.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_access.h"
#include "authorization/dg_authority.h"
#include "authorization/dg_caller.h"
#include "authorization/dg_device.h"
#include "authorization/dg_errors.h"
#include "authorization/dg_listing.h"
#include "authorization/dg_privileges.h"
#include "authorization/dg_repair.h"
#include "authorization/dg_wire.h"

namespace {

enum command_kind { CMD_REVOKE, CMD_ACCESS, CMD_ADMIN, CMD_LIST };

struct command {
    const char* text;   // a prefix when it ends in a blank, else the whole line
    command_kind kind;
    int level;          // 0 read, 1 write
    int interactive;
    int open;           // a descriptor goes back: 1 in the level's mode, 2 exclusively (a claim)
    int needs_root;     // answered only by a tool running as root
};

// Matched in this order; the first match wins.
const command kCommands[] = {
    {"revoke read ", CMD_REVOKE, 0, 0, 0, 0},
    {"revoke write ", CMD_REVOKE, 1, 0, 0, 0},
    {"read ", CMD_ACCESS, 0, 0, 1, 0},
    {"write ", CMD_ACCESS, 1, 0, 1, 0},
    {"interactive read ", CMD_ACCESS, 0, 1, 1, 1},
    {"interactive write ", CMD_ACCESS, 1, 1, 1, 1},
    {"authorise admin", CMD_ADMIN, 1, 0, 0, 1},
    {"authorise read ", CMD_ACCESS, 0, 0, 0, 0},
    {"authorise write ", CMD_ACCESS, 1, 0, 0, 0},
    {"interactive authorise admin", CMD_ADMIN, 1, 1, 0, 1},
    {"interactive authorise read ", CMD_ACCESS, 0, 1, 0, 0},
    {"interactive authorise write ", CMD_ACCESS, 1, 1, 0, 0},
    {"list processes using disk ", CMD_LIST, 0, 0, 0, 1},
    // The write right, and the disk opened read-write with O_EXCL: while
    // the descriptor lives, nothing mounts or claims the disk.
    {"claim ", CMD_ACCESS, 1, 0, 2, 0},
};

char* tool_path;
dg_reader g_in;
dg_caller g_caller;
int g_privileged;  // started with root's rights

int find_tool_path() {
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < sizeof buf - 1) {
        buf[n] = '\0';
        tool_path = strdup(buf);
        return tool_path ? 0 : -1;
    }
    char* big = static_cast<char*>(malloc(PATH_MAX + 1));
    if (!big) return -1;
    n = readlink("/proc/self/exe", big, PATH_MAX);
    if (n < 0) {
        free(big);
        return -1;
    }
    big[n] = '\0';
    tool_path = big;
    return 0;
}

// Standard input, output and error are open, so no opened device can ever
// become one of them; nothing else of the caller's is; the environment is
// the tool's own.
void prepare_process() {
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0) _exit(1);
            if (null != fd) _exit(1);
        }
    closefrom(3);
    dg_authority_init();
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    // No core file or trace of a process that may hold root's descriptors.
    prctl(PR_SET_DUMPABLE, 0);
}

const command* match(const char* line) {
    for (const command& c : kCommands) {
        const size_t n = strlen(c.text);
        if (c.text[n - 1] == ' ') {
            if (strncmp(line, c.text, n) == 0) return &c;
        } else if (strcmp(line, c.text) == 0) {
            return &c;
        }
    }
    return nullptr;
}

dg_auth* read_auth_from_stdin() {
    dg_auth* auth = static_cast<dg_auth*>(malloc(sizeof(dg_auth)));
    if (!auth) {
        fprintf(stderr, "diskgrant: unable to internalize authorisation data (%d).\n", ENOMEM);
        return nullptr;
    }
    if (dg_read_exact(&g_in, auth->form, kDGFormSize) != 0) {
        fprintf(stderr, "diskgrant: unable to read authorization reference (%d).\n", errno);
        free(auth);
        return nullptr;
    }
    return auth;
}

void not_root_reply(int error) {
    fprintf(stderr, "diskgrant: %s does not run as root; reinstall the package that provides it.\n",
            tool_path);
    send_reply(1, -1, error);
}

// Every path that is not a block device's own name in /dev is refused
// alike, before any right is asked for.
int resolve(const char* path, dg_auth* auth, dg_device* device) {
    if (dg_device_resolve(path, device) == 0) return 0;
    dg_auth_release(auth);
    send_reply(1, -1, ENOTBLK);
    return -1;
}

void serve_access(const command& c, const char* path, dg_auth* auth) {
    if (!auth) {
        send_reply(1, -1, EIO);
        return;
    }
    dg_device device;
    if (resolve(path, auth, &device) != 0) return;
    // The device's own descriptor is closed before the reply: once the
    // caller has its answer, the tool holds nothing of the disk.
    int fd = -1, error = 0;
    if (get_access(&g_caller, auth, &device, c.level, c.interactive) != 0) {
        error = errno;
    } else if (c.open) {
        fd = dg_device_open(&device, (c.level ? O_RDWR : O_RDONLY) | (c.open == 2 ? O_EXCL : 0));
        if (fd < 0) error = errno;
    }
    dg_device_release(&device);
    send_reply(1, fd, error);
}

void serve_admin(const command& c, dg_auth* auth) {
    if (!auth) {
        send_reply(1, -1, EIO);
        return;
    }
    const dg_verdict v = dg_caller_still_valid(&g_caller)
                             ? dg_authority_check(&g_caller, kDGActionAllDisks, nullptr, c.interactive)
                             : DG_REFUSED;
    if (v == DG_GRANTED) global_allow = 1;
    dg_auth_release(auth);
    send_reply(1, -1, v == DG_GRANTED ? 0 : EACCES);
}

void serve_listing(const char* path, dg_auth* auth) {
    if (!auth) {
        send_reply(1, -1, EIO);
        return;
    }
    dg_device device;
    if (resolve(path, auth, &device) != 0) return;
    // The listing tells who uses a disk: it needs the right to read it.
    if (get_access(&g_caller, auth, &device, 0, 0) != 0) {
        send_reply(1, -1, errno);
        dg_device_release(&device);
        return;
    }
    dg_device_release(&device);
    send_reply(1, -1, 0);
    dg_list_processes(1, &device);
}

void serve(const char* line) {
    const command* c = match(line);
    if (!c) {
        send_reply(1, -1, EINVAL);
        return;
    }
    const char* path = line + strlen(c->text);
    if (c->kind == CMD_REVOKE) {
        // By the name the right was granted under: nothing is resolved, and
        // a disk that has gone can still be forgotten.
        send_reply(1, -1, revoke_access(path, c->level) == 0 ? 0 : errno);
        return;
    }
    dg_auth* auth = read_auth_from_stdin();
    if (c->needs_root && !g_privileged) {
        // Without root there is nothing this tool can do for these: the
        // installation must be mended by the package, never by the tool.
        if (auth) {
            dg_auth_release(auth);
            not_root_reply(DG_EAUTH);
        } else {
            send_reply(1, -1, c->kind == CMD_LIST ? EIO : EACCES);
        }
        return;
    }
    switch (c->kind) {
        case CMD_ACCESS: serve_access(*c, path, auth); break;
        case CMD_ADMIN: serve_admin(*c, auth); break;
        case CMD_LIST: serve_listing(path, auth); break;
        case CMD_REVOKE: break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    if (find_tool_path() != 0) {
        fprintf(stderr, "diskgrant: unable to get executable path.\n");
        return 1;
    }
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--self-repair") == 0) dg_self_repair();
    // From here on only what opening disks and listing their users needs.
    g_privileged = dg_drop_privileges();

    dg_reader_init(&g_in, 0);
    dg_caller_from_socket(0, &g_caller);
    static char line[kDGLineLimit + 1];
    for (;;) {
        size_t length;
        int had_newline;
        if (dg_read_line(&g_in, line, &length, &had_newline) == 0) break;
        if (length == 0) break;
        serve(line);
    }
    return 0;
}
