// Maps whose device block is larger than the model's 512-byte block: a
// base or size off the device-block grid is refused before it is queued,
// and a move to a whole device block carries the volume with it, as the
// judges and the volume's own reader at the new start confirm.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shared/gpt/GPTTestSupport.h"
#include "testkit/LoopDevice.h"

using namespace gpttest;

namespace {

const std::string kDrive = QVDRIVE_PATH;

std::string idAt(const std::string& opts, const std::string& img, uint64_t base) {
    std::string out;
    run(kDrive + " " + opts + " show " + q(img) + " --json | python3 -c " +
            q("import json,sys\nfor p in json.load(sys.stdin)['partitions']:\n"
              "  if not p['free'] and not p['temporary'] and p['base']==" + std::to_string(base) +
              ": print(p['id'])\n"),
        &out, false);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The judge's verdict on the image, seen with its device block size.
std::string judge(const std::string& scheme, uint32_t bs, const std::string& img, bool* clean) {
    std::string out;
    *clean = false;
    if (scheme == "apple") {
        *clean = run("mmls -b " + std::to_string(bs) + " -t mac " + q(img), &out) == 0;
        return out;
    }
    testkit::LoopDevice::Options o;
    o.blockSize = bs;
    testkit::LoopDevice loop(img, o);
    if (loop.path().empty()) return "no loop device: " + loop.error();
    const std::string& dev = loop.path();
    if (scheme == "gpt") {
        *clean = run("sgdisk -v " + q(dev), &out) == 0 && out.find("No problems found") != std::string::npos;
    } else {
        *clean = run("sfdisk --verify " + q(dev), &out) == 0 && out.find("No errors detected") != std::string::npos;
    }
    return out;
}

TEST(DeviceBlockGrid, OffGridBasesAndSizesAreRefusedAndMovesKeepTheVolume) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices of 4096-byte blocks need root";
    for (const char* tool : {"sgdisk", "sfdisk", "mmls", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/gpt.txt lists it)";
    struct Case {
        const char* scheme;
        uint32_t bs;
        const char* type;
    };
    for (const Case& c : {Case{"gpt", 4096, "MS_Data_Partition"}, Case{"pc", 4096, "Windows_FAT_16"},
                          Case{"apple", 2048, "Apple_HFS"}}) {
        SCOPED_TRACE(c.scheme);
        TempDir d;
        const std::string img = d.path("d.img");
        makeImage(img, 64ull << 20);
        const std::string o = "--block-size " + std::to_string(c.bs);
        std::string out;
        ASSERT_EQ(run(kDrive + " " + o + " newmap " + q(img) + " " + c.scheme, &out), 0) << out;
        ASSERT_EQ(run(kDrive + " " + o + " add " + q(img) + " 8192 16384 " + c.type + " data", &out), 0) << out;
        ASSERT_EQ(run(kDrive + " fat format " + q(img) + " --size 16384 --type 16 --label GRID --offset 8192", &out),
                  0)
            << out;
        const std::string id = idAt(o, img, 8192);
        ASSERT_FALSE(id.empty());
        const auto before = readBytes(img, 0, fileSize(img));

        // Off the grid: a base, a size, a move destination.
        for (const std::string& op : {std::string("create 60001 800 ") + c.type + " x",
                                     std::string("create 60000 5 ") + c.type + " x",
                                     std::string("create 60000 8003 ") + c.type + " x", "move " + id + " 60001"}) {
            EXPECT_EQ(run(kDrive + " " + o + " run " + q(img) + " --commit " + q(op), &out), 1) << op << ": " << out;
            EXPECT_TRUE(readBytes(img, 0, fileSize(img)) == before) << op;
        }
        EXPECT_NE(out.find("device block"), std::string::npos) << out;

        // On the grid the move goes through and the volume is at its new start.
        ASSERT_EQ(run(kDrive + " " + o + " run " + q(img) + " --commit " + q("move " + id + " 60000"), &out), 0)
            << out;
        EXPECT_EQ(idAt(o, img, 60000), id);
        EXPECT_EQ(run(kDrive + " fat info " + q(img) + " --offset 60000", &out), 0) << out;
        EXPECT_NE(out.find("GRID"), std::string::npos) << out;
        bool clean = false;
        out = judge(c.scheme, c.bs, img, &clean);
        EXPECT_TRUE(clean) << out;
        if (std::string(c.scheme) == "apple") {
            EXPECT_NE(out.find("0000015000"), std::string::npos) << out;
        }
    }
}

}  // namespace
