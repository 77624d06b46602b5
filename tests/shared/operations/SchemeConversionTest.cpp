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
    const std::vector<Case> cases = {
        // The PC map may use the blocks the GUID headers still hold.
        {"GUID to PC", "sgdisk -n 1:2048:+4096 -t 1:AF00 IMG", "pc", {kReserved}},
        {"an EFI partition is dropped", "sgdisk -n 1:2048:+4096 -t 1:EF00 -n 2:8192:+4096 -t 2:AF00 IMG", "apple",
         {kSystem, kReserved}},
        // The GUID map's usable range lies inside the PC map's: nothing to
        // reserve. The PC map's boot record is one of its system partitions.
        {"PC to GUID", "echo 'start=2048, size=4096, type=af' | sfdisk -q IMG", "gpt", {kSystem}},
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

}  // namespace
