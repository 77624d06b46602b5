// The SYSTEM hive read only for the MountedDevices window, with the reading
// the fix-up shares: on FAT and NTFS volumes opened read-only over a
// writable image, the values are those hivexget reads and the image keeps
// every byte. And the window's rows from the values, as a table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/pc/PCTestSupport.h"
#include "shared/windows/HVFileSystem.h"
#include "shared/windows/HVSystemHive.h"
#include "shared/windows/HiveFixture.h"
#include "shared/windows/MountedDevicesList.h"
#include "shared/windows/WindowsTestSupport.h"

using namespace wintest;
using gpttest::OpenImage;
using gpttest::TempDir;

namespace {

constexpr uint64_t kFAT = 2048, kNTFS = 43008, kSize = 40960;
constexpr const char kHivePath[] = "WINDOWS/SYSTEM32/CONFIG/SYSTEM";

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<NamedValue> someValues() {
    return {{"\\DosDevices\\C:", mountedDevice(kDiskSignature, kFAT * 512)},
            {"\\??\\Volume{5eed0001-0000-0000-0000-100000000000}", mountedDevice(kDiskSignature, kFAT * 512)},
            {"\\DosDevices\\E:", mountedDevice(0x0BADCAFE, 63 * 512)},
            {"#{otherSortOfName}", {1, 2, 3}}};
}

// Reads the hive of the volume at `base` read-only over a writable image;
// the values, and whether the image kept every byte.
void readBack(const std::string& img, uint64_t base, const std::string& hive) {
    const std::string before = contents(img);
    {
        OpenImage open(img, 512, true);
        auto map = pctest::readMap(open);
        ASSERT_TRUE(map);
        auto fs = HVFileSystem::fileSystemWithPartition(map->partitionAt(base), open.cache.get(),
                                                        kHVFileSystemAcceptUnclean | kHVFileSystemReadOnly);
        ASSERT_TRUE(fs);
        EXPECT_TRUE(fs->isReadOnly());
        EXPECT_EQ(fs->fileForWritingAtPath("/" + std::string(kHivePath)), nullptr);
        // The window gives the folder as the user chose it.
        auto h = HVSystemHive::openMountedDevices(*fs, "/Windows/", false);
        ASSERT_TRUE(h);
        const std::vector<MountedDevicesValue> values = MountedDevicesList::values(*h);
        ASSERT_EQ(values.size(), someValues().size());
        for (const MountedDevicesValue& v : values) {
            SCOPED_TRACE(v.name);
            const auto judged = hivexget(hive, "\\MountedDevices", v.name);
            ASSERT_TRUE(judged);
            EXPECT_EQ(std::string(v.data.begin(), v.data.end()), *judged);
        }
        h.reset();
        fs->closeFileSystem();
        ASSERT_TRUE(open.close());
    }
    EXPECT_TRUE(contents(img) == before) << "the image changed";
}

TEST(SystemHiveTest, AFATVolumeReadOnlyGivesHivexgetsValuesAndKeepsEveryByte) {
    WIN_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "hivexsh", "hivexget");
    TempDir d;
    const std::string img = d.path("disk.img"), hive = d.path("SYSTEM");
    makeDisk(img, 50000, {{kFAT, kSize, "6", true}});
    makeFAT(img, kFAT, kSize);
    makeSystemHive(hive, someValues());
    fatPut(img, kFAT, "/" + std::string(kHivePath), readFile(hive));
    readBack(img, kFAT, hive);
}

TEST(SystemHiveTest, AnNTFSVolumeReadOnlyGivesHivexgetsValuesAndKeepsEveryByte) {
    WIN_REQUIRE_TOOLS("sfdisk", "mkntfs", "ntfscp", "hivexsh", "hivexget");
    TempDir d;
    const std::string img = d.path("disk.img"), hive = d.path("SYSTEM");
    makeDisk(img, 90000, {{kNTFS, kSize, "7", true}});
    makeSystemHive(hive, someValues());
    if (!makeNTFS(img, kNTFS, kSize, {"WINDOWS/SYSTEM32/CONFIG"}, {{kHivePath, readFile(hive)}}))
        GTEST_SKIP() << "folders inside an NTFS volume are made through an ntfs-3g mount, which needs root";
    readBack(img, kNTFS, hive);
}

TEST(SystemHiveTest, RowsJoinAVolumesNamesAndNameThePartitionsOfTheDisksFound) {
    const uint32_t here = 0x11111111, other = 0x22222222, absent = 0x33333333;
    const MountedDevicesDisk chosen{"disk.img", here, {{1048576, "WINSYS"}, {52428800, "DATA"}}};
    struct Case {
        const char* what;
        std::vector<MountedDevicesValue> values;
        std::vector<MountedDevicesRow> rows;
        int disksAsked;  // how many further disks were looked at
    };
    auto v = [](const std::string& name, uint32_t signature, uint64_t offset) {
        return MountedDevicesValue{name, mountedDevice(signature, offset)};
    };
    auto row = [](std::optional<std::string> uuid, std::optional<std::string> drive, std::optional<std::string> disk,
                  std::string partition) {
        MountedDevicesRow r;
        r.uuid = std::move(uuid);
        r.drive = std::move(drive);
        r.disk = std::move(disk);
        r.partition = std::move(partition);
        return r;
    };
    const std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
    const Case cases[] = {
        {"a GUID and a drive letter of one volume make one row",
         {v("\\??\\Volume{" + guid + "}", here, 1048576), v("\\DosDevices\\C:", here, 1048576)},
         {row(guid, "C:", "disk.img", "WINSYS")},
         0},
        {"a disk that is not attached: only the partition's place",
         {v("\\DosDevices\\F:", absent, 32256)},
         {row({}, "F:", {}, "partition at 63 blocks")},
         2},
        {"an offset where no partition starts on a known disk",
         {v("\\DosDevices\\D:", here, 4096)},
         {row({}, "D:", "disk.img", "partition at 8 blocks")},
         0},
        {"another disk is found by its signature, and asked no further",
         {v("\\DosDevices\\G:", other, 2097152), v("\\DosDevices\\H:", other, 1048576)},
         {row({}, "G:", "usb stick", "STICK"), row({}, "H:", "usb stick", "partition at 2048 blocks")},
         1},
        {"values of another length and other names set nothing",
         {{"\\DosDevices\\X:", {1, 2, 3, 4}}, v("#{something}", here, 52428800), v("\\??\\Volume{short}", here, 52428800)},
         {row("short}", {}, "disk.img", "DATA")},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MountedDevicesDisk> others{{"usb stick", other, {{2097152, "STICK"}}}, {"no map", {}, {}}};
        int asked = 0;
        auto next = [&]() -> std::optional<MountedDevicesDisk> {
            if (asked >= static_cast<int>(others.size())) return std::nullopt;
            return others[asked++];
        };
        const auto rows = MountedDevicesList::rows(c.values, chosen, next);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); i++)
            for (const char* column : {"uuid", "drive", "disk", "partition"})
                EXPECT_EQ(*rows[i].column(column), *c.rows[i].column(column)) << "row " << i << " " << column;
        EXPECT_EQ(asked, c.disksAsked);
    }
}

}  // namespace
