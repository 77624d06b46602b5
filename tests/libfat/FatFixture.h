// Test support for the FAT engine: disk images made by mkfs.fat in a
// temporary folder, opened through the real block cache, and the judges'
// output read back.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/engine_log.h"
#include "libfat/fat_volume.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace fattest {

inline bool have_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a command line made only of our own temporary paths and fixed options.
struct RunResult {
    int status;
    std::string out;
};
inline RunResult run(const std::string& command) {
    RunResult r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qvfat-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A disk image opened through hv_fd and the simple block cache.
class Disk {
public:
    explicit Disk(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR);
        if (fd_ < 0) return;
        handle_ = hv_fd_create(fd_);
        if (handle_) cache_ = simple_cache_create(handle_, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    }
    ~Disk() { close(); }
    cache* get() const { return cache_; }
    int flush() { return cache_ ? cache_flush(cache_) : -1; }
    void close() {
        if (cache_) {
            cache_flush(cache_);
            cache_close(cache_);
            cache_ = nullptr;
        }
        if (handle_) {
            hv_fd_close(handle_);
            handle_ = nullptr;
            fd_ = -1;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    hv_fd* handle_ = nullptr;
    cache* cache_ = nullptr;
};

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// "key: value" and "key=value" lines of minfo.
inline std::map<std::string, std::string> minfo_fields(const std::string& out) {
    std::map<std::string, std::string> m;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t sep = line.find(": ");
        size_t skip = 2;
        if (sep == std::string::npos) {
            sep = line.find('=');
            skip = 1;
        }
        if (sep == std::string::npos || sep == 0) continue;
        std::string value = line.substr(sep + skip);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        m.emplace(line.substr(0, sep), value);
    }
    return m;
}

// Captures the lines the FAT engine sends to the system log.
class LogCapture {
public:
    LogCapture() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [this](const std::string& line) { lines.push_back(line); };
        hv_set_engine_log_hooks(hooks);
    }
    ~LogCapture() { hv_set_engine_log_hooks({}); }
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }
    std::vector<std::string> lines;
};

// Path -> size of every file sleuthkit's fls lists ("fls -r -p -l -f fat").
inline std::map<std::string, uint64_t> fls_sizes(const std::string& image) {
    std::map<std::string, uint64_t> m;
    const std::string out = run("fls -r -p -l -f fat " + quote(image)).out;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> f;
        std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t a = 0;
        for (size_t b; (b = line.find('\t', a)) != std::string::npos; a = b + 1) f.push_back(line.substr(a, b - a));
        f.push_back(line.substr(a));
        if (f.size() >= 7) m[f[1]] = std::stoull(f[6]);
    }
    return m;
}

}  // namespace fattest

#define REQUIRE_TOOLS(...)                                                   \
    do {                                                                     \
        for (const char* t : {__VA_ARGS__})                                  \
            if (!fattest::have_tool(t)) GTEST_SKIP() << t << " is not installed"; \
    } while (0)
