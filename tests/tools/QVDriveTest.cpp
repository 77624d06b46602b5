#include <gtest/gtest.h>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"

using namespace gpttest;

namespace {

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, false);
}

// Partitions of `show --json`, one "base size type name" line each.
std::string showPartitions(const std::string& img, const std::string& opts = "") {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "m=json.load(sys.stdin)\n"
        "print(m['scheme'],m['blockSize'],m['realBlockSize'],m['repairState'])\n"
        "for p in m['partitions']:\n"
        "  if not p['free'] and not p['temporary']: print(p['base'],p['size'],p['typeGUID'],p['uniqueGUID'],p['name'])\n";
    EXPECT_EQ(run(std::string(QVDRIVE_PATH) + " " + opts + " show " + q(img) + " --json | python3 -c " + q(py),
                  &out, false),
              0);
    return out;
}

std::string sfdiskPartitions(const std::string& img) {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "t=json.load(sys.stdin)['partitiontable']\n"
        "print('gpt',512,512,0)\n"
        "for p in t['partitions']: print(p['start'],p['size'],p['type'].upper(),p['uuid'].upper(),p.get('name',''))\n";
    EXPECT_EQ(run("sfdisk --json " + q(img) + " | python3 -c " + q(py), &out, false), 0);
    return out;
}

TEST(QVDrive, NewMapAddAndShow) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("d.img");
    makeImage(img, 64ull << 20);
    std::string out;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    EXPECT_NE(out.find("\"scheme\": \"none\""), std::string::npos) << out;
    ASSERT_EQ(qvdrive("newmap " + q(img) + " gpt"), 0);
    ASSERT_EQ(qvdrive("add " + q(img) + " 2048 8192 MS_Data_Partition 'Data One'"), 0);
    ASSERT_EQ(qvdrive("add " + q(img) + " 10240 4096 0FC63DAF-8483-4772-8E79-3D69D8477DE4"), 0);
    run("sgdisk -v " + q(img), &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    EXPECT_EQ(showPartitions(img), sfdiskPartitions(img));

    // Refusals change nothing: an overlap, an unknown type, bad numbers.
    const auto before = readBytes(img, 0, 34 * 512);
    EXPECT_EQ(qvdrive("add " + q(img) + " 4096 8192 MS_Data_Partition"), 1);
    EXPECT_EQ(qvdrive("add " + q(img) + " 20480 8192 No_Such_Type"), 1);
    EXPECT_EQ(qvdrive("add " + q(img) + " 20x 8192 MS_Data_Partition"), 2);
    EXPECT_EQ(qvdrive("frobnicate " + q(img)), 2);
    EXPECT_EQ(qvdrive("newmap " + q(img) + " zfs"), 1);
    EXPECT_EQ(readBytes(img, 0, 34 * 512), before);
}

TEST(QVDrive, ReadsSgdiskImagesAndFourKDisks) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("s.img");
    makeImage(img, 64ull << 20);
    ASSERT_EQ(run("sgdisk -o -n 1:2048:+8M -t 1:EF00 -c 1:EFI -n 2:0:+16M -t 2:8300 -c 2:root " + q(img)), 0);
    EXPECT_EQ(showPartitions(img), sfdiskPartitions(img));

    const std::string k = d.path("k.img");
    makeImage(k, 64ull << 20);
    ASSERT_EQ(qvdrive("--block-size 4096 newmap " + q(k) + " gpt"), 0);
    ASSERT_EQ(qvdrive("--block-size 4096 add " + q(k) + " 2048 8192 Linux_Filesystem four"), 0);
    const std::string shown = showPartitions(k, "--block-size 4096");
    EXPECT_EQ(shown.substr(0, shown.find('\n')), "gpt 512 4096 0");
    EXPECT_NE(shown.find("2048 8192 0FC63DAF-8483-4772-8E79-3D69D8477DE4"), std::string::npos) << shown;
    if (testkit::require_judge("fdisk", "ops.txt")) {
        std::string out;
        run("fdisk -b 4096 -l -o Start,End,Name " + q(k), &out);
        EXPECT_NE(squeeze(out).find(" 256 1279 four"), std::string::npos) << out;
    }
}

}  // namespace
