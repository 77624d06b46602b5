/*
 * Formats printf-style messages and passes each to the system log or to a hook in its place; HFS
 * messages are also appended to hfs.log with a UTC time and a process number. Hooks and file sit
 * in one shared state whose lock is held while a message is delivered. The hooks run under that
 * lock, which is not recursive, so a hook must not log or replace the hooks itself.
 */
#include "base/engine_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct LogState {
    std::mutex lock;  // guards the hooks and the one-time opening
    HVEngineLogHooks hooks;
    bool opened = false;
    FILE* file = nullptr;
};

LogState& state() {
    static LogState* s = new LogState;  // lives to the end of the process
    return *s;
}

// The first pass both formats and measures. Each pass needs its own copy of args, since vsnprintf
// uses up the list it is given. A result of 512 or more characters does not fit with its
// terminator and is formatted again at full size.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::vector<char> big(size_t(n) + 1);
    va_copy(copy, args);
    vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    return std::string(big.data(), size_t(n));
}

void system_log(const HVEngineLogHooks& hooks, const std::string& line) {
    if (hooks.systemLog) {
        hooks.systemLog(line);
    } else {
        // The line is passed as an argument, so a percent sign in it is not taken as a format.
        syslog(LOG_ERR, "%s", line.c_str());
    }
}

// Makes each missing folder of an absolute path, user-only as XDG asks.
void make_folders(const std::string& path) {
    // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b".
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

FILE* log_file(LogState& s) {
    if (!s.opened) {
        // Set before the attempt, so a failed opening is not tried again for each message, only
        // after the hooks are replaced.
        s.opened = true;
        const std::string folder = s.hooks.logFolder ? s.hooks.logFolder() : hv_engine_log_folder();
        if (!folder.empty() && folder[0] == '/') {
            make_folders(folder);
            s.file = std::fopen((folder + "/hfs.log").c_str(), "ae");
        }
    }
    return s.file;
}

}  // namespace

std::string hv_engine_log_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG rules ask.
    if (state && state[0] == '/') return std::string(state) + "/Halvorn";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        // pw_dir points into buf, so it is copied to home before buf goes out of scope.
        passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty() || home[0] != '/') return {};
    return home + "/.local/state/Halvorn";
}

std::string hv_hfs_log_path() {
    const std::string folder = hv_engine_log_folder();
    return folder.empty() ? std::string() : folder + "/hfs.log";
}

void hv_set_engine_log_hooks(HVEngineLogHooks hooks) {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Closing the file and clearing opened makes the next HFS message choose its folder through
    // the new hooks.
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.opened = false;
    s.hooks = std::move(hooks);
}

void hfs_vlog(const char* format, va_list args) {
    if (!format) return;
    const std::string message = vformat(format, args);
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Comes before the file is opened, so the message reaches the system log even when there is no
    // file.
    system_log(s.hooks, "HFS error: " + message);
    FILE* f = log_file(s);
    if (!f) return;

    timeval tv{};
    if (s.hooks.now) {
        tv = s.hooks.now();
    } else {
        gettimeofday(&tv, nullptr);
    }
    const time_t secs = tv.tv_sec;
    tm t{};
    gmtime_r(&secs, &t);
    const unsigned pid = s.hooks.processID ? s.hooks.processID() : unsigned(getpid());
    char prefix[96];
    // Microseconds are cut to milliseconds: 45678 prints as .045.
    snprintf(prefix, sizeof prefix, "%04u-%02u-%02u %02u:%02u:%02u.%03u %u ", unsigned(t.tm_year + 1900),
             unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
             unsigned(t.tm_sec), unsigned(tv.tv_usec / 1000), pid);
    std::string line = prefix + message;
    // The prefix keeps line from being empty, so back() is valid; a message that brings its own
    // newline gets no second one.
    if (line.back() != '\n') line += '\n';
    // One write per line, flushed at once; write errors are ignored.
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

void hfs_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    hfs_vlog(format, args);
    va_end(args);
}

// Goes to the system log only and never opens or writes hfs.log.
void fat_vlog(int code, const char* format, va_list args) {
    (void)code;
    if (!format) return;
    const std::string message = vformat(format, args);
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    system_log(s.hooks, "FAT error: " + message);
}
