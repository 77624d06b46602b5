// A map that cannot be written takes no operation: every scheme, a move and
// a create through `qvdrive run --commit`, the image compared byte for byte
// and the judges' listing compared before and after. The same commands on
// the fixture before its fault succeed, so the refusal is the fault's.
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"

using namespace gpttest;

namespace {

const std::string kDrive = QVDRIVE_PATH;

// The ID of the partition at a base (512-byte blocks), from `show --json`.
std::string idAt(const std::string& img, uint64_t base) {
    std::string out;
    run(kDrive + " show " + q(img) + " --json | python3 -c " +
            q("import json,sys\nfor p in json.load(sys.stdin)['partitions']:\n"
              "  if not p['free'] and not p['temporary'] and p['base']==" + std::to_string(base) +
              ": print(p['id'])\n"),
        &out, false);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Case {
    const char* scheme;
    // Builds the fixture without its fault, then adds the fault.
    std::function<void(const std::string&)> make, fault;
    uint64_t moving;       // base of the partition to move
    const char* moveTo;    // a free destination
    const char* create;    // a create in free space
    const char* judge;     // lists the map as another tool reads it
};

void sgdiskMake(const std::string& img) {
    makeImage(img, 64ull << 20);
    run("sgdisk -n 1:2048:10239 -n 2:10240:20479 -n 3:30720:40959 " + q(img));
}

TEST(UnwritableMap, EveryOperationIsRefusedAndTheDiskStaysAsItWas) {
    for (const char* tool : {"sgdisk", "sfdisk", "parted", "python3"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/mover.txt lists it)";
    const std::vector<Case> cases = {
        {"gpt", sgdiskMake,
         [](const std::string& img) {
             // Entry 3 overlaps entry 2: the reader cannot place it.
             editGPT(img, 512, [](std::vector<uint8_t>&, std::vector<uint8_t>& a) {
                 if (a.size() >= 3 * 128) gpt::put64(&a[2 * 128 + 32], 15000);
             });
         },
         2048, "60000", "create 50000 2048 Linux_Filesystem new", "sgdisk -p"},
        {"pc",
         [](const std::string& img) {
             makeImage(img, 64ull << 20);
             run("printf 'start=2048,size=8192,type=83\\nstart=10240,size=10240,type=83\\n"
                 "start=30720,size=10240,type=83\\n' | sfdisk -q " + q(img));
         },
         [](const std::string& img) {
             // Record 3 starts inside record 2.
             std::vector<uint8_t> rec = readBytes(img, 446 + 32, 16);
             gpt::put32(&rec[8], 15000);
             writeBytes(img, 446 + 32, rec);
         },
         2048, "60000", "create 50000 2048 Linux_Ext2FS new", "sfdisk --dump"},
        {"apple",
         [](const std::string& img) {
             makeImage(img, 64ull << 20);
             run("parted -s " + q(img) + " mklabel mac mkpart one hfs+ 1MiB 5MiB mkpart two hfs+ 24MiB 60MiB");
         },
         [](const std::string& img) {
             // The image is cut: the last entry runs past the end.
             std::filesystem::resize_file(img, 40ull << 20);
         },
         2048, "20480", "create 30000 2048 Apple_HFS new", "parted -s -m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        TempDir d;
        const std::string good = d.path("good.img"), img = d.path("bad.img");
        c.make(good);
        std::filesystem::copy_file(good, img);
        c.fault(img);
        std::string out;

        // Without the fault the same commands go through.
        const std::string goodID = idAt(good, c.moving);
        ASSERT_FALSE(goodID.empty());
        EXPECT_EQ(run(kDrive + " run " + q(good) + " --commit " + q("move " + goodID + " " + c.moveTo), &out), 0)
            << out;
        EXPECT_EQ(run(kDrive + " run " + q(good) + " --commit " + q(c.create), &out), 0) << out;

        ASSERT_EQ(run(kDrive + " show " + q(img) + " --json", &out), 0) << out;
        EXPECT_NE(out.find("\"writable\": false"), std::string::npos) << out;
        ASSERT_EQ(run(kDrive + " show " + q(img), &out), 0);
        EXPECT_NE(out.find("not writable: "), std::string::npos) << out;
        const std::vector<uint8_t> before = movertest::readFile(img);
        std::string judged;
        run(std::string(c.judge) + " " + q(img), &judged);
        const std::string id = idAt(img, c.moving);
        ASSERT_FALSE(id.empty());
        for (const std::string& op : {"move " + id + " " + c.moveTo, std::string(c.create), "delete " + id}) {
            EXPECT_EQ(run(kDrive + " run " + q(img) + " --commit " + q(op), &out), 1) << op;
            EXPECT_NE(out.find("cannot be written"), std::string::npos) << op << ": " << out;
            EXPECT_TRUE(movertest::readFile(img) == before) << op;
        }
        std::string after;
        run(std::string(c.judge) + " " + q(img), &after);
        EXPECT_EQ(after, judged);
    }
}

}  // namespace
