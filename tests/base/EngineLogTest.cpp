/*
 * Drives the engine log through replaceable hooks: a test installs a hook set, logs with hfs_log
 * or fat_log, then compares the captured system-log lines and the text of hfs.log in a temporary
 * folder. Most tests fix the clock and process ID, so that whole lines can be compared, and count
 * the folder lookups. The hooks made by the fixture point back into it, so it resets them before
 * it deletes its folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <ftw.h>
#include <unistd.h>

#include "base/HVTask.h"
#include "base/engine_log.h"

namespace {

// fat_vlog takes a va_list, so this wrapper lets the tests pass plain arguments.
void fat_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fat_vlog(-1, format, args);
    va_end(args);
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class EngineLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qv-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The installed functions capture this fixture and must not be called once it is gone.
        hv_set_engine_log_hooks({});
        // FTW_DEPTH visits a folder's contents before the folder itself, so remove() finds it
        // empty; FTW_PHYS keeps the walk from following links.
        nftw(dir_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // Hooks that record the system log, with a fixed clock and pid.
    HVEngineLogHooks hooks(const std::string& folder) {
        HVEngineLogHooks h;
        h.systemLog = [this](const std::string& line) {
            // The thread test logs from 32 threads at once, and the vector needs the lock then.
            std::lock_guard<std::mutex> g(lock_);
            syslogLines_.push_back(line);
        };
        tm t{};
        // tm counts years from 1900 and months from 0, so this is 5 March 2009, 14:07:09, read as
        // UTC by timegm.
        t.tm_year = 2009 - 1900;
        t.tm_mon = 2;
        t.tm_mday = 5;
        t.tm_hour = 14;
        t.tm_min = 7;
        t.tm_sec = 9;
        const time_t secs = timegm(&t);
        // The 123456 microseconds appear in the log as .123.
        h.now = [secs] { return timeval{secs, 123456}; };
        h.processID = [] { return 512u; };
        h.logFolder = [this, folder] {
            opens_++;
            return folder;
        };
        return h;
    }
    std::string dir_;
    std::mutex lock_;
    std::vector<std::string> syslogLines_;
    std::atomic<int> opens_{0};
};

TEST_F(EngineLog, HfsLineFormatAndSystemLog) {
    const std::string folder = dir_ + "/state/Halvorn";  // the parent is made too
    hv_set_engine_log_hooks(hooks(folder));
    hfs_log("Extent %u not found", 7u);
    hfs_log("Already ends with a newline %s\n", "x");
    fat_log("FAT thing %d", 3);
    EXPECT_EQ(read_file(folder + "/hfs.log"),
              "2009-03-05 14:07:09.123 512 Extent 7 not found\n"
              "2009-03-05 14:07:09.123 512 Already ends with a newline x\n");
    // The system log gets the message as formatted, with its own newline or none, while the file
    // ends both messages with exactly one.
    const std::vector<std::string> want = {"HFS error: Extent 7 not found",
                                           "HFS error: Already ends with a newline x\n",
                                           "FAT error: FAT thing 3"};
    EXPECT_EQ(syslogLines_, want);
    // Two HFS messages share one folder lookup, and the FAT message adds none.
    EXPECT_EQ(opens_, 1);
}

TEST_F(EngineLog, UnwritableFolderKeepsTheSystemLog) {
    const std::string blocker = dir_ + "/file";
    std::ofstream(blocker) << "x";
    hv_set_engine_log_hooks(hooks(blocker + "/Halvorn"));  // a folder under a plain file
    hfs_log("first %d", 1);
    hfs_log("second %d", 2);
    EXPECT_EQ(syslogLines_.size(), 2u);
    EXPECT_EQ(syslogLines_[1], "HFS error: second 2");
    EXPECT_EQ(opens_, 1);  // tried once per process, then silent
    EXPECT_EQ(access((blocker + "/Halvorn/hfs.log").c_str(), F_OK), -1);
}

TEST_F(EngineLog, FatNeverWritesTheFile) {
    hv_set_engine_log_hooks(hooks(dir_));
    fat_log("only syslog %s", "here");
    EXPECT_EQ(opens_, 0);
    EXPECT_EQ(access((dir_ + "/hfs.log").c_str(), F_OK), -1);
    ASSERT_EQ(syslogLines_.size(), 1u);
    EXPECT_EQ(syslogLines_[0], "FAT error: only syslog here");
}

TEST_F(EngineLog, ThreadsWriteWholeLinesWithOneOpen) {
    auto h = hooks(dir_);
    h.now = {};  // the real clock and pid
    h.processID = {};
    hv_set_engine_log_hooks(h);
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; t++)
        threads.emplace_back([t] {
            // The 100 letters make lines long enough for mixed writes to break the pattern below;
            // thread 27, for example, writes the letter b.
            for (int i = 0; i < 50; i++) hfs_log("thread %d line %d %s", t, i, std::string(100, 'a' + t % 26).c_str());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opens_, 1);
    // grep judges every line's form independently.
    const std::string path = dir_ + "/hfs.log";
    // The empty pattern matches every line, so this counts them: 32 threads times 50 messages is
    // 1600, and the strict pattern must match as many.
    auto all = HVTask::run("/bin/grep", {"-c", "", path});
    auto good = HVTask::run("/bin/grep", {"-c", "-E",
                                          "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} " +
                                              std::to_string(getpid()) + " thread [0-9]+ line [0-9]+ [a-z]{100}$",
                                          path});
    ASSERT_TRUE(all.launched && good.launched);
    EXPECT_EQ(all.standardOutput, "1600\n");
    EXPECT_EQ(good.standardOutput, "1600\n");
}

TEST_F(EngineLog, DefaultFolderFollowsXdgState) {
    const char* old = std::getenv("XDG_STATE_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("XDG_STATE_HOME", (dir_ + "/xdg").c_str(), 1);
    EXPECT_EQ(hv_engine_log_folder(), dir_ + "/xdg/Halvorn");
    EXPECT_EQ(hv_hfs_log_path(), dir_ + "/xdg/Halvorn/hfs.log");
    // With no logFolder hook the file goes to the default folder, here the one under
    // XDG_STATE_HOME.
    HVEngineLogHooks h;
    h.systemLog = [](const std::string&) {};
    hv_set_engine_log_hooks(h);
    hfs_log("to the default place");
    EXPECT_NE(read_file(dir_ + "/xdg/Halvorn/hfs.log").find(" to the default place\n"), std::string::npos);
    // A relative path is not accepted, so the folder falls back to the one under HOME.
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        EXPECT_EQ(hv_engine_log_folder(), std::string(home) + "/.local/state/Halvorn");
    }
    if (old) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
