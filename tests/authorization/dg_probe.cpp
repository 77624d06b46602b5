// A stand-alone client of diskgrant for the tests: it makes the socket pair
// itself (so the tool sees this process, and its user, as the caller),
// starts the tool on it, sends the requests named on its command line and
// prints what came back, one line per request.
//
//   dg_probe TOOL REQUEST...
//   REQUEST: "Z:line" the line and a form of 32 zero bytes in one message;
//            "Fxx:line" the same with every form byte xx (hex);
//            "N:line" the line alone; "T:line" the line and 10 form bytes,
//            then the end of input; "L:line" a listing request (zero form);
//            "P:text" prints "pause text" and waits for a line on standard
//            input before going on (the test changes the world meanwhile).
//   Output:  "<status> fd=<n|-> rdev=<maj:min> acc=<ro|rw> cloexec=<0|1> blk=<0|1>"
//            for each reply, "field <line>" for listing lines, then
//            "end", "abort" or "eof"; last "exit <status>".
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

static int sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        off += static_cast<size_t>(n);
    }
    return 0;
}

static void printReply(int sock) {
    char buf[256];
    alignas(struct cmsghdr) char control[256];
    struct iovec iov = {buf, sizeof buf - 1};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        printf("eof\n");
        return;
    }
    buf[n] = '\0';
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    printf("%d", atoi(buf));
    if (fd < 0) {
        printf(" fd=-\n");
        return;
    }
    struct stat st;
    fstat(fd, &st);
    const int fl = fcntl(fd, F_GETFL);
    const int fdfl = fcntl(fd, F_GETFD);
    printf(" fd=%d rdev=%u:%u acc=%s cloexec=%d blk=%d\n", fd, major(st.st_rdev), minor(st.st_rdev),
           (fl & O_ACCMODE) == O_RDONLY ? "ro" : (fl & O_ACCMODE) == O_RDWR ? "rw" : "wo", (fdfl & FD_CLOEXEC) ? 1 : 0,
           S_ISBLK(st.st_mode) ? 1 : 0);
    close(fd);
}

static void printListing(int sock) {
    std::string pending;
    bool status = false;
    char buf[4096];
    for (;;) {
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!status) {
                printf("%d fd=-\n", atoi(line.c_str()));
                status = true;
                if (atoi(line.c_str()) != 0) return;
                continue;
            }
            if (line.empty()) continue;
            if (line == "---com.halvorn.diskgrant.END---") {
                printf("end\n");
                return;
            }
            if (line == "---com.halvorn.diskgrant.ABORT---") {
                printf("abort\n");
                return;
            }
            printf("field %s\n", line.c_str());
        }
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) {
            printf("eof\n");
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 2;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    pid_t pid;
    char* args[] = {argv[1], nullptr};
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, environ) != 0) return 2;
    close(sv[1]);
    const int sock = sv[0];
    bool ended = false;
    for (int i = 2; i < argc; i++) {
        const char* r = argv[i];
        const char* colon = strchr(r, ':');
        if (!colon) return 2;
        const std::string kind(r, colon);
        const std::string line = std::string(colon + 1) + "\n";
        if (kind == "Z" || kind == "L" || kind[0] == 'F') {
            const int byte = kind[0] == 'F' ? static_cast<int>(strtol(kind.c_str() + 1, nullptr, 16)) : 0;
            if (sendAll(sock, line + std::string(32, static_cast<char>(byte))) != 0) break;
            if (kind == "L")
                printListing(sock);
            else
                printReply(sock);
        } else if (kind == "N") {
            if (sendAll(sock, line) != 0) break;
            printReply(sock);
        } else if (kind == "P") {
            printf("pause %s\n", colon + 1);
            fflush(stdout);
            char go[64];
            if (!fgets(go, sizeof go, stdin)) break;
            continue;
        } else if (kind == "T") {
            if (sendAll(sock, line + std::string(10, 'x')) != 0) break;
            shutdown(sock, SHUT_WR);
            ended = true;
            printReply(sock);
        } else {
            return 2;
        }
        fflush(stdout);
    }
    if (!ended) sendAll(sock, "\n");
    int st = 0;
    waitpid(pid, &st, 0);
    printf("exit %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    return 0;
}
