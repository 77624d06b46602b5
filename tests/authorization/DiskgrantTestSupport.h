// Helpers for the diskgrant tests: the probe client run as root or as
// nobody, a set-uid copy of the tool, and loop devices over small images.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++) envStore.push_back(*e);
    for (auto& e : env) envStore.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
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

inline const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The probe client (as the current user, or as nobody) against a tool.
inline Result probe(const std::string& tool, const std::vector<std::string>& requests, const std::string& rules = "",
                    bool asNobody = false, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    if (asNobody) argv.insert(argv.end(), kNobody.begin(), kNobody.end());
    argv.push_back(DG_PROBE);
    argv.push_back(tool);
    argv.insert(argv.end(), requests.begin(), requests.end());
    return run(argv, {"DISKGRANT_TEST_RULES=" + rules});
}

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

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        std::string t = (under / "qvdg-XXXXXX").string();
        if (mkdtemp(t.data())) {
            path = t;
            chmod(t.c_str(), 0755);
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// A folder where a set-uid file takes effect: the temporary folder unless it
// is mounted nosuid, else one under the build folder.
inline std::filesystem::path suidCapableFolder() {
    struct statvfs sv;
    const auto tmp = std::filesystem::temp_directory_path();
    if (statvfs(tmp.c_str(), &sv) == 0 && !(sv.f_flag & ST_NOSUID)) return tmp;
    return DG_BUILD_DIR;
}

// A copy of a program owned by root with mode 4755 (root only).
struct SetuidCopy {
    TempDir dir{suidCapableFolder()};
    std::string path;
    explicit SetuidCopy(const std::string& from) {
        path = (dir.path / std::filesystem::path(from).filename()).string();
        std::filesystem::copy_file(from, path);
        if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 04755) != 0) path.clear();
    }
};

// A loop device over a sparse image of its own (root only).
struct LoopDevice {
    TempDir dir;
    std::string device;
    explicit LoopDevice(off_t size = 4 << 20) {
        const auto image = (dir.path / "disk.img").string();
        const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const bool sized = ftruncate(fd, size) == 0;
        close(fd);
        if (!sized) return;
        auto r = run({"losetup", "-f", "--show", image});
        if (r.status == 0) device = r.out.substr(0, r.out.find('\n'));
    }
    ~LoopDevice() {
        if (!device.empty()) run({"losetup", "-d", device});
    }
    std::string rdev() const {
        struct stat st;
        if (stat(device.c_str(), &st) != 0) return {};
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
};

}  // namespace dgtest
