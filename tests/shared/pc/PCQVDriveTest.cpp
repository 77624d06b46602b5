// The headless driver on PC maps: newmap, add and show --json against
// sfdisk --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "shared/pc/PCTestSupport.h"
#include "testkit/Tools.h"

using namespace pctest;
using gpttest::q;
using gpttest::run;

namespace {

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, false);
}

// The partitions of `show --json` as PartList lines (device blocks).
PartList shown(const std::string& img, const std::string& opts = "") {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "m=json.load(sys.stdin)\n"
        "r=m['realBlockSize']//512\n"
        "ids={p['id']:p for p in m['partitions']}\n"
        "for p in m['partitions']:\n"
        "  if p['free']: continue\n"
        "  if p['bootRecord']:\n"
        "    if p['id'] in m['mbrPartitions']: print('ext',p['base']//r,'%x'%int(p['pcType'],16))\n"
        "  else: print(p['base']//r,p['size']//r,'%x'%int(p['pcType'],16)+(' *' if p['active'] else ''))\n";
    EXPECT_EQ(run(std::string(QVDRIVE_PATH) + " " + opts + " show " + q(img) + " --json | python3 -c " + q(py), &out,
                  false),
              0);
    PartList lines;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(PCQVDrive, NewMapAddAndShow) {
    PC_REQUIRE_TOOL("sfdisk");
    PC_REQUIRE_TOOL("python3");
    TempDir d;
    const std::string img = d.path("d.img");
    gpttest::makeImage(img, 64ull << 20);
    ASSERT_EQ(qvdrive("newmap " + q(img) + " pc"), 0);
    const char* adds[] = {"2048 8192 Windows_FAT_32", "10240 8192 Windows_NTFS", "18432 4096 Linux_Ext2FS",
                          "24576 4096 Linux_Swap", "30720 4096 PC_2a"};
    for (const char* a : adds) ASSERT_EQ(qvdrive("add " + q(img) + " " + a), 0) << a;
    std::string out;
    EXPECT_TRUE(sfdiskVerifyClean(img, &out)) << out;
    const PartList ours = shown(img);
    EXPECT_EQ(ours.size(), 6u);
    EXPECT_EQ(ours, sfdiskPartitions(img));
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    EXPECT_NE(out.find("\"scheme\": \"pc\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"writable\": true"), std::string::npos) << out;

    // Refusals change nothing: no free block before a logical, an extended
    // type, an overlap.
    const auto before = gpttest::readBytes(img, 0, 40 * 1024 * 512);
    EXPECT_EQ(qvdrive("add " + q(img) + " 34816 4096 Linux_Ext2FS"), 1);
    EXPECT_EQ(qvdrive("add " + q(img) + " 40960 4096 Windows_Extended"), 1);
    EXPECT_EQ(qvdrive("add " + q(img) + " 4096 4096 Linux_Ext2FS"), 1);
    EXPECT_EQ(gpttest::readBytes(img, 0, before.size()), before);

    // A record that cannot be placed: shown, but the map is not written.
    pctest::patchRecord(img, 0, 3, 0, 0x83, 4096, 4096);
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    EXPECT_NE(out.find("\"writable\": false"), std::string::npos) << out;
    const auto patched = gpttest::readBytes(img, 0, 40 * 1024 * 512);
    EXPECT_EQ(qvdrive("add " + q(img) + " 40960 4096 Linux_Ext2FS"), 1);
    EXPECT_EQ(gpttest::readBytes(img, 0, patched.size()), patched);

    // A 4096-byte-sector image, judged by mmls.
    const std::string k = d.path("k.img");
    gpttest::makeImage(k, 64ull << 20);
    ASSERT_EQ(qvdrive("--block-size 4096 newmap " + q(k) + " pc"), 0);
    for (const char* a : adds) ASSERT_EQ(qvdrive("--block-size 4096 add " + q(k) + " " + a), 0) << a;
    const PartList four = shown(k, "--block-size 4096");
    EXPECT_NE(std::find(four.begin(), four.end(), "3840 512 2a"), four.end());
    if (testkit::require_judge("mmls", "pcmap.txt")) {
        run("mmls -b 4096 -t dos " + q(k), &out);
        EXPECT_NE(out.find("0000003840   0000004351   0000000512   Unknown Type (0x2a)"), std::string::npos) << out;
    }
}

// The ID of the partition at a base (512-byte blocks), from `show --json`.
std::string idAt(const std::string& img, uint64_t base) {
    std::string out;
    run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json | python3 -c " +
            q("import json,sys\nfor p in json.load(sys.stdin)['partitions']:\n"
              "  if not p['free'] and not p['bootRecord'] and p['base']==" + std::to_string(base) +
              ": print(p['id'])\n"),
        &out, false);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A damaged chain keeps what was read before the damage, read-only: the
// partitions sfdisk lists before it are shown, and a commit changes no byte.
TEST(PCQVDrive, DamagedChainsAreShownReadOnly) {
    for (const char* tool : {"sfdisk", "mmls", "python3"})
        if (!gpttest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/pcmap.txt lists it)";
    const char* script =
        "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40960, type=5\n"
        "start=12288, size=4096, type=83\nstart=18432, size=4096, type=83\nstart=24576, size=4096, type=83\n";
    struct Case {
        const char* what;
        uint32_t start;  // of the second EBR's link record
    } cases[] = {{"a loop", 6144}, {"a link past the end", 0xFFFFFF00u}, {"a link to a block without signature", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("c.img");
        gpttest::makeImage(img, 64ull << 20);
        ASSERT_EQ(sfdiskScript(img, script), 0);
        // The second EBR (at 16384) links on to the third.
        patchRecord(img, 16384ull * 512, 1, 0, 0x05, c.start, 100);
        std::string out;
        ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0) << out;
        EXPECT_NE(out.find("\"scheme\": \"pc\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"writable\": false"), std::string::npos) << out;
        const PartList ours = shown(img);
        for (const char* line : {"2048 8192 83", "12288 4096 83", "18432 4096 83"})
            EXPECT_NE(std::find(ours.begin(), ours.end(), line), ours.end()) << line;
        run("mmls -t dos " + q(img), &out);
        EXPECT_NE(out.find("0000012288"), std::string::npos) << out;
        const auto before = gpttest::readBytes(img, 0, gpttest::fileSize(img));
        EXPECT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + q("delete " + idAt(img, 2048)), &out),
                  1)
            << out;
        EXPECT_NE(out.find("damaged"), std::string::npos) << out;
        EXPECT_TRUE(gpttest::readBytes(img, 0, before.size()) == before);
    }
}

// Maps other tools make are edited as they are: primaries after the
// extended partition stay primaries with their numbers, an extended type of
// 0x05 or 0x85 stays, and a protective type is refused as a PC type. (Four
// partitions or fewer all become primaries, so each map keeps five.)
TEST(PCQVDrive, OtherToolsLayoutsAreEditedAsTheyAre) {
    for (const char* tool : {"sfdisk", "python3"})
        if (!gpttest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/pcmap.txt lists it)";
    struct Case {
        const char* what;
        const char* script;
        uint64_t deleted;         // base of the logical partition deleted
        std::vector<std::string> kept;  // sfdisk --dump lines after the commit
    };
    const Case cases[] = {
        {"primaries after the extended partition",
         "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=20480, type=5\n"
         "start=30720, size=8192, type=83\nstart=38912, size=8192, type=83\n"
         "start=12288, size=4096, type=83\nstart=18432, size=4096, type=83\nstart=24576, size=4096, type=83\n",
         24576,
         {"img1 : start=        2048, size=        8192, type=83", "img3 : start=       30720, size=        8192, type=83",
          "img4 : start=       38912, size=        8192, type=83", "img5 : start=       12288, size=        4096, type=83",
          "img6 : start=       18432, size=        4096, type=83"}},
        {"extended type 0x85",
         "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40960, type=85\n"
         "start=12288, size=4096, type=83\nstart=18432, size=4096, type=83\nstart=24576, size=4096, type=83\n"
         "start=30720, size=4096, type=83\nstart=36864, size=4096, type=83\n",
         36864, {"type=85", "img6 : start=       18432, size=        4096, type=83"}},
        {"extended type 0x05",
         "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40960, type=5\n"
         "start=12288, size=4096, type=83\nstart=18432, size=4096, type=83\nstart=24576, size=4096, type=83\n"
         "start=30720, size=4096, type=83\nstart=36864, size=4096, type=83\n",
         36864, {"type=5\n", "img6 : start=       18432, size=        4096, type=83"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("img");
        gpttest::makeImage(img, 64ull << 20);
        ASSERT_EQ(sfdiskScript(img, c.script), 0);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(img) + " --commit " + q("delete " + idAt(img, c.deleted)), &out), 0) << out;
        EXPECT_TRUE(sfdiskVerifyClean(img, &out)) << out;
        run("sfdisk --dump " + q(img), &out, false);
        const std::string dump = out;
        for (const std::string& line : c.kept) EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
        EXPECT_EQ(dump.find("start=       " + std::to_string(c.deleted)), std::string::npos) << dump;
    }

    TempDir d;
    const std::string img = d.path("ee.img");
    gpttest::makeImage(img, 64ull << 20);
    ASSERT_EQ(qvdrive("newmap " + q(img) + " pc"), 0);
    const auto before = gpttest::readBytes(img, 0, 1 << 20);
    std::string out;
    EXPECT_EQ(qvdrive("add " + q(img) + " 2048 4096 EFI_Indicator", &out), 1) << out;
    EXPECT_EQ(qvdrive("run " + q(img) + " --commit " + q("create 2048 4096 EFI_Indicator x"), &out), 1) << out;
    EXPECT_TRUE(gpttest::readBytes(img, 0, before.size()) == before);
}

// The writer keeps to the reader's limit on boot records: a chain at the
// limit takes no further logical partition, and still reads whole.
TEST(PCQVDrive, ChainsStayWithinTheReadersLimit) {
    if (!gpttest::haveTool("mmls")) GTEST_SKIP() << "mmls is not installed (scripts/packages/pcmap.txt lists it)";
    TempDir d;
    const std::string img = d.path("long.img");
    gpttest::makeImage(img, 16ull << 20);
    const uint32_t n = uint32_t(PCPartitionMap::kMaxBootRecords) - 1;  // EBRs the reader follows
    gpttest::writeBytes(img, 510, {0x55, 0xAA});
    patchRecord(img, 0, 0, 0, 0x0F, 2, 4 * n);
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t ebr = 2 + 4ull * i;
        gpttest::writeBytes(img, ebr * 512 + 510, {0x55, 0xAA});
        patchRecord(img, ebr * 512, 0, 0, 0x83, 1, 2);
        if (i + 1 < n) patchRecord(img, ebr * 512, 1, 0, 0x05, 4 * (i + 1), 4);
    }
    std::string out;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    EXPECT_NE(out.find("\"writable\": true"), std::string::npos);
    const auto before = gpttest::readBytes(img, 0, gpttest::fileSize(img));
    EXPECT_EQ(qvdrive("add " + q(img) + " 8192 2048 Linux_Ext2FS", &out), 1) << out;
    EXPECT_TRUE(gpttest::readBytes(img, 0, before.size()) == before);
    run("mmls -t dos " + q(img) + " | grep -c 'Linux (0x83)'", &out, false);
    EXPECT_EQ(std::stoi(out), int(n));
}

}  // namespace
