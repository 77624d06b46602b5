// The headless driver on PC maps: newmap, add and show --json against
// sfdisk --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "shared/pc/PCTestSupport.h"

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
    if (gpttest::haveTool("mmls")) {
        run("mmls -b 4096 -t dos " + q(k), &out);
        EXPECT_NE(out.find("0000003840   0000004351   0000000512   Unknown Type (0x2a)"), std::string::npos) << out;
    }
}

}  // namespace
