// `qvdrive run SOURCE --commit 'clone ID DEST_IMAGE DEST_ID'`: a FAT32
// partition made by mkfs.fat and filled by mtools, cloned onto a larger
// partition of another image and over a whole image; fsck.fat judges the
// copies and mdir lists them as the source. Refused clones and bad words
// leave both images byte for byte as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shared/gpt/GPTTestSupport.h"

using namespace gpttest;

namespace {

#define CLONE_JUDGE(name)                                                                    \
    do {                                                                                     \
        if (!haveTool(name)) GTEST_SKIP() << name " is not installed (scripts/packages/clone.txt lists it)"; \
    } while (0)

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string qvdrive(const std::string& args, int* status) {
    std::string out;
    *status = run(std::string(QVDRIVE_PATH) + " " + args, &out, true);
    return out;
}

std::string listing(const std::string& img, uint64_t base) {
    std::string out;
    EXPECT_EQ(run("mdir -/ -i " + q(img + "@@" + std::to_string(base * 512)) + " ::/", &out, false), 0);
    return out;
}

int fsckAt(const std::string& img, uint64_t base, uint64_t blocks, std::string* out) {
    TempDir d;
    run("dd if=" + q(img) + " of=" + q(d.path("p.img")) + " bs=512 skip=" + std::to_string(base) +
        " count=" + std::to_string(blocks) + " status=none");
    return run("fsck.fat -n " + q(d.path("p.img")), out, true);
}

// The source: a 48 MiB FAT32 volume with a folder and two files at block
// 2048 (partition 1 of `show`); the destination: 64 MiB and 16 MiB
// partitions, no volumes.
struct Images {
    TempDir d;
    std::string src = d.path("src.img"), dest = d.path("dest.img");
    Images() {
        makeImage(src, 128ull << 20);
        makeImage(dest, 128ull << 20);
        EXPECT_EQ(run("sgdisk -n1:2048:+48M -t1:0700 " + q(src) + " >/dev/null"), 0);
        EXPECT_EQ(run("sgdisk -n1:2048:+64M -t1:0700 -n2:0:+16M -t2:0700 " + q(dest) + " >/dev/null"), 0);
        EXPECT_EQ(run("mkfs.fat -F32 -s 1 -n CLONED --offset 2048 " + q(src) + " 49152 >/dev/null"), 0);
        const std::string at = q(src + "@@1048576");
        EXPECT_EQ(run("head -c 2500000 /dev/urandom > " + q(d.path("big.bin"))), 0);
        EXPECT_EQ(run("mmd -i " + at + " ::/docs"), 0);
        EXPECT_EQ(run("mcopy -i " + at + " " + q(d.path("big.bin")) + " ::/docs/"), 0);
        EXPECT_EQ(run("mcopy -i " + at + " " + q(d.path("big.bin")) + " ::/again.bin"), 0);
    }
    // The ID `show` prints for the partition at a base.
    std::string idAt(const std::string& img, uint64_t base) {
        std::string out;
        run(std::string(QVDRIVE_PATH) + " show " + q(img), &out, false);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            std::string id, b;
            if (l >> id >> b && b == std::to_string(base) && id != "-1") return id;
        }
        return "?";
    }
};

}  // namespace

TEST(QVDriveClone, OntoALargerPartitionAndAWholeDiskTheVolumeIsTheSources) {
    CLONE_JUDGE("sgdisk");
    CLONE_JUDGE("mkfs.fat");
    CLONE_JUDGE("fsck.fat");
    CLONE_JUDGE("mdir");
    Images im;
    const std::string source = bytesOf(im.src);
    int status = 0;
    std::string out = qvdrive("run " + q(im.src) + " --commit " + q("clone " + im.idAt(im.src, 2048) + " " + im.dest + " " +
                                                         im.idAt(im.dest, 2048)),
                              &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("clone " + im.src), std::string::npos) << out;
    std::string judged;
    EXPECT_EQ(fsckAt(im.dest, 2048, 131072, &judged), 0) << judged;
    EXPECT_EQ(listing(im.dest, 2048), listing(im.src, 2048));
    std::string back;
    EXPECT_EQ(run("mtype -i " + q(im.dest + "@@1048576") + " ::/docs/big.bin > " + q(im.d.path("back.bin"))), 0);
    EXPECT_EQ(bytesOf(im.d.path("back.bin")), bytesOf(im.d.path("big.bin")));
    EXPECT_EQ(bytesOf(im.src), source);
    // The destination's map is the one it had.
    EXPECT_EQ(run("sgdisk -v " + q(im.dest), &judged, true), 0) << judged;

    const std::string whole = im.d.path("whole.img");
    makeImage(whole, 64ull << 20);
    out = qvdrive("run " + q(im.src) + " --commit " + q("clone " + im.idAt(im.src, 2048) + " " + whole + " -1"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(run("fsck.fat -n " + q(whole), &judged, true), 0) << judged;
    EXPECT_EQ(listing(whole, 0), listing(im.src, 2048));
}

TEST(QVDriveClone, RefusedClonesAndBadWordsWriteNothing) {
    CLONE_JUDGE("sgdisk");
    CLONE_JUDGE("mkfs.fat");
    Images im;
    const std::string a = bytesOf(im.src), b = bytesOf(im.dest);
    const std::string from = im.idAt(im.src, 2048), small = im.idAt(im.dest, 133120);
    struct Case {
        const char* what;
        std::string op;
        int status;
        const char* says;
    } cases[] = {
        {"a destination partition too small", "clone " + from + " " + im.dest + " " + small, 1, "smaller than"},
        {"a missing destination partition", "clone " + from + " " + im.dest + " 999", 1, "No partition has ID"},
        {"a missing source partition", "clone 999 " + im.dest + " " + small, 1, "No partition has ID"},
        {"the source's own disk", "clone " + from + " " + im.src + " -1", 1, "whole disk that holds it"},
        {"a missing destination image", "clone " + from + " " + im.d.path("none.img") + " 1", 1, "none.img"},
        {"a destination ID below -1", "clone " + from + " " + im.dest + " -2", 2, "usage"},
        {"too few words", "clone " + from + " " + im.dest, 2, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        const std::string out = qvdrive("run " + q(im.src) + " --commit " + q(c.op), &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_EQ(bytesOf(im.src), a);
    EXPECT_EQ(bytesOf(im.dest), b);
}
