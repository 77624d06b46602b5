// Pure rules: device names, error texts, status mapping, best names,
// IDENTIFY geometry, property decoding and text repair.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <sstream>

#include "disk/DiskTestSupport.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "platform/diskarbitration/DiskRegistry.h"
#include "platform/iokit/AtaIdentify.h"

namespace {

TEST(DiskArbDeviceNames, NodesKernelNamesAndPartitionNames) {
    struct Case {
        std::string name, node, kernel;
    } cases[] = {
        {"sda", "/dev/sda", "sda"},
        {"sda1", "/dev/sda1", "sda1"},
        {"nvme0n1p2", "/dev/nvme0n1p2", "nvme0n1p2"},
        {"loop0p1", "/dev/loop0p1", "loop0p1"},
        {"mmcblk0p1", "/dev/mmcblk0p1", "mmcblk0p1"},
        {"/dev/sdb", "/dev/sdb", "sdb"},
        {"/dev/mapper/vg-root", "/dev/mapper/vg-root", ""},
        {"/dev/../etc/passwd", "/dev/../etc/passwd", ""},
        {"/tmp/disk.img", "/tmp/disk.img", ""},
        {"", "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(hv_device_node_for_name(c.name), c.node) << c.name;
        EXPECT_EQ(hv_kernel_name_for_node(c.name), c.kernel) << c.name;
        // A disk object names its node the same way, raw or not: no raw twins.
        HVDiskRef ref;
        ref.name = c.name;
        auto disk = HVDisk::diskFromRef(ref, nullptr, Value(ValueDict{}));
        EXPECT_EQ(disk->diskDeviceName(), c.node) << c.name;
        EXPECT_EQ(disk->rawDiskDeviceName(), c.node) << c.name;
    }
    struct Part {
        std::string disk;
        unsigned n;
        std::string want;
    } parts[] = {
        {"sda", 1, "sda1"},          {"sdaa", 12, "sdaa12"},       {"nvme0n1", 1, "nvme0n1p1"},
        {"loop0", 1, "loop0p1"},     {"mmcblk0", 1, "mmcblk0p1"}, {"vda", 3, "vda3"},
        {"loop10", 2, "loop10p2"},
    };
    for (auto& p : parts) EXPECT_EQ(hv_partition_kernel_name(p.disk, p.n), p.want);
}

TEST(DiskArbDiskArbitrationText, ErrorCodeTable) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {0xF8DA0001, "General error"},
        {0xF8DA0002, "Device busy"},
        {0xF8DA0003, "Bad argument"},
        {0xF8DA0004, "Locked for exclusive access"},
        {0xF8DA0005, "Out of resources"},
        {0xF8DA0006, "Device not found"},
        {0xF8DA0007, "Device not mounted"},
        {0xF8DA0008, "Operation not permitted"},
        {0xF8DA0009, "Privileged operation"},
        {0xF8DA000A, "Device not ready"},
        {0xF8DA000B, "Device write protected"},
        {0xF8DA000C, "Unsupported operation"},
        {0xF8DA000D, "Unknown error (0xf8da000d)"},
        {0xABC, "Unknown error (0x00000abc)"},
    };
    for (auto& c : cases) EXPECT_EQ(HVDiskArbitration::stringForErrorCode(c.code), c.text);
}

TEST(DiskArbDiskArbitrationText, StatusForSystemAndBusErrors) {
    EXPECT_EQ(hv_da_status_for_errno(EBUSY), HVDAStatus::Busy);
    EXPECT_EQ(hv_da_status_for_errno(EACCES), HVDAStatus::NotPrivileged);
    EXPECT_EQ(hv_da_status_for_errno(EPERM), HVDAStatus::NotPermitted);
    EXPECT_EQ(hv_da_status_for_errno(ENOENT), HVDAStatus::NotFound);
    EXPECT_EQ(hv_da_status_for_errno(EROFS), HVDAStatus::NotWritable);
    EXPECT_EQ(hv_da_status_for_errno(EIO), HVDAStatus::Error);
    EXPECT_EQ(hv_da_status_for_dbus_error("org.freedesktop.UDisks2.Error.DeviceBusy"), HVDAStatus::Busy);
    EXPECT_EQ(hv_da_status_for_dbus_error("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
              HVDAStatus::NotPrivileged);
    EXPECT_EQ(hv_da_status_for_dbus_error("org.freedesktop.UDisks2.Error.NotMounted"), HVDAStatus::NotMounted);
    EXPECT_EQ(hv_da_status_for_dbus_error("org.freedesktop.UDisks2.Error.NotSupported"), HVDAStatus::Unsupported);
    EXPECT_EQ(hv_da_status_for_dbus_error("org.freedesktop.UDisks2.Error.Failed"), HVDAStatus::Error);
}

TEST(DiskArbDiskNames, BestNameRules) {
    struct Case {
        std::string media;
        bool whole;
        std::vector<std::string> ancestors;
        std::string want;
    } cases[] = {
        {"Apple Computer, Inc. Foo Media", true, {}, "Apple Foo"},
        {"  WDC WD10  Media", true, {}, "WDC WD10"},
        {"Media", true, {}, "Media"},
        {"Untitled Media", false, {}, "Untitled Media"},  // a partition keeps its name
        {"Generic Media", true, {" Card Reader ", "USB Stick Pro"}, "USB Stick Pro"},
        {"", true, {}, ""},
    };
    for (auto& c : cases) EXPECT_EQ(hv_best_disk_name(c.media, c.whole, c.ancestors), c.want) << c.media;
}

TEST(DiskArbDiskNames, AtaIdentifyGeometry) {
    std::vector<uint16_t> w(256, 0);
    w[1] = 16383, w[3] = 16, w[6] = 63;
    w[54] = 1024, w[55] = 255, w[56] = 63;
    auto g = hv_ata_identify_geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cylinders, 16383u);  // word 53 bit 0 clear: default geometry
    EXPECT_EQ(g->heads, 16u);
    EXPECT_EQ(g->sectors, 63u);
    w[53] = 0x0007;
    g = hv_ata_identify_geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cylinders, 1024u);
    EXPECT_EQ(g->heads, 255u);
    EXPECT_EQ(g->sectors, 63u);
    EXPECT_FALSE(hv_ata_identify_geometry(std::vector<uint16_t>(56, 1)));

    std::string text;
    for (int i = 0; i < 256; ++i) text += (i == 1 ? "3fff" : "0000") + std::string(i % 8 == 7 ? "\n" : " ");
    auto words = hv_parse_ata_identify_text(text);
    ASSERT_TRUE(words);
    EXPECT_EQ((*words)[1], 0x3fff);
    EXPECT_FALSE(hv_parse_ata_identify_text(text.substr(0, 20)));
    EXPECT_FALSE(hv_parse_ata_identify_text("zzzz " + text));
    EXPECT_FALSE(hv_parse_ata_identify_text(text + " 0000"));
}

TEST(DiskArbDiskNames, PropertyDecoding) {
    EXPECT_EQ(hv_udev_decode("My\\x20Disk\\x2fA"), "My Disk/A");
    EXPECT_EQ(hv_udev_decode("trailing\\x2"), "trailing\\x2");
    auto u = hv_parse_uuid("0fc63daf-8483-4772-8e79-3d69d8477de4");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->size(), 16u);
    EXPECT_EQ((*u)[0], 0x0f);
    EXPECT_EQ((*u)[15], 0xe4);
    EXPECT_FALSE(hv_parse_uuid("1234-ABCD"));  // FAT serial
    EXPECT_FALSE(hv_parse_uuid("0fc63daf-8483-4772-8e79-3d69d8477dzz"));
}

TEST(DiskArbDiskNames, InvalidUtf8BecomesReplacementsAsPythonDecodesIt) {
    // Python's UTF-8 decoder with errors="replace" judges: one U+FFFD for
    // each longest start of a character that breaks off.
    std::vector<std::string> cases = {
        "", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "q\"\\\x01\xFF",
        "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\x9F\xBF",
        "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x90\x80", "\xE2\x82",
        "\xE2\x82x", "\x80\x80", "ok\xC3", std::string("nul\0in", 6), "\xFE\xFF",
    };
    std::mt19937 rng(21);
    for (int i = 0; i < 300; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) {
            unsigned r = rng();
            // Mostly bytes around the lead and continuation ranges.
            s.push_back(static_cast<char>(r % 4 == 0 ? 'a' + r % 26 : 0x80 + (r >> 8) % 0x80));
        }
        cases.push_back(s);
    }
    auto hex = [](const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) h += std::string{d[c >> 4], d[c & 15]};
        return h;
    };
    disktest::TempDir t;
    std::string in;
    for (auto& c : cases) in += hex(c) + "\n";
    disktest::writeFile(t.path / "in.txt", in);
    disktest::writeFile(t.path / "judge.py",
              "import sys\n"
              "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
              "    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex())\n");
    auto r = disktest::run({"python3", (t.path / "judge.py").string(), (t.path / "in.txt").string()});
    ASSERT_EQ(r.status, 0) << "python3 is needed as the judge";
    std::istringstream want(r.out);
    for (auto& c : cases) {
        std::string w;
        ASSERT_TRUE(std::getline(want, w));
        EXPECT_EQ(hex(hv_valid_utf8(c)), w) << hex(c);
    }
}

}  // namespace
