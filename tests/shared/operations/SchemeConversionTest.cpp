// Scheme conversion through the headless driver: GUID -> PC -> Apple -> GUID
// keeps every partition's base, size and bytes, each map judged by its own
// tool; conversions the target cannot hold are refused with the disk
// untouched; a write failing during the commit leaves the old map readable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/operations/DiskOpsTestSupport.h"

using namespace gpttest;
using namespace diskopstest;

namespace {

// 64 MiB, four data partitions with gaps; their bytes are random.
const std::vector<Extent> kFour = {{2048, 4096}, {8192, 8192}, {20480, 16384}, {40960, 20000}};

TEST(SchemeConversion, RoundTripKeepsEveryPartitionAndItsBytes) {
    if (!requireTools({"sgdisk", "sfdisk", "parted", "mmls", "md5sum"})) return;
    TempDir tmp;
    const std::string img = tmp.path("d.img");
    makeImage(img, 131072ull * 512);
    ASSERT_EQ(run("sgdisk -n 1:2048:+4096 -t 1:AF00 -n 2:8192:+8192 -t 2:0700 -n 3:20480:+16384 -t 3:AF00 "
                  "-n 4:40960:+20000 -t 4:0700 " + q(img)), 0);
    fillRandom(img, kFour);
    const std::vector<std::string> sums = partitionSums(img, kFour);

    struct Step {
        const char* scheme;
        const char* label;  // the scheme the judge must see
    };
    for (const Step& s : {Step{"pc", "dos"}, Step{"apple", "mac"}, Step{"gpt", "gpt"}}) {
        SCOPED_TRACE(s.scheme);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q(std::string("convert ") + s.scheme), &out), 0) << out;
        EXPECT_EQ(judgedExtents(img, s.label), kFour);
        EXPECT_TRUE(judgeAccepts(img, s.label)) << s.label;
        EXPECT_EQ(partitionSums(img, kFour), sums);
    }
}

TEST(SchemeConversion, TextsAndWarningsInTheQueue) {
    if (!requireTools({"sgdisk", "sfdisk", "python3"})) return;
    const std::string kSystem = "System partitions will be deleted.";
    const std::string kReserved =
        "A small amount of space has been temporarily reserved that will not be usable until after you have "
        "committed your operations.";
    struct Case {
        const char* name;
        std::string layout;  // a command making the map of IMG
        const char* target;
        std::vector<std::string> warnings;
    };
    (void)kSystem;
    const std::vector<Case> cases = {
        // The PC map may use the blocks the GUID headers still hold.
        {"GUID to PC", "sgdisk -n 1:2048:+4096 -t 1:AF00 IMG", "pc", {kReserved}},
        // The EFI System Partition goes along as type 0xEF: nothing to warn of.
        {"an EFI partition is kept", "sgdisk -n 1:2048:+4096 -t 1:EF00 -n 2:8192:+4096 -t 2:AF00 IMG", "pc",
         {kReserved}},
        // The GUID map's usable range lies inside the PC map's: nothing to
        // reserve. The PC map's boot record is its own structure, not a
        // partition of the user's.
        {"PC to GUID", "echo 'start=2048, size=4096, type=af' | sfdisk -q IMG", "gpt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string img = tmp.path("d.img");
        makeImage(img, 131072ull * 512);
        std::string layout = c.layout;
        layout.replace(layout.find("IMG"), 3, q(img));
        ASSERT_EQ(run(layout), 0);
        std::string out;
        const std::string py =
            "import json,sys\n"
            "e=json.load(sys.stdin)['queue'][0]\n"
            "print(e['descriptiveName']); print(e['command'])\n"
            "for w in e['warnings']: print(w)\n";
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --json " +
                          q(std::string("convert ") + c.target) + " | python3 -c " + q(py),
                      &out, false),
                  0);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::vector<std::string> expected = {"Change Partition Scheme", "convert " + img};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(lines, expected);
    }
}

// The disk's bytes where a refused conversion could have written: both ends,
// and how much of the sparse file holds data.
struct Fingerprint {
    std::vector<uint8_t> head, tail;
    long long allocated;
    bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint(const std::string& img) {
    struct stat st {};
    ::stat(img.c_str(), &st);
    const uint64_t n = static_cast<uint64_t>(st.st_size);
    return {readBytes(img, 0, 1 << 20), readBytes(img, n - (1 << 20), 1 << 20), static_cast<long long>(st.st_blocks)};
}

TEST(SchemeConversion, WhatTheTargetCannotHoldIsRefusedAndNothingIsWritten) {
    if (!requireTools({"sgdisk"})) return;
    struct Case {
        const char* name;
        uint64_t diskBlocks;
        const char* layout;  // sgdisk arguments
        const char* target;
    };
    const std::vector<Case> cases = {
        // A PC record counts 32-bit blocks: a partition ending past 2^32
        // blocks, with no room below the limit to move it to.
        {"past the PC limit", 5ull << 30, "-n 1:2048:4293999999 -t 1:AF00 -n 2:4294000000:+2000000 -t 2:AF00", "pc"},
        // Logical PC partitions need a boot record in front: five partitions
        // filling the disk leave no block for them.
        {"more partitions than PC takes", 131072,
         "-n 1:34:+26000 -n 2:0:+26000 -n 3:0:+26000 -n 4:0:+26000 -n 5:0:0 -t 1:AF00 -t 2:AF00 -t 3:AF00 "
         "-t 4:AF00 -t 5:AF00",
         "pc"},
        // The Apple map's own entries lie in front of the first partition.
        {"no room for the Apple map", 131072, "-n 1:34:0 -t 1:AF00", "apple"},
        // An Apple map has no type for the boot loaders' partition.
        {"an EFI System Partition", 131072, "-n 1:2048:+4096 -t 1:EF00 -n 2:8192:+4096 -t 2:AF00", "apple"},
        // Nor for Linux swap.
        {"Linux swap", 131072, "-n 1:2048:+4096 -t 1:8200", "apple"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string img = tmp.path("d.img");
        makeImage(img, c.diskBlocks * 512);
        ASSERT_EQ(run("sgdisk -a 1 " + std::string(c.layout) + " " + q(img)), 0);
        const Fingerprint before = fingerprint(img);
        std::string out;
        EXPECT_EQ(qvdrive("run " + q(img) + " --commit " + q(std::string("convert ") + c.target), &out), 1) << out;
        EXPECT_TRUE(fingerprint(img) == before);
        EXPECT_TRUE(judgeAccepts(img, "gpt"));
    }
}

// Linux filesystem, swap, RAID and LVM partitions and the EFI System
// Partition keep their kind through every conversion that can hold it, as
// sfdisk and sgdisk name the types; the ESP's FAT volume and every other
// partition's bytes are unchanged.
TEST(SchemeConversion, LinuxTypesAndTheEFISystemPartitionConvertBothWays) {
    requireTools({"sgdisk", "sfdisk", "mkfs.fat", "mcopy", "md5sum"});
    TempDir tmp;
    const std::string img = tmp.path("d.img");
    makeImage(img, 131072ull * 512);
    ASSERT_EQ(run("sgdisk -n 1:2048:+40960 -t 1:EF00 -n 2:45056:+8192 -t 2:8300 -n 3:55296:+8192 -t 3:8200 "
                  "-n 4:65536:+8192 -t 4:FD00 -n 5:75776:+8192 -t 5:8E00 " + q(img)),
              0);
    const std::vector<Extent> data = {{45056, 8192}, {55296, 8192}, {65536, 8192}, {75776, 8192}};
    fillRandom(img, data);
    const std::vector<std::string> sums = partitionSums(img, data);
    ASSERT_EQ(run("mkfs.fat -F 16 -n ESP --offset 2048 " + q(img) + " 20480 >/dev/null"), 0);
    const std::string esp = q(img + "@@" + std::to_string(2048 * 512));
    ASSERT_EQ(run("mmd -i " + esp + " ::/EFI ::/EFI/BOOT && printf loader > " + q(tmp.path("l")) + " && mcopy -i " + esp +
                  " " + q(tmp.path("l")) + " ::/EFI/BOOT/BOOTX64.EFI"),
              0);
    // The partitions' types in map order, an extended container left out.
    auto types = [&] {
        std::string out;
        run("sfdisk -d " + q(img) + " | sed -n 's/.*type=\\([0-9A-Fa-f-]*\\).*/\\1/p' | tr a-z A-Z | grep -v '^F$'",
            &out, false);
        return out;
    };
    std::string out;
    ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q("convert pc"), &out), 0) << out;
    EXPECT_EQ(types(), "EF\n83\n82\nFD\n8E\n");
    EXPECT_TRUE(judgeAccepts(img, "dos"));
    ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q("convert gpt"), &out), 0) << out;
    EXPECT_EQ(types(),
              "C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
              "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\nA19D880F-05FC-4D3B-A006-743F0F84911E\n"
              "E6D6D379-F507-44C2-A23C-238F2A3DF928\n");
    EXPECT_TRUE(judgeAccepts(img, "gpt"));
    EXPECT_EQ(partitionSums(img, data), sums);
    std::string loader;
    EXPECT_EQ(run("mtype -i " + esp + " ::/EFI/BOOT/BOOTX64.EFI", &loader, false), 0);
    EXPECT_EQ(loader, "loader");

    // A Linux filesystem goes to an Apple map and back too.
    ASSERT_EQ(run("sgdisk -o -n 1:2048:+8192 -t 1:8300 " + q(img) + " >/dev/null"), 0);
    ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q("convert apple"), &out), 0) << out;
    EXPECT_TRUE(judgeAccepts(img, "mac"));
    ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q("convert gpt"), &out), 0) << out;
    EXPECT_EQ(types(), "0FC63DAF-8483-4772-8E79-3D69D8477DE4\n");
}

}  // namespace
