// Disk descriptions and mounts over a fake sysfs tree: holders, swap, the
// start-up disk, prefix-alike names, name reuse, ATA data, kernel partitions.
#include <gtest/gtest.h>

#include "base/HVException.h"
#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DiskDescriptionKeys.h"
#include "platform/diskarbitration/DiskRegistry.h"
#include "platform/diskarbitration/KernelPartitionSync.h"

using namespace disktest;

namespace {

class DiskArbFakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        sys = std::make_unique<FakeSysfs>(tmp.path / "sys");
        // sda: an ATA disk; sda2 carries LUKS, which carries the LVM root.
        const std::string ata = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
        auto sda = sys->addDisk("sda", 8, 0, 2097152, ata);
        writeFile(sda.parent_path().parent_path() / "model", "Samsung SSD 860 \n");
        writeFile(sda.parent_path().parent_path() / "vendor", "ATA     \n");
        std::filesystem::create_directory_symlink(sda.parent_path().parent_path(), sda / "device");
        std::string id;
        for (int i = 0; i < 256; ++i) {
            const char* w = i == 1 ? "3fff" : i == 3 ? "0010" : i == 6 ? "003f" : "0000";
            id += std::string(w) + (i % 8 == 7 ? "\n" : " ");
        }
        writeFile(tmp.path / "sys/devices/pci0000:00/0000:00:1f.2/ata1/link1/dev1.0/ata_device/dev1.0/id", id);
        sys->addPartition("sda", "sda1", 1, 8, 1, 2048, 1024000);
        sys->addPartition("sda", "sda2", 2, 8, 2, 1026048, 1000000);
        sys->addDisk("dm-0", 253, 0, 999000);
        sys->addDisk("dm-1", 253, 1, 998000);
        sys->addHolder("sda2", "dm-0");
        sys->addHolder("dm-0", "dm-1");
        // loop1 and loop10: names that begin alike.
        sys->addDisk("loop1", 7, 1, 20480, "virtual", "5");
        sys->addDisk("loop10", 7, 10, 40960, "virtual", "6");
        sys->addPartition("loop10", "loop10p1", 1, 259, 0, 2048, 30000);
        // sdb: its first partition is active swap.
        sys->addDisk("sdb", 8, 16, 409600);
        sys->addPartition("sdb", "sdb1", 1, 8, 17, 2048, 200000);
        sys->addDisk("zram0", 252, 0, 1000);
        sys->addDisk("loop7", 7, 7, 0);  // empty loop device
        writeFile(tmp.path / "mountinfo",
                  "21 1 253:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
                  "22 21 8:1 / /boot rw,relatime shared:2 - ext4 /dev/sda1 rw\n"
                  "23 21 259:0 / /mnt/with\\040space rw shared:3 - ext4 /dev/loop10p1 rw\n"
                  "24 21 0:22 / /proc rw - proc proc rw\n");
        writeFile(tmp.path / "swaps",
                  "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                  "/dev/sdb1                               partition\t99996\t\t0\t\t-2\n");
        paths.sysfs = (tmp.path / "sys").string();
        paths.mountinfo = (tmp.path / "mountinfo").string();
        paths.swaps = (tmp.path / "swaps").string();
    }

    std::shared_ptr<HVDiskArbitration> session() {
        HVDiskArbitration::Options o;
        o.paths = paths;
        o.properties = [this](const HVBlockNode& n, bool) {
            auto it = props.find(n.name);
            return it == props.end() ? HVDeviceProperties{} : it->second;
        };
        o.rescanIntervalMs = 60000;
        return HVDiskArbitration::create(o);
    }

    static std::vector<std::string> targets(const Value& mounts) {
        std::vector<std::string> out;
        if (auto* a = mounts.arrayIf())
            for (auto& m : *a) out.push_back(m.get("Partition")->string() + " " + m.get("Mounted At")->string());
        return out;
    }

    TempDir tmp;
    std::unique_ptr<FakeSysfs> sys;
    HVRegistryPaths paths;
    std::map<std::string, HVDeviceProperties> props{
        {"sda", {{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_BUS", "ata"}}},
        {"sda1",
         {{"ID_FS_TYPE", "vfat"}, {"ID_FS_USAGE", "filesystem"}, {"ID_FS_LABEL_ENC", "EFI\\x20SYS"},
          {"ID_FS_UUID", "1234-ABCD"}, {"ID_PART_ENTRY_NAME", "EFI\\x20System"},
          {"ID_PART_ENTRY_TYPE", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}}},
        {"sda2", {{"ID_FS_TYPE", "crypto_LUKS"}, {"ID_FS_USAGE", "crypto"}}},
    };
};

TEST_F(DiskArbFakeTree, ListsDisksThenTheirPartitionsAndLeavesOutVirtualDevices) {
    HVDiskRegistry reg(paths, [](const HVBlockNode&, bool) { return HVDeviceProperties{}; });
    std::vector<std::string> names;
    for (auto& n : reg.devices()) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"loop1", "loop10", "loop10p1", "sda", "sda1", "sda2", "sdb", "sdb1"}));
}

TEST_F(DiskArbFakeTree, RootOnLvmOverCryptMakesTheStartUpDisk) {
    auto s = session();
    auto sda = s->diskFromBSDName("sda");
    ASSERT_TRUE(sda);
    EXPECT_TRUE(sda->isRootDevice());
    EXPECT_EQ(targets(sda->currentMounts()),
              (std::vector<std::string>{"/dev/mapper/vg-root /", "/dev/sda1 /boot"}));
    auto sda2 = s->diskFromBSDName("sda2");
    EXPECT_TRUE(sda2->isRootDevice());
    EXPECT_EQ(targets(sda2->currentMounts()), (std::vector<std::string>{"/dev/mapper/vg-root /"}));
    auto sda1 = s->diskFromBSDName("/dev/sda1");
    EXPECT_FALSE(sda1->isRootDevice());
    EXPECT_EQ(sda1->volumePath(), "/boot");
    EXPECT_TRUE(sda2->volumePath().empty());  // its holder is mounted, not itself
}

TEST_F(DiskArbFakeTree, NamesThatBeginAlikeDoNotShareMounts) {
    auto s = session();
    auto loop1 = s->diskFromBSDName("loop1");
    auto loop10 = s->diskFromBSDName("loop10");
    EXPECT_TRUE(targets(loop1->currentMounts()).empty());
    EXPECT_EQ(targets(loop10->currentMounts()), (std::vector<std::string>{"/dev/loop10p1 /mnt/with space"}));
    EXPECT_FALSE(loop10->isRootDevice());
}

TEST_F(DiskArbFakeTree, ActiveSwapCountsAsInUse) {
    auto s = session();
    EXPECT_EQ(targets(s->diskFromBSDName("sdb")->currentMounts()), (std::vector<std::string>{"/dev/sdb1 [SWAP]"}));
    EXPECT_EQ(targets(s->diskFromBSDName("sdb1")->currentMounts()), (std::vector<std::string>{"/dev/sdb1 [SWAP]"}));
}

TEST_F(DiskArbFakeTree, DescriptionFromSysfsAndProperties) {
    auto s = session();
    auto sda = s->diskFromBSDName("sda");
    EXPECT_TRUE(sda->mediaIsWhole());
    EXPECT_FALSE(sda->mediaIsLeaf());
    EXPECT_EQ(sda->mediaSize(), 2097152ull * 512);
    EXPECT_EQ(sda->mediaContent(), "GUID_partition_scheme");
    EXPECT_EQ(sda->mediaName(), "Samsung SSD 860");
    EXPECT_EQ(sda->bestName(), "Samsung SSD 860");
    EXPECT_EQ(sda->deviceVendor(), "ATA");
    EXPECT_EQ(sda->deviceModel(), "Samsung SSD 860");
    EXPECT_EQ(sda->deviceProtocol(), "ata");
    EXPECT_TRUE(sda->deviceIsInternal());
    EXPECT_EQ(sda->mediaBSDMajor(), 8u);
    EXPECT_EQ(sda->mediaBlockSize(), 512u);
    Value geo = sda->ataDiskGeometry();
    ASSERT_TRUE(geo.isDict());
    EXPECT_EQ(geo.get("Cylinders")->int64Value(), 16383);
    EXPECT_EQ(geo.get("Heads")->int64Value(), 16);
    EXPECT_EQ(geo.get("Sectors")->int64Value(), 63);

    auto sda1 = s->diskFromBSDName("sda1");
    EXPECT_FALSE(sda1->mediaIsWhole());
    EXPECT_TRUE(sda1->mediaIsLeaf());
    EXPECT_EQ(sda1->mediaName(), "EFI System");
    EXPECT_EQ(sda1->bestName(), "EFI System");
    EXPECT_EQ(sda1->mediaContent(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(sda1->volumeKind(), "vfat");
    EXPECT_EQ(sda1->volumeName(), "EFI SYS");
    EXPECT_TRUE(sda1->volumeIsMountable());
    EXPECT_TRUE(sda1->volumeUUID().empty());  // a FAT serial is no UUID
    EXPECT_EQ(sda1->mediaBSDUnit(), 0u);
    EXPECT_EQ(sda1->wholeDisk()->mediaBSDName(), "sda");
    EXPECT_TRUE(sda1->ataDiskGeometry().isDict());
    EXPECT_FALSE(s->diskFromBSDName("loop1")->ataDiskGeometry().isDict());

    auto copy = sda1->copy();
    EXPECT_TRUE(copy->isEqual(*sda1));
    EXPECT_EQ(copy->hash(), sda1->hash());
    EXPECT_FALSE(sda1->isEqual(*s->diskFromBSDName("sda2")));
    EXPECT_EQ(sda1->description().find("<HVDisk 0x"), 0u);
    EXPECT_NE(sda1->description().find(": bsdName sda1>"), std::string::npos);
}

TEST_F(DiskArbFakeTree, ReusedNameWithAnotherDiskseqIsAnotherDisk) {
    auto s = session();
    std::vector<std::string> logged;
    HVDiskArbitration::setLogSink([&](const std::string& l) { logged.push_back(l); });
    auto before = s->diskFromBSDName("loop1");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->mediaSize(), 20480ull * 512);

    // loop1 detached and attached again over another image: same name and
    // device number, new diskseq.
    sys->set("loop1", "diskseq", "9");
    sys->set("loop1", "size", "8192");
    auto after = s->diskFromBSDName("loop1");
    EXPECT_FALSE(after->isEqual(*before));
    before->flushCachedInformation();
    EXPECT_TRUE(before->properties().isNull());
    EXPECT_EQ(before->mediaSize(), 0u);
    EXPECT_FALSE(before->diskRef().has_value());
    EXPECT_EQ(after->mediaSize(), 8192ull * 512);
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "Lost reference to disk");

    EXPECT_FALSE(s->diskFromBSDName("nosuch"));
    EXPECT_EQ(logged.back(), "Could not get disk reference for nosuch");
    HVDiskArbitration::setLogSink(nullptr);
}

TEST_F(DiskArbFakeTree, KernelPartitionsFromSysfs) {
    HVSysfsTree t(paths.sysfs);
    auto parts = hv_kernel_partitions(t, "sda");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (HVKernelPartition{1, 2048, 1024000}));
    EXPECT_EQ(parts[1], (HVKernelPartition{2, 1026048, 1000000}));
    HVError err;
    EXPECT_FALSE(hv_sync_kernel_partition_table("/tmp/not-a-disk", {}, t, &err));
    EXPECT_FALSE(hv_sync_kernel_partition_table("/dev/sda", {{1, 0, 1}, {1, 5, 1}}, t, &err));
    EXPECT_EQ(err.code, EINVAL);
}

TEST(DiskArbDiskArbitrationSession, MissingSysfsRaisesNotAvailable) {
    HVDiskArbitration::Options o;
    o.paths.sysfs = "/nonexistent-sysfs";
    try {
        HVDiskArbitration::create(o);
        FAIL() << "no exception";
    } catch (const HVException& e) {
        EXPECT_EQ(e.name(), "diskArbitrationNotAvailable");
        EXPECT_EQ(e.reason(), "Unable to connect to Disk Arbitration");
    }
}

TEST(DiskArbProbeCache, ProbesOnlyWhatChangedAndWakesNoSleepingOrOpticalDrive) {
    TempDir tmp;
    FakeSysfs sys(tmp.path / "sys");
    sys.addDisk("sdq", 8, 0, 409600);
    sys.addPartition("sdq", "sdq1", 1, 8, 1, 2048, 200000);
    sys.addDisk("sr0", 11, 0, 1000, "virtual", "7");
    sys.set("sr0", "device/type", "5");
    sys.addDisk("sdz", 8, 16, 409600);
    sys.set("sdz", "device/power/runtime_status", "suspended");
    const std::string idleStat = "100 0 800 10 50 3 400 20 0 30 30";
    for (auto* n : {"sdq", "sr0", "sdz"}) sys.set(n, "stat", idleStat);
    HVRegistryPaths paths;
    paths.sysfs = (tmp.path / "sys").string();
    HVDiskRegistry reg(paths);
    std::map<std::string, int> opened;
    std::map<std::string, std::string> labels{{"/dev/sdq", "DISK"}, {"/dev/sdq1", "PART"},
                                              {"/dev/sr0", "CD"}, {"/dev/sdz", "ASLEEP"}};
    reg.setProber([&](const std::string& node) {
        ++opened[node];
        return HVDeviceProperties{{"ID_FS_LABEL", labels[node] + std::to_string(opened[node])}};
    });
    auto label = [&](const std::string& name, HVProbe probe) {
        Value d = reg.describe(*reg.device(name), nullptr, probe);
        const Value* v = d.get(HVDiskKey::VolumeName);
        return v && v->isString() ? v->string() : std::string("-");
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string device;
        HVProbe probe;
        std::string label;  // the label seen; the number counts the device's opens
    } steps[] = {
        {"first look", [] {}, "sdq", HVProbe::Idle, "DISK1"},
        {"again", [] {}, "sdq", HVProbe::Idle, "DISK1"},
        {"cached", [] {}, "sdq", HVProbe::Cached, "DISK1"},
        {"asked afresh", [] {}, "sdq", HVProbe::Fresh, "DISK2"},
        {"a partition first", [] {}, "sdq1", HVProbe::Idle, "PART1"},
        {"written to through a partition",
         [&] { sys.set("sdq", "stat", "100 0 800 10 51 3 408 21 0 31 31"); }, "sdq1", HVProbe::Idle, "PART2"},
        {"the disk after the write", [] {}, "sdq", HVProbe::Idle, "DISK3"},
        {"resized", [&] { sys.set("sdq", "size", "409601"); }, "sdq", HVProbe::Idle, "DISK4"},
        {"new medium", [&] { sys.set("sdq", "diskseq", "9"); }, "sdq", HVProbe::Idle, "DISK5"},
        {"optical drive, periodic", [] {}, "sr0", HVProbe::Idle, "-"},
        {"optical drive, asked", [] {}, "sr0", HVProbe::Cached, "CD1"},
        {"optical drive, periodic after", [] {}, "sr0", HVProbe::Idle, "CD1"},
        {"optical drive written to", [&] { sys.set("sr0", "stat", "1 0 8 1 1 0 8 1 0 1 1"); }, "sr0",
         HVProbe::Idle, "CD1"},
        {"optical drive, new medium", [&] { sys.set("sr0", "diskseq", "8"); }, "sr0", HVProbe::Idle, "-"},
        {"sleeping drive", [] {}, "sdz", HVProbe::Idle, "-"},
        {"sleeping drive woken", [&] { sys.set("sdz", "device/power/runtime_status", "active"); }, "sdz",
         HVProbe::Idle, "ASLEEP1"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        EXPECT_EQ(label(st.device, st.probe), st.label);
    }
    EXPECT_EQ(opened, (std::map<std::string, int>{{"/dev/sdq", 5}, {"/dev/sdq1", 2}, {"/dev/sr0", 1}, {"/dev/sdz", 1}}));
}

}  // namespace
