// Helpers for the diskgrant tests: the probe client run as root or as the
// client user, root-only copies of the programs, a set-uid copy of the tool
// with its rules file, and loop devices over small images. As root, all of
// it lives in the process's own mount namespace (testkit/PrivateMounts.h):
// no other user can reach a file root runs, and nothing outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/LoopDevice.h"
#include "testkit/PrivateMounts.h"
#include "testkit/Wait.h"

extern char** environ;

namespace dgtest {

struct Result {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// An argument or environment vector for exec, over strings that outlive it.
struct Strings {
    std::vector<std::string> store;
    std::vector<char*> pointers;
    explicit Strings(std::vector<std::string> s) : store(std::move(s)) {
        for (auto& e : store) pointers.push_back(const_cast<char*>(e.c_str()));
        pointers.push_back(nullptr);
    }
    char** data() { return pointers.data(); }
};

// This environment with extra "NAME=value" entries added.
inline Strings environment(const std::vector<std::string>& env) {
    std::vector<std::string> all;
    for (char** e = environ; *e; e++) all.push_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    return Strings(std::move(all));
}

// Runs a program (looked up in PATH) with extra "NAME=value" entries added
// to this environment; both outputs are collected.
inline Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    Result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    Strings envp = environment(env), args(argv);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args.data()[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        while (open > 0 && poll(p, 2, -1) > 0) {
            for (int i = 0; i < 2; i++) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    p[i].fd = -1;
                    open--;
                } else {
                    (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
                }
            }
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    close(out[0]);
    close(err[0]);
    return r;
}

inline bool haveTool(const std::string& name) { return run({"sh", "-c", "command -v " + name}).status == 0; }

// The user the tests run clients as: a number no account has, so that no
// process but the ones root starts here can act as it (nobody is shared with
// daemons). Its group has the same number.
inline uid_t clientUid() {
    static const uid_t uid = [] {
        uid_t u = 1999065534;
        while (getpwuid(u) || getgrgid(u)) u++;
        return u;
    }();
    return uid;
}
inline std::string client() { return std::to_string(clientUid()); }
inline std::vector<std::string> asClient() {
    return {"setpriv", "--reuid=" + client(), "--regid=" + client(), "--clear-groups"};
}

// Why the tests cannot keep what they make to themselves; empty when they
// can (root, in a private namespace) or need not (not root).
inline std::string privateSpace() { return geteuid() == 0 ? testkit::enter_private_mounts() : std::string(); }

// A fresh folder in /tmp, root's (with `group`) and of `mode`; no path when
// the tests cannot keep it to themselves.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(mode_t mode = 0700, gid_t group = 0) {
        if (!privateSpace().empty()) return;
        std::string t = "/tmp/qvdg-XXXXXX";
        if (!mkdtemp(t.data())) return;
        path = t;
        if ((geteuid() == 0 && chown(t.c_str(), 0, group) != 0) || chmod(t.c_str(), mode) != 0) path.clear();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Copies a program into `dir` with `mode`. As root it copies only a file
// that root alone may change, through the descriptor it checked; answers
// why not, or empty.
inline std::string copyProgram(const std::string& from, const std::string& to, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return from + ": " + strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = from + ": not a file";
    } else if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 022))) {
        why = from + " may be changed by uid " + std::to_string(st.st_uid) + " or others: root does not run it";
    } else {
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (out < 0) return to + ": " + strerror(errno);
        char buf[65536];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n) break;
        if (n != 0 || fchmod(out, mode) != 0) why = to + ": copy failed";
        close(out);
    }
    close(in);
    return why;
}

// Copies of the probe and the test build, made once per process, that the
// tests run as root and as the client (the build folder's own files as a
// user who is not root).
struct Programs {
    TempDir dir{0711};
    std::string probe = DG_PROBE, tool = DG_TEST_TOOL, agent = DG_AGENT, why;
    Programs() {
        if ((why = privateSpace()).empty() && geteuid() == 0) {
            for (auto [from, to] :
                 {std::pair{DG_PROBE, &probe}, std::pair{DG_TEST_TOOL, &tool}, std::pair{DG_AGENT, &agent}}) {
                *to = (dir.path / std::filesystem::path(from).filename()).string();
                if (why.empty()) why = copyProgram(from, *to, 0755);
            }
        }
    }
};
inline const Programs& programs() {
    static const Programs p;
    return p;
}

// The probe client (as the current user, or as the client user) against a
// tool, its rules in the environment.
inline Result probe(const std::string& tool, const std::vector<std::string>& requests, const std::string& rules = "",
                    bool asClientUser = false, const std::vector<std::string>& prefix = {},
                    const std::string& rulesEntry = "") {
    std::vector<std::string> argv = prefix;
    if (asClientUser) {
        auto as = asClient();
        argv.insert(argv.end(), as.begin(), as.end());
    }
    argv.push_back(programs().probe);
    argv.push_back(tool);
    argv.insert(argv.end(), requests.begin(), requests.end());
    return run(argv, {rulesEntry.empty() ? "DISKGRANT_TEST_RULES=" + rules : rulesEntry});
}

// The probe run as a session the test steps through: its "P:" pauses wait
// until resume(); standard error goes to a file, read at the end. finish()
// answers every line but the pauses.
class ProbeSession {
public:
    ProbeSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& errFile) : errFile_(errFile) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Strings envp = environment(env), args(argv);
        if (posix_spawnp(&pid_, args.data()[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ProbeSession() { finish(); }
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;

    pid_t pid() const { return pid_; }
    // The lines up to the next pause (without it), or to the end.
    std::vector<std::string> untilPause() {
        std::vector<std::string> lines;
        for (std::string l; readLine(&l);) {
            if (l.rfind("pause ", 0) == 0) return lines;
            lines.push_back(l);
            transcript_ += l + "\n";
        }
        return lines;
    }
    void resume() {
        if (in_ >= 0 && write(in_, "\n", 1) != 1) close(std::exchange(in_, -1));
    }
    // Lets the probe end; all its lines, its standard error.
    Result finish() {
        Result r;
        if (in_ >= 0) close(std::exchange(in_, -1));
        for (std::string l; readLine(&l);) transcript_ += l + "\n";
        r.out = transcript_;
        if (out_ >= 0) close(std::exchange(out_, -1));
        if (pid_ > 0) {
            int st = 0;
            waitpid(std::exchange(pid_, -1), &st, 0);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        std::ifstream err(errFile_);
        r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
        return r;
    }

private:
    // One line, waiting at most two minutes for it.
    bool readLine(std::string* line) {
        for (;;) {
            if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            struct pollfd p = {out_, POLLIN, 0};
            if (out_ < 0 || poll(&p, 1, 120000) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string errFile_, buffer_, transcript_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// The status numbers of the replies, in order (the probe's "exit" line and
// listing lines left out).
inline std::vector<int> statuses(const Result& r) {
    std::vector<int> v;
    for (auto& l : r.lines())
        if (!l.empty() && (isdigit(static_cast<unsigned char>(l[0])) || l[0] == '-')) v.push_back(std::stoi(l));
    return v;
}

inline int checks(const Result& r) {
    int n = 0;
    for (size_t at = 0; (at = r.err.find("test authority:", at)) != std::string::npos; at++) n++;
    return n;
}

inline std::string lastLine(const Result& r) {
    auto l = r.lines();
    return l.empty() ? std::string() : l.back();
}

// A loop device node that nothing is attached to (made if none is free).
inline std::string freeLoopNode() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return {};
    const int n = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    return n < 0 ? std::string() : "/dev/loop" + std::to_string(n);
}

inline constexpr const char* kRulesHeader = "# diskgrant test rules\n";

// A copy of a program owned by root with mode 4755, in a folder only root
// and the client user may pass through (`dirMode` 0711 lets every user in
// the namespace through, for a peer such as polkit's). Set-uid, the test
// build takes its rules only from the root-only file `rules` writes.
struct SetuidCopy {
    TempDir dir;
    std::string path, why;
    explicit SetuidCopy(const std::string& from, mode_t dirMode = 0710) : dir(dirMode, clientUid()) {
        if (!(why = privateSpace()).empty()) return;
        path = (dir.path / std::filesystem::path(from).filename()).string();
        why = copyProgram(from, path, 04755);
        if (!why.empty()) path.clear();
    }
    // Writes the rules file and answers the environment entry that names it.
    std::string rules(const std::string& text) const {
        const auto file = dir.path / "rules";
        const auto fresh = dir.path / "rules.new";
        std::ofstream(fresh) << kRulesHeader << text << "\n";
        chmod(fresh.c_str(), 0600);
        std::filesystem::rename(fresh, file);
        return "DISKGRANT_TEST_RULES_FILE=" + file.string();
    }
};

// The probe as the client user against a set-uid copy, with these rules.
inline Result probe(const SetuidCopy& tool, const std::vector<std::string>& requests, const std::string& rules,
                    const std::vector<std::string>& prefix = {}) {
    return probe(tool.path, requests, "", true, prefix, tool.rules(rules));
}

// A loop device over a sparse image of its own (root only), detached when
// the test ends however it ends.
struct LoopDevice {
    TempDir dir;
    std::unique_ptr<testkit::LoopDevice> loop;
    std::string device, why;
    explicit LoopDevice(off_t size = 4 << 20) {
        if (!(why = privateSpace()).empty()) return;
        const auto image = (dir.path / "disk.img").string();
        const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const bool sized = ftruncate(fd, size) == 0;
        close(fd);
        if (!sized) return;
        loop = std::make_unique<testkit::LoopDevice>(image);
        device = loop->path();
        why = loop->error();
    }
    std::string rdev() const {
        struct stat st;
        if (stat(device.c_str(), &st) != 0) return {};
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
};

}  // namespace dgtest
