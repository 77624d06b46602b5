// The root-only mount fallback on real loop disks: a folder of its own per
// volume, unmount by device, and its folders removed again (findmnt judges).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/DiskActions.h"

using namespace disktest;

namespace {

class MountFallbackLoopDisks : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        for (const char* tool : {"losetup", "mkfs.ext4", "findmnt", "mount"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/disk.txt lists it)";
        // Empty folders an interrupted run may have left.
        for (int n = 1; n < 10; ++n) rmdir((std::string(kTheirs) + std::to_string(n)).c_str());
        // Someone else's folder holds the label's own name already.
        std::filesystem::create_directories(kTheirs);
        writeFile(std::string(kTheirs) + "/keep", "theirs\n");
        for (int i = 0; i < 2; ++i) {
            std::string image = (tmp.path / ("v" + std::to_string(i) + ".img")).string();
            ASSERT_EQ(run({"truncate", "-s", "16M", image}).status, 0);
            ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-L", kLabel, image}).status, 0);
            std::string why;
            holders.emplace_back();
            loops.push_back(attachLoop(holders.back(), image, &why));
            ASSERT_FALSE(loops.back().empty()) << why;
        }
    }
    void TearDown() override {
        for (int pass = 0; pass < 3; ++pass)
            for (auto& l : loops) run({"umount", l});
        holders.clear();
        std::error_code ec;
        std::filesystem::remove_all(kTheirs, ec);
        for (int n = 1; n < 10; ++n) rmdir((std::string(kTheirs) + std::to_string(n)).c_str());
    }
    // Where findmnt sees the device mounted, top first is not implied.
    static std::string mountedAt(const std::string& node) {
        return trim(run({"findmnt", "-n", "-o", "TARGET", "--source", node}).out);
    }
    HVDiskActions::Target target(int i) const { return {loops[i], "ext4", kLabel}; }

    static constexpr const char* kLabel = "QVSAMELABEL";
    static constexpr const char* kTheirs = "/run/media/root/QVSAMELABEL";
    TempDir tmp;
    std::vector<std::unique_ptr<testkit::LoopDevice>> holders;
    std::vector<std::string> loops;
};

TEST_F(MountFallbackLoopDisks, EqualLabelsGetFoldersOfTheirOwnAndUnmountGoesByDevice) {
    HVDiskActions a(HVDiskActions::Backend::SystemCalls);
    auto m0 = a.mount(target(0), "", 0);
    auto m1 = a.mount(target(1), "", 0);
    ASSERT_TRUE(m0.ok()) << m0.reason;
    ASSERT_TRUE(m1.ok()) << m1.reason;
    EXPECT_EQ(m0.mountPath, std::string(kTheirs) + "1");
    EXPECT_EQ(m1.mountPath, std::string(kTheirs) + "2");
    EXPECT_EQ(mountedAt(loops[0]), m0.mountPath);
    EXPECT_EQ(mountedAt(loops[1]), m1.mountPath);

    // Unmounting the first leaves the second, and removes the first's folder.
    auto u0 = a.unmount(target(0), 0);
    EXPECT_TRUE(u0.ok()) << u0.reason;
    EXPECT_EQ(mountedAt(loops[0]), "");
    EXPECT_EQ(mountedAt(loops[1]), m1.mountPath);
    EXPECT_FALSE(std::filesystem::exists(m0.mountPath));

    // With another volume mounted over it, the device is not unmounted, and
    // neither is the volume on top.
    ASSERT_EQ(run({"mount", loops[0], m1.mountPath}).status, 0);
    auto hidden = a.unmount(target(1), 0);
    EXPECT_EQ(hidden.status, HVDAStatus::Busy);
    EXPECT_EQ(hidden.reason, "Another volume is mounted over " + m1.mountPath + ", where " + loops[1] + " is mounted");
    EXPECT_EQ(mountedAt(loops[0]), m1.mountPath);
    EXPECT_EQ(mountedAt(loops[1]), m1.mountPath);
    ASSERT_EQ(run({"umount", loops[0]}).status, 0);

    // Mounted twice on its folder (a bind mount over itself), it goes from both.
    ASSERT_EQ(run({"mount", "--bind", m1.mountPath, m1.mountPath}).status, 0);
    auto u1 = a.unmount(target(1), 0);
    EXPECT_TRUE(u1.ok()) << u1.reason;
    EXPECT_EQ(mountedAt(loops[1]), "");
    EXPECT_FALSE(std::filesystem::exists(m1.mountPath));
    // The folder it did not make is still there, with its contents.
    EXPECT_TRUE(std::filesystem::exists(std::string(kTheirs) + "/keep"));

    // A mount that fails leaves no folder behind.
    auto bad = a.mount({loops[0], "xfs", kLabel}, "", 0);
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(std::filesystem::exists(std::string(kTheirs) + "1"));
}

}  // namespace
