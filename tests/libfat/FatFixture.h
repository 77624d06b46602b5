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
#include "testkit/ImageDisk.h"
#include "testkit/Tools.h"

namespace fattest {

using testkit::have_tool;
using testkit::quote;
using testkit::run;
using testkit::RunResult;

class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("qvfat") {}
};

// A disk image opened through hv_fd and the simple block cache.
using Disk = testkit::ImageDisk;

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
            if (!fattest::have_tool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/fat-engine.txt)"; \
    } while (0)
