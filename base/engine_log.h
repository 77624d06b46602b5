// Message sinks of the filesystem engines. HFS messages go to the system log
// and, one time-stamped line each, to "hfs.log" in the user's log folder
// ($XDG_STATE_HOME/Halvorn, or ~/.local/state/Halvorn); FAT messages go to
// the system log only.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <sys/time.h>

void hfs_vlog(const char* format, va_list args);
void hfs_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The code is not used.
void fat_vlog(int code, const char* format, va_list args);

// Where the sinks reach the system; every empty member keeps its default.
struct HVEngineLogHooks {
    std::function<void(const std::string& line)> systemLog;  // default: syslog(3), LOG_ERR
    std::function<timeval()> now;                            // default: gettimeofday
    std::function<unsigned()> processID;                     // default: getpid
    std::function<std::string()> logFolder;                  // default: hv_engine_log_folder
};

// Replaces the hooks and forgets the open log file, so that the next HFS
// message opens it again (for tests).
void hv_set_engine_log_hooks(HVEngineLogHooks hooks);

// The folder of "hfs.log" ("" when neither XDG_STATE_HOME nor a home folder
// is known), and the file itself; the bug reporter reads it.
std::string hv_engine_log_folder();
std::string hv_hfs_log_path();
