// Apple maps at their limits through the headless driver: names longer than
// their field, block sizes the probe first guesses wrong, wiping a map whose
// own entry claims the whole disk; and a new map of any scheme over another,
// after which every judge finds only the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "shared/apple/AppleTestSupport.h"

using namespace appletest;
using gpttest::q;
using gpttest::run;

namespace {

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, false);
}

std::string partedTable(const std::string& img) {
    std::string out;
    run("parted -s " + q(img) + " print", &out);
    const size_t at = out.find("Partition Table: ");
    return at == std::string::npos ? out : out.substr(at + 17, out.find('\n', at) - at - 17);
}

TEST(AppleLimits, NamesAreCutOnACharacterAndTheProbeTriesTheNextSize) {
    for (const char* tool : {"parted", "mmls", "python3"})
        if (!gpttest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/apple.txt lists it)";
    TempDir d;
    // 31 ASCII bytes and a two-byte character: the field keeps the 31.
    const std::string img = d.path("n.img");
    gpttest::makeImage(img, 64ull << 20);
    ASSERT_EQ(qvdrive("newmap " + q(img) + " apple"), 0);
    const std::string a31(31, 'A');
    ASSERT_EQ(qvdrive("add " + q(img) + " 90000 4096 Apple_HFS " + q(a31 + "\xC3\xA9")), 0);
    std::string out;
    EXPECT_EQ(run("LC_ALL=C.UTF-8 parted -s " + q(img) + " unit s print", &out), 0) << out;
    EXPECT_NE(out.find(a31), std::string::npos) << out;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    EXPECT_NE(out.find("\"name\": \"" + a31 + "\""), std::string::npos) << out;

    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* blockSize;  // realBlockSize shown
        const char* mmls;       // mmls option and a line of its listing
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a descriptor claiming 1536 on a 512-byte map",
         [](const std::string& i) {
             ASSERT_EQ(run("parted -s " + q(i) + " mklabel mac mkpart one hfs+ 1MiB 9MiB"), 0);
             gpttest::writeBytes(i, 2, {0x06, 0x00});
         },
         "512", "-b 512", "0000002048   0000018431   0000016384   Apple_HFS"},
        {"a stale signature at 512 before a 2048-byte map",
         [](const std::string& i) {
             ASSERT_EQ(qvdrive("--block-size 2048 newmap " + q(i) + " apple"), 0);
             ASSERT_EQ(qvdrive("--block-size 2048 add " + q(i) + " 8192 16384 Apple_HFS two"), 0);
             gpttest::writeBytes(i, 0, std::vector<uint8_t>(512, 0));
             gpttest::writeBytes(i, 512, {0x50, 0x4D});
         },
         "2048", "-b 2048", "0000002048   0000006143   0000004096   Apple_HFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = d.path("p.img");
        std::filesystem::remove(p);
        gpttest::makeImage(p, 64ull << 20);
        c.make(p);
        ASSERT_EQ(qvdrive("show " + q(p) + " --json", &out), 0);
        EXPECT_NE(out.find("\"scheme\": \"apple\""), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\"realBlockSize\": ") + c.blockSize), std::string::npos) << out;
        run(std::string("mmls -t mac ") + c.mmls + " " + q(p), &out);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

// A new map over another scheme removes the old one first; wiping an Apple
// map whose own entry claims nearly 2^32 blocks stays inside the map area.
TEST(AppleLimits, NewMapsReplaceTheSchemeOnTheDisk) {
    for (const char* tool : {"parted", "sgdisk", "sfdisk", "blkid"})
        if (!gpttest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/apple.txt lists it)";
    struct Old {
        const char* scheme;
        const char* make;
    };
    const Old olds[] = {{"apple", "parted -s IMG mklabel mac mkpart one hfs+ 1MiB 9MiB"},
                        {"gpt", "sgdisk -o -n 1:2048:+8M IMG"},
                        {"pc", "parted -s IMG mklabel msdos mkpart primary 1MiB 9MiB"}};
    const std::map<std::string, std::string> parted = {{"apple", "mac"}, {"gpt", "gpt"}, {"pc", "msdos"}};
    const std::map<std::string, std::string> blkid = {{"apple", "mac"}, {"gpt", "gpt"}, {"pc", "dos"}};
    for (const Old& o : olds)
        for (const char* scheme : {"apple", "gpt", "pc"}) {
            if (std::string(scheme) == o.scheme) continue;
            SCOPED_TRACE(std::string(o.scheme) + " to " + scheme);
            TempDir d;
            const std::string img = d.path("s.img");
            gpttest::makeImage(img, 64ull << 20);
            std::string make = o.make;
            make.replace(make.find("IMG"), 3, q(img));
            ASSERT_EQ(run(make), 0);
            ASSERT_EQ(qvdrive("newmap " + q(img) + " " + scheme), 0);
            std::string out;
            ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
            EXPECT_NE(out.find(std::string("\"scheme\": \"") + scheme + "\""), std::string::npos) << out;
            EXPECT_EQ(partedTable(img), parted.at(scheme));
            run("blkid -p -o value -s PTTYPE " + q(img), &out, false);
            EXPECT_EQ(out, blkid.at(scheme) + "\n");
        }

    // The map's own entry runs past the disk: the wipe keeps to 63 entries.
    TempDir d;
    const std::string img = d.path("w.img");
    gpttest::makeImage(img, 64ull << 20);
    ASSERT_EQ(run("parted -s " + q(img) + " mklabel mac mkpart one hfs+ 1MiB 9MiB"), 0);
    gpttest::writeBytes(img, 512 + 12, {0xFF, 0xFF, 0xFF, 0xF0});
    std::vector<uint8_t> pattern(512, 0x5A);
    for (uint64_t b = 64; b < 131072; b += 97) gpttest::writeBytes(img, b * 512, pattern);
    const auto before = gpttest::readBytes(img, 64 * 512, (131072 - 64) * 512);
    ASSERT_EQ(qvdrive("newmap " + q(img) + " pc"), 0);
    EXPECT_TRUE(gpttest::readBytes(img, 64 * 512, before.size()) == before);
    EXPECT_EQ(partedTable(img), "msdos");
}

}  // namespace
