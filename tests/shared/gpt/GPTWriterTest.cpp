// The table writer with slot assignment on plain image files, judged by
// sgdisk, sfdisk and mmls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTSlots.h"
#include "shared/gpt/GPTTables.h"
#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"
#include "testkit/LoopDevice.h"

using namespace gpttest;

namespace {

struct FileIO {
    int fd;
    explicit FileIO(const std::string& p) : fd(::open(p.c_str(), O_RDWR)) {}
    ~FileIO() { ::close(fd); }
    GPTTables::ReadFn reader() {
        return [this](uint64_t o, uint8_t* b, size_t n) { return pread(fd, b, n, off_t(o)) == ssize_t(n); };
    }
    GPTTables::WriteFn writer() {
        return [this](uint64_t o, const uint8_t* b, size_t n) { return pwrite(fd, b, n, off_t(o)) == ssize_t(n); };
    }
    GPTTables::FlushFn flusher() {
        return [this] { return fdatasync(fd) == 0; };
    }
};

const char* kLinuxFS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

GPTSlotPartition part(int id, uint64_t base, uint64_t size, const char* type, const char* name) {
    GPTSlotPartition p;
    p.id = id;
    p.base = base;
    p.size = size;
    p.type = *gpt::guid_from_string(type);
    p.name = name;
    return p;
}

// A new table as a fresh map lays it out (128 entries, usable range between
// the arrays), with the given partitions, written to the image.
void writeNewTable(const std::string& img, uint32_t bs, std::vector<GPTSlotPartition>& parts) {
    FileIO io(img);
    GPTTables t;
    t.realBlockSize = bs;
    t.realDiskBlocks = fileSize(img) / bs;
    const uint64_t arrayBlocks = 128 * 128 / bs;
    t.primaryHeaderArrayStart = 2;
    t.altHeaderArrayStart = t.realDiskBlocks - arrayBlocks - 1;
    GPTHeader h = GPTHeader::makeNew(bs);
    GPTEntryArray a(128, 128);
    GPTSlots::assignSlots(a, parts, bs / 512);
    GPTSlots::compact(a, parts, 0, bs / 512);
    a.fillMissingUniqueGUIDs();
    ASSERT_TRUE(t.write(io.writer(), io.flusher(), h, a, arrayBlocks + 2, t.altHeaderArrayStart - 1));
    EXPECT_EQ(t.status, 3u);
    // the protective MBR
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 1] = mbr[446 + 2] = mbr[446 + 3] = 0xFF;
    mbr[446 + 4] = 0xEE;
    mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
    gpt::put32(&mbr[446 + 8], 1);
    gpt::put32(&mbr[446 + 12], static_cast<uint32_t>(t.realDiskBlocks - 1));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(pwrite(io.fd, mbr.data(), 512, 0), 512);
}

TEST(GPTWriter, NewTablePassesSgdisk) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string img = d.path("n.img");
    makeImage(img, 64ull << 20);
    std::vector<GPTSlotPartition> parts = {part(1, 2048, 8192, kLinuxFS, "alpha"),
                                          part(2, 10240, 16384, kBasicData, "beta")};
    writeNewTable(img, 512, parts);
    std::string out;
    EXPECT_EQ(run("sgdisk -v " + q(img), &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    // Header size 512 and the layout of a fresh map.
    const auto hdr = readBytes(img, 512, 92);
    EXPECT_EQ(gpt::get32(&hdr[12]), 512u);
    EXPECT_EQ(gpt::get64(&hdr[40]), 34u);
    EXPECT_EQ(gpt::get64(&hdr[48]), 131072u - 34);
    EXPECT_EQ(run("sgdisk -p " + q(img), &out), 0);
    EXPECT_NE(out.find("alpha"), std::string::npos) << out;
    EXPECT_NE(out.find("8300"), std::string::npos) << out;
    EXPECT_NE(out.find("0700"), std::string::npos) << out;
    if (testkit::require_judge("mmls", "gpt.txt")) {
        EXPECT_EQ(run("mmls -t gpt " + q(img), &out), 0);
        EXPECT_NE(out.find("0000002048   0000010239   0000008192   alpha"), std::string::npos) << out;
    }
}

TEST(GPTWriter, FourKSectorTable) {
    GPT_REQUIRE_TOOL("fdisk");
    TempDir d;
    const std::string img = d.path("k.img");
    makeImage(img, 64ull << 20);
    std::vector<GPTSlotPartition> parts = {part(1, 2048, 8192, kLinuxFS, "four-k")};
    writeNewTable(img, 4096, parts);
    std::string out;
    ASSERT_EQ(run("fdisk -b 4096 -l -o Device,Start,End,Sectors,Name " + q(img), &out, false), 0) << out;
    EXPECT_NE(out.find("Sector size (logical/physical): 4096 bytes"), std::string::npos) << out;
    EXPECT_NE(squeeze(out).find("k.img1 256 1279 1024 four-k"), std::string::npos) << out;
    EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    if (testkit::require_judge("mmls", "gpt.txt")) {
        EXPECT_EQ(run("mmls -b 4096 -t gpt " + q(img), &out), 0) << out;
        EXPECT_NE(out.find("four-k"), std::string::npos) << out;
    }
    // sgdisk judges a 4096-byte device through a loop device (root only).
    if (geteuid() != 0) {
        testkit::skip_part("sgdisk's judgement of a 4096-byte device needs root for the loop device");
    } else if (testkit::require_judge("sgdisk", "gpt.txt")) {
        testkit::LoopDevice::Options o;
        o.blockSize = 4096;
        testkit::LoopDevice loop(img, o);
        ASSERT_FALSE(loop.path().empty()) << loop.error();
        EXPECT_EQ(run("sgdisk -v " + q(loop.path()), &out), 0);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
}

// New partitions take the lowest free slots; compaction leaves no gap.
TEST(GPTSlots, AssignmentAndCompaction) {
    GPTEntryArray a(128, 128);
    std::vector<GPTSlotPartition> parts = {part(1, 100, 10, kLinuxFS, "a"), part(2, 200, 10, kLinuxFS, "b"),
                                          part(3, 300, 10, kLinuxFS, "c")};
    parts[0].mapIndex = 0;
    parts[1].mapIndex = 5;
    GPTSlots::writeEntry(a, 0, parts[0], 1);
    GPTSlots::writeEntry(a, 5, parts[1], 1);
    a.setAttributes(1, {1, 0, 0, 0, 0, 0, 0, 0});  // left behind by a deleted entry
    a.setFirstLBA(1, 77);
    a.setName(9, "stale");  // a zero type: unused, its bytes kept
    a.setTypeGUID(10, parts[0].type);  // an unowned entry past the scan
    a.setName(10, "gone");
    GPTSlots::assignSlots(a, parts, 1);
    EXPECT_EQ(parts[2].mapIndex, 1u);
    EXPECT_EQ(a.attributes(1)[0], 0);  // cleared for the new partition
    EXPECT_EQ(a.name(9), "stale");
    EXPECT_TRUE(a.isEmpty(10));
    GPTSlots::compact(a, parts, 0, 1);
    EXPECT_EQ(parts[1].mapIndex, 2u);
    EXPECT_EQ(a.name(2), "b");
    for (uint32_t i = 3; i < 128; i++) EXPECT_TRUE(i == 9 ? a.name(9) == "stale" : a.isEmpty(i)) << i;

    // Slots 1..visible are never emptied by the compaction.
    std::vector<GPTSlotPartition> vis = {part(1, 100, 10, kLinuxFS, "v1"), part(2, 200, 10, kLinuxFS, "v2")};
    GPTEntryArray b(128, 128);
    vis[0].mapIndex = 1;
    vis[1].mapIndex = 2;
    GPTSlots::writeEntry(b, 1, vis[0], 1);
    GPTSlots::writeEntry(b, 2, vis[1], 1);
    GPTSlots::compact(b, vis, 2, 1);
    EXPECT_TRUE(b.isEmpty(0));
    EXPECT_EQ(b.name(1), "v1");
    EXPECT_EQ(b.name(2), "v2");

    // movePartition swaps whole slots, unique GUID included.
    GPTEntryArray c(128, 128);
    c.fillMissingUniqueGUIDs();
    const auto g0 = c.uniqueGUID(0);
    std::vector<GPTSlotPartition> mv = {part(1, 100, 10, kLinuxFS, "m")};
    mv[0].mapIndex = 0;
    GPTSlots::writeEntry(c, 0, mv[0], 1);
    GPTSlots::movePartition(c, mv, 0, 3, 1);
    EXPECT_EQ(c.uniqueGUID(3), g0);
    EXPECT_EQ(c.name(3), "m");
    EXPECT_EQ(mv[0].mapIndex, 3u);
}

}  // namespace
