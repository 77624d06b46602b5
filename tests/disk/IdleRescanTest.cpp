// An idle session's rescans, counted by strace on a real loop disk: without
// a udev daemon, rescans twenty times a second reuse the probes of devices
// nothing was written to, and a write shows up at the next rescan.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
            if (!haveTool(tool)) GTEST_FAIL() << tool << " is not installed";
        std::string image = (tmp.path / "idle.img").string();
        ASSERT_EQ(run({"truncate", "-s", "32M", image}).status, 0);
        ASSERT_EQ(run({"sgdisk", "-n1:2048:+12M", "-n2:0:+8M", image}).status, 0);
        ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-L", "IDLE", "-E", "offset=1048576", image, "12M"}).status, 0);
        auto r = run({"losetup", "-f", "--show", "-P", image});
        ASSERT_EQ(r.status, 0);
        loop = trim(r.out);
        for (int i = 0; i < 150 && !std::filesystem::exists(loop + "p2"); ++i) {
            if (i == 10) run({"partx", "-a", loop});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(std::filesystem::exists(loop + "p2"));
    }
    void TearDown() override {
        if (!loop.empty()) run({"losetup", "-d", loop});
    }

    struct Watch {
        size_t opens = 0;  // opens of the loop disk's nodes
        std::string reports;
    };
    // Runs the helper under strace for durationMs with a 50 ms rescan
    // interval; `during` runs in the middle of it.
    Watch watch(int durationMs, const std::function<void()>& during = {}) {
        Watch w;
#ifdef QV_IDLE_SCAN_PATH
        std::string log = (tmp.path / ("strace-" + std::to_string(++runs) + ".log")).string();
        Output out;
        std::thread t([&] {
            // LeakSanitizer cannot run under ptrace.
            out = run({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log, QV_IDLE_SCAN_PATH, "50",
                       std::to_string(durationMs)});
        });
        if (during) {
            std::this_thread::sleep_for(std::chrono::milliseconds(durationMs / 2));
            during();
        }
        t.join();
        EXPECT_EQ(out.status, 0);
        w.reports = out.out;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            for (const std::string& node : {loop, loop + "p1", loop + "p2"})
                if (line.find("\"" + node + "\"") != std::string::npos) ++w.opens;
#endif
        return w;
    }

    TempDir tmp;
    std::string loop;
    int runs = 0;
};

TEST_F(IdleRescanLoopDisk, IdleRescansOpenNothingAndAWriteIsSeen) {
    // One look: what a single scan of the disk and its partitions opens.
    Watch once = watch(0);
    ASSERT_GT(once.opens, 0u) << "strace saw no probe of " << loop;

    // Thirty rescans of the idle disk open it no more than that one look.
    Watch idle = watch(1500);
    EXPECT_EQ(idle.opens, once.opens);
    EXPECT_EQ(idle.reports.find(trim(loop.substr(5))), std::string::npos) << idle.reports;

    // A new label is written through the partition: the next rescans probe
    // the disk again and report the change.
    Watch written = watch(1500, [&] { ASSERT_EQ(run({"tune2fs", "-L", "WRITTEN", loop + "p1"}).status, 0); });
    EXPECT_NE(written.reports.find("changed " + loop.substr(5) + "p1 DAVolumeName"), std::string::npos)
        << written.reports;
    EXPECT_GT(written.opens, once.opens);
    EXPECT_LE(written.opens, 4 * once.opens);
}

}  // namespace
