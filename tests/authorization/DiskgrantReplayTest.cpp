// Hostile request streams: mutated mixtures of commands, paths, forms and
// raw bytes sent to the tool (its test build, as whoever runs the tests).
// Whatever comes, the tool answers only well-formed replies, passes no
// descriptor it was not asked for, and ends with status 0 at the end of
// input.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "DiskgrantTestSupport.h"

extern char** environ;

namespace {

struct Outcome {
    std::string replies;
    int descriptors = 0;
    int status = -1;
};

// Sends the stream to a fresh tool and collects everything it answers.
Outcome serve(const std::string& stream, const std::string& rules) {
    Outcome o;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"DISKGRANT_TEST_RULES=" + rules};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string& tool = dgtest::programs().tool;
    char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        return o;
    }
    size_t sent = 0;
    bool writing = true;
    for (;;) {
        struct pollfd p = {sv[0], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        // A tool that stops answering fails the test, but only after a wait
        // no loaded machine needs.
        if (poll(&p, 1, 120000) <= 0) break;
        if (writing && (p.revents & POLLOUT)) {
            const ssize_t n = send(sv[0], stream.data() + sent, std::min<size_t>(stream.size() - sent, 4096),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) writing = false;
            if (sent == stream.size()) {
                shutdown(sv[0], SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            alignas(struct cmsghdr) char control[256];
            struct iovec iov = {buf, sizeof buf};
            struct msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
            if (n <= 0) break;
            o.replies.append(buf, static_cast<size_t>(n));
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; i++) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    close(fd);
                    o.descriptors++;
                }
            }
        }
    }
    close(sv[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

// Every line is a status line, a listing field or a listing marker.
bool wellFormed(const std::string& replies) {
    std::istringstream in(replies);
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l == "---com.halvorn.diskgrant.END---" || l == "---com.halvorn.diskgrant.ABORT---") continue;
        if (l.size() >= 2 && (l[0] == 'p' || l[0] == 'c' || l[0] == 'L')) continue;
        size_t digits = 0;
        while (digits < l.size() && isdigit(static_cast<unsigned char>(l[digits]))) digits++;
        if (digits == 0 || digits >= l.size() || l[digits] != '\t') return false;
    }
    return replies.empty() || replies.back() == '\n';
}

TEST(DiskgrantReplay, MutatedRequestStreamsGetWellFormedAnswers) {
    ASSERT_EQ(dgtest::programs().why, "");
    const std::vector<std::string> commands = {
        "read ", "write ", "interactive read ", "interactive write ", "authorise admin", "authorise read ",
        "authorise write ", "interactive authorise admin", "interactive authorise read ",
        "interactive authorise write ", "revoke read ", "revoke write ", "list processes using disk ", "claim ", "",
        "rea", "authorise admin "};
    const std::vector<std::string> paths = {"/dev/loop0", "/dev/null", "/dev/../dev/loop0", "/etc/shadow", "/dev/",
                                            "", "/dev/loop0/", "relative", std::string(300, 'a'),
                                            "/dev/" + std::string(5000, 'x')};
    std::mt19937 rng(20261219);
    int replied = 0;
    for (int round = 0; round < 60; round++) {
        std::string stream;
        const int requests = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < requests; i++) {
            std::string line = commands[rng() % commands.size()] + paths[rng() % paths.size()];
            // Mutations: a flipped, dropped or inserted byte.
            for (int m = static_cast<int>(rng() % 3); m > 0 && !line.empty(); m--) {
                const size_t at = rng() % line.size();
                switch (rng() % 3) {
                    case 0: line[at] = static_cast<char>(rng()); break;
                    case 1: line.erase(at, 1); break;
                    case 2: line.insert(at, 1, static_cast<char>(rng())); break;
                }
            }
            if (line.empty()) line = "x";  // an empty line would end the stream here
            stream += line + "\n";
            // A form of any bytes, newlines included, or a short one.
            std::string form(rng() % 3 ? 32 : rng() % 40, '\0');
            for (char& ch : form) ch = static_cast<char>(rng() % 4 ? rng() : '\n');
            stream += form;
        }
        const auto o = serve(stream, "* com.halvorn.readpartitionmap.disk * yes");
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(o.status, 0) << testing::PrintToString(stream);
        EXPECT_TRUE(wellFormed(o.replies)) << testing::PrintToString(o.replies);
        // Only a read of the one real device can pass a descriptor.
        EXPECT_LE(o.descriptors, requests);
        if (!o.replies.empty()) replied++;
    }
    EXPECT_GT(replied, 30);
}

}  // namespace
