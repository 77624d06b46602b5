// Test helpers every engine's tests share: judge tools found on the system,
// command lines run with their output, shell quoting, and a temporary folder
// removed with its contents.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

inline bool have_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

struct RunResult {
    int status;
    std::string out;
};

// Runs a command line made only of our own temporary paths and fixed
// options; standard error joins the output unless `with_stderr` is false.
inline RunResult run(const std::string& command, bool with_stderr = true) {
    RunResult r{-1, {}};
    FILE* p = popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A fresh folder under /tmp named after `prefix`, removed at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testkit

namespace testkit {

// Marks the test skipped, with the reason, while the caller goes on without
// the part that needed what is missing.
inline void skip_part(const std::string& why) { GTEST_SKIP() << why; }

inline void skip_for_missing_judge(const std::string& name, const std::string& list) {
    skip_part(name + " is not installed (scripts/packages/" + list + " lists it)");
}

// A judge the test needs: true when it is installed. Otherwise the test is
// marked skipped with the reason and the caller leaves out what needed it
// (set-up installs every judge from the package list `list`, so such a skip
// is a set-up fault).
inline bool require_judge(const std::string& name, const std::string& list) {
    if (have_tool(name)) return true;
    skip_for_missing_judge(name, list);
    return false;
}

}  // namespace testkit

// In a test body: skips the test when the judge is missing.
#define TESTKIT_REQUIRE_JUDGE(name, list)                  \
    do {                                                   \
        if (!testkit::require_judge(name, list)) return; \
    } while (0)
