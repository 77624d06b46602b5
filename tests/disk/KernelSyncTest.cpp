// The kernel's partition view after a map rewrite, on a real loop disk whose
// third partition stays mounted (so BLKRRPART is refused and each change goes
// through BLKPG). The disk's map is read by partx, the kernel's view by lsblk.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <sys/mount.h>

#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/KernelPartitionSync.h"

using namespace disktest;

std::ostream& operator<<(std::ostream& os, const HVKernelPartition& p) {
    return os << "p" << p.number << " " << p.start << "+" << p.size;
}

namespace {

using Layout = std::vector<HVKernelPartition>;

class KernelSyncLoopDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        for (const char* tool : {"losetup", "sgdisk", "mkfs.ext4", "lsblk", "partx", "mount"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        image = (tmp.path / "k.img").string();
        mnt = (tmp.path / "mnt").string();
        std::filesystem::create_directories(mnt);
        std::filesystem::remove(image);
        ASSERT_EQ(run({"truncate", "-s", "64M", image}).status, 0);
        // Three 10 MiB partitions; the third holds ext4 and is mounted.
        ASSERT_EQ(run({"sgdisk", "-n1:2048:+10M", "-n2:0:+10M", "-n3:0:+10M", image}).status, 0);
        ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(43008ull * 512), image, "10M"}).status,
                  0);
        std::string why;
        loop = attachLoop(loopDevice, image, &why);
        ASSERT_FALSE(loop.empty()) << why;
        name = loop.substr(5);
        if (!waitForNode(loop + "p3", 300)) run({"partx", "-a", loop});
        ASSERT_TRUE(waitForNode(loop + "p3", 120000));
        ASSERT_EQ(kernelSees(), (Layout{{1, 2048, 20480}, {2, 22528, 20480}, {3, 43008, 20480}}));
        ASSERT_EQ(run({"mount", loop + "p3", mnt}).status, 0);
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
        mounted = false;
        loopDevice.reset();
        loop.clear();
    }
    static bool waitForNode(const std::string& node, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!std::filesystem::exists(node)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The map on the disk, as partx reads it.
    Layout onDisk() const {
        Layout out;
        std::istringstream in(run({"partx", "-g", "-o", "NR,START,SECTORS", "-s", loop}).out);
        unsigned nr;
        uint64_t start, sectors;
        while (in >> nr >> start >> sectors) out.push_back({nr, start, sectors});
        return out;
    }
    // What the kernel sees, as lsblk reports it.
    Layout kernelSees() const {
        Layout out;
        std::istringstream in(run({"lsblk", "-nbr", "-o", "KNAME,START,SIZE", loop}).out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kname;
            uint64_t start, bytes;
            if (!(fields >> kname >> start >> bytes)) continue;  // the disk itself has no start
            if (kname.size() <= name.size() + 1 || kname.compare(0, name.size() + 1, name + "p") != 0) continue;
            out.push_back({static_cast<unsigned>(std::stoul(kname.substr(name.size() + 1))), start, bytes / 512});
        }
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.number < b.number; });
        return out;
    }
    // Writes a new map with sgdisk (arguments after the device).
    void rewrite(std::vector<std::string> args) {
        args.insert(args.begin(), "sgdisk");
        args.push_back(loop);
        ASSERT_EQ(run(args).status, 0);
    }

    TempDir tmp;
    std::unique_ptr<testkit::LoopDevice> loopDevice;
    std::string image, mnt, loop, name;
    bool mounted = false;
};

TEST_F(KernelSyncLoopDisk, LayoutsThatNeedRemovalsBeforeResizesAndAdditions) {
    struct Case {
        const char* what;
        std::vector<std::string> sgdisk;
    } cases[] = {
        // p2 moves behind p3, p1 grows into the place p2 left.
        {"grow into the moved neighbour's place", {"-d1", "-d2", "-n1:2048:+15M", "-n2:63488:+10M"}},
        // p2 goes, p4 takes its place, p1 shrinks.
        {"remove, add in its place, shrink", {"-d1", "-d2", "-n1:2048:+5M", "-n4:22528:+10M"}},
        // p1 and p2 swap places and sizes change.
        {"swap two partitions", {"-d1", "-d2", "-n2:2048:+8M", "-n1:18432:+12M"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (&k != &cases[0]) {  // a fresh disk per case
            TearDown();
            SetUp();
            if (HasFatalFailure()) return;
        }
        rewrite(k.sgdisk);
        Layout want = onDisk();
        ASSERT_NE(kernelSees(), want);
        HVError err;
        EXPECT_TRUE(hv_sync_kernel_partition_table(loop, want, HVSysfsTree(), &err)) << err.localizedDescription;
        EXPECT_EQ(kernelSees(), want);
        // The mounted partition was never touched.
        EXPECT_EQ(run({"findmnt", "-n", "-o", "TARGET", "--source", loop + "p3"}).out, mnt + "\n");
    }
}

TEST_F(KernelSyncLoopDisk, RefusedChangeNamesWhatTheKernelStillSees) {
    // The mounted p3 moves (refused); p2 moves too (possible, and done).
    rewrite({"-d2", "-d3", "-n2:63488:+10M", "-n3:86016:+10M"});
    Layout want = onDisk();
    ASSERT_EQ(want, (Layout{{1, 2048, 20480}, {2, 63488, 20480}, {3, 86016, 20480}}));
    HVError err;
    EXPECT_FALSE(hv_sync_kernel_partition_table(loop, want, HVSysfsTree(), &err, 200));
    EXPECT_EQ(err.code, EBUSY);
    Layout now = kernelSees();
    EXPECT_EQ(now, (Layout{{1, 2048, 20480}, {2, 63488, 20480}, {3, 43008, 20480}}));
    EXPECT_EQ(err.localizedDescription,
              "The kernel refused to remove partition 3 of " + loop +
                  ": Device or resource busy. The kernel still sees on " + loop +
                  ": partition 3 at sectors 43008 to 63487 instead of sectors 86016 to 106495. Do not use these "
                  "partitions until the disk has been re-read (detach and attach it again, or restart the "
                  "computer).");
}

}  // namespace
