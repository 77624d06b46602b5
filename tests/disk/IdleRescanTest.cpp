// An idle session's rescans, counted by strace on a real loop disk: without
// a udev daemon, rescans twenty times a second reuse the probes of devices
// nothing was written to, and a write shows up at the next rescan.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/DiskTestSupport.h"

using namespace disktest;

namespace {

class IdleRescanLoopDisk : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef QV_IDLE_SCAN_PATH
        GTEST_SKIP() << "the helper is not built";
#endif
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        for (const char* tool : {"strace", "losetup", "sgdisk", "mkfs.ext4", "tune2fs", "partx"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/disk.txt lists it)";
        std::string image = (tmp.path / "idle.img").string();
        ASSERT_EQ(run({"truncate", "-s", "32M", image}).status, 0);
        ASSERT_EQ(run({"sgdisk", "-n1:2048:+12M", "-n2:0:+8M", image}).status, 0);
        ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-L", "IDLE", "-E", "offset=1048576", image, "12M"}).status, 0);
        std::string why;
        loop = attachLoop(loopDevice, image, &why);
        ASSERT_FALSE(loop.empty()) << why;
        // The kernel adds the partitions' nodes; partx adds them when it has
        // not after a moment.
        const auto p2 = [&] { return std::filesystem::exists(loop + "p2"); };
        if (!testkit::wait_until(p2, std::chrono::milliseconds(200))) run({"partx", "-a", loop});
        ASSERT_TRUE(testkit::wait_until(p2));
    }
    void TearDown() override { loopDevice.reset(); }

    struct Watch {
        size_t opens = 0;  // opens of the loop disk's nodes
        std::string reports;
    };
    // Runs the helper under strace with a 50 ms rescan interval. Once it is
    // ready, `during` runs (if any); the watch then goes on for `idleMs`, and
    // until the reports hold `until`.
    Watch watch(int idleMs, const std::function<void()>& during = {}, const std::string& until = {}) {
        Watch w;
#ifdef QV_IDLE_SCAN_PATH
        std::string log = (tmp.path / ("strace-" + std::to_string(++runs) + ".log")).string();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return w;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            // LeakSanitizer cannot run under ptrace.
            execlp("env", "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e", "trace=open,openat",
                   "-o", log.c_str(), QV_IDLE_SCAN_PATH, "50", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        // Reads what the helper prints until `done` holds, it ends, or the
        // cap passes.
        const auto cap = std::chrono::steady_clock::now() + testkit::kReadyCap;
        bool ended = false;
        auto readUntil = [&](const std::function<bool()>& done) {
            char buf[4096];
            while (!done() && !ended && std::chrono::steady_clock::now() < cap) {
                struct pollfd p = {out[0], POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) ended = true;
                else w.reports.append(buf, static_cast<size_t>(n));
            }
            return done();
        };
        auto holds = [&](const std::string& text) {
            return [&w, text] { return w.reports.find(text) != std::string::npos; };
        };
        EXPECT_TRUE(readUntil(holds("ready\n"))) << w.reports;
        if (during) during();
        if (idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));  // the idle time measured
        if (!until.empty()) {
            EXPECT_TRUE(readUntil(holds(until))) << w.reports;
        }
        close(in[1]);
        if (!readUntil([&] { return ended; })) kill(pid, SIGKILL);
        close(out[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        w.reports.erase(0, w.reports.find("ready\n") + 6);
        std::ifstream lines(log);
        std::string line;
        while (std::getline(lines, line))
            for (const std::string& node : {loop, loop + "p1", loop + "p2"})
                if (line.find("\"" + node + "\"") != std::string::npos) ++w.opens;
#endif
        return w;
    }

    TempDir tmp;
    std::unique_ptr<testkit::LoopDevice> loopDevice;
    std::string loop;
    int runs = 0;
};

TEST_F(IdleRescanLoopDisk, IdleRescansOpenNothingAndAWriteIsSeen) {
    // One look: what a single scan of the disk and its partitions opens.
    Watch once = watch(0);
    ASSERT_GT(once.opens, 0u) << "strace saw no probe of " << loop;

    // Thirty rescans (at twenty a second) of the idle disk open it no more
    // than that one look.
    Watch idle = watch(1500);
    EXPECT_EQ(idle.opens, once.opens);
    EXPECT_EQ(idle.reports.find(trim(loop.substr(5))), std::string::npos) << idle.reports;

    // A new label is written through the partition: the next rescans probe
    // the disk again and report the change.
    const std::string change = "changed " + loop.substr(5) + "p1 DAVolumeName";
    Watch written = watch(0, [&] { ASSERT_EQ(run({"tune2fs", "-L", "WRITTEN", loop + "p1"}).status, 0); }, change);
    EXPECT_NE(written.reports.find(change), std::string::npos) << written.reports;
    EXPECT_GT(written.opens, once.opens);
    EXPECT_LE(written.opens, 4 * once.opens);
}

}  // namespace
