// The disk adapter the partition model works on: one identity for every disk
// object of one medium and another for the next medium under the same name,
// the whole disk for a partition, nothing for a disk that is gone, loop
// devices named after their backing file; and on a real loop device (root)
// its size, block size, node and diskseq against the kernel's own answers.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "base/HVMainThread.h"
#include "disk/DiskTestSupport.h"
#include "disk/HVDiskDevice.h"
#include "testkit/LoopDevice.h"

using namespace disktest;

namespace {

class DiskDeviceOnFakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        sys = std::make_unique<FakeSysfs>(tmp.path / "sys");
        sys->addDisk("sdc", 8, 32, 204800, "virtual", "7");
        sys->addPartition("sdc", "sdc1", 1, 8, 33, 2048, 100000);
        sys->addDisk("loop4", 7, 4, 131072, "virtual", "12");
        sys->set("loop4", "loop/backing_file", "/srv/images/Backup Disk.img");
        writeFile(tmp.path / "mountinfo", "");
        writeFile(tmp.path / "swaps", "Filename Type Size Used Priority\n");
        HVDiskArbitration::Options o;
        o.paths.sysfs = (tmp.path / "sys").string();
        o.paths.mountinfo = (tmp.path / "mountinfo").string();
        o.paths.swaps = (tmp.path / "swaps").string();
        o.properties = [](const HVBlockNode&, bool) { return HVDeviceProperties{}; };
        o.rescanIntervalMs = 60000;
        session = HVDiskArbitration::create(o);
    }
    void TearDown() override {
        session.reset();
        HVMainThread::drain();
    }
    TempDir tmp;
    std::unique_ptr<FakeSysfs> sys;
    std::shared_ptr<HVDiskArbitration> session;
};

TEST_F(DiskDeviceOnFakeTree, OneIdentityPerMediumAndTheWholeDiskForAPartition) {
    auto first = session->diskFromBSDName("sdc");
    auto again = session->diskFromBSDName("/dev/sdc");
    ASSERT_TRUE(first && again);
    ASSERT_NE(first.get(), again.get());
    auto a = HVDiskDevice::deviceForDisk(*first);
    auto b = HVDiskDevice::deviceForDisk(*again);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->identity(), "sdc:7");
    EXPECT_EQ(a->identity(), b->identity());
    EXPECT_EQ(a->rawDiskDeviceName(), "/dev/sdc");
    EXPECT_EQ(a->mediaSize(), 204800u * 512);
    EXPECT_EQ(a->mediaBlockSize(), 512u);
    EXPECT_EQ(a->partitionDeviceName(1), "/dev/sdc1");

    // A partition stands for its disk.
    auto part = session->diskFromBSDName("sdc1");
    ASSERT_TRUE(part);
    auto viaPartition = HVDiskDevice::deviceForDisk(*part);
    ASSERT_TRUE(viaPartition);
    EXPECT_EQ(viaPartition->identity(), a->identity());
    EXPECT_EQ(viaPartition->mediaSize(), a->mediaSize());

    // Another medium under the same name (a new diskseq) is another disk,
    // and the object of the old one no longer answers.
    sys->remove("sdc");
    sys->addDisk("sdc", 8, 32, 409600, "virtual", "9");
    auto next = session->diskFromBSDName("sdc");
    ASSERT_TRUE(next);
    auto c = HVDiskDevice::deviceForDisk(*next);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->identity(), "sdc:9");
    EXPECT_EQ(c->mediaSize(), 409600u * 512);
    first->flushCachedInformation();
    EXPECT_FALSE(HVDiskDevice::deviceForDisk(*first)) << "the adapter of a medium that left";
    // What the adapter read stays as it was.
    EXPECT_EQ(a->mediaSize(), 204800u * 512);
}

TEST_F(DiskDeviceOnFakeTree, LoopDevicesAreNamedAfterTheirBackingFile) {
    auto loop = session->diskFromBSDName("loop4");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->bestName(), "");
    auto dev = HVDiskDevice::deviceForDisk(*loop);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->displayName(), "Backup Disk.img");
    EXPECT_EQ(dev->description(), "Backup Disk.img (/dev/loop4)");
    auto plain = session->diskFromBSDName("sdc");
    EXPECT_EQ(HVDiskDevice::deviceForDisk(*plain)->description(), "/dev/sdc");

    const struct {
        const char* backing;
        const char* name;
    } cases[] = {
        {"/tmp/qv-x/disk.img", "disk.img"},
        {"disk.img", "disk.img"},
        {"/var/lib/images/", "images"},
        {"/tmp/gone.img (deleted)", "gone.img (deleted)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HVDiskDevice::loopDisplayName(c.backing), c.name) << c.backing;
    EXPECT_EQ(HVDiskDevice::identityFor("sdb", "", makedev(8, 16)), "sdb@8:16");
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(DiskDeviceOnLoop, SizeNodeAndDiskseqAreTheKernels) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    TempDir tmp;
    const std::string image = (tmp.path / "adapter disk.img").string();
    writeFile(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 48 << 20), 0);
    testkit::LoopDevice loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.error();
    const std::string name = loop.path().substr(5);
    auto session = HVDiskArbitration::create();
    auto disk = session->diskFromBSDName(loop.path());
    ASSERT_TRUE(disk);
    auto dev = HVDiskDevice::deviceForDisk(*disk);
    ASSERT_TRUE(dev);
    const std::string diskseq = trimmed(run({"cat", "/sys/block/" + name + "/diskseq"}).out);
    ASSERT_FALSE(diskseq.empty());
    EXPECT_EQ(dev->identity(), name + ":" + diskseq);
    EXPECT_EQ(dev->rawDiskDeviceName(), loop.path());
    EXPECT_EQ(std::to_string(dev->mediaSize()), trimmed(run({"blockdev", "--getsize64", loop.path()}).out));
    EXPECT_EQ(std::to_string(dev->mediaBlockSize()), trimmed(run({"blockdev", "--getss", loop.path()}).out));
    EXPECT_EQ(dev->displayName(), "adapter disk.img");
    EXPECT_FALSE(dev->isRootDevice());
    session.reset();
    HVMainThread::drain();
}

}  // namespace
