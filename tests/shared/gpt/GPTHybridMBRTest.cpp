// Hybrid MBRs: Windows-visible partitions get MBR records in disk order with
// the PC codes of their filesystems; gdisk reads the result as hybrid.
#include <gtest/gtest.h>

#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTMBRSector.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTestSupport.h"
#include "testkit/Tools.h"

using namespace gpttest;

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    GPTLogHandler old;
    LogCapture() {
        old = gpt_set_log_handler([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { gpt_set_log_handler(old); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

class GPTHybridTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"sgdisk", "gdisk", "mkfs.fat", "mkntfs"})
            if (!haveTool(t)) GTEST_SKIP() << t << " is not installed";
        img = dir.path("h.img");
        makeImage(img, 128ull << 20);
        ASSERT_EQ(run("sgdisk -o -n 1:2048:+16M -t 1:0700 -c 1:fat16 -n 2:0:+32M -t 2:0700 -c 2:ntfs "
                      "-n 3:0:+8M -t 3:AF00 -c 3:hfs -n 4:0:+8M -t 4:0700 -c 4:empty " + q(img)),
                  0);
        const std::string fat = dir.path("fat.img"), ntfs = dir.path("ntfs.img");
        ASSERT_EQ(run("mkfs.fat -C -F 16 " + q(fat) + " 16384"), 0);
        makeImage(ntfs, 32ull << 20);
        ASSERT_EQ(run("mkntfs -F -Q -q " + q(ntfs)), 0);
        ASSERT_EQ(run("dd if=" + q(fat) + " of=" + q(img) + " bs=512 seek=2048 conv=notrunc status=none"), 0);
        ASSERT_EQ(run("dd if=" + q(ntfs) + " of=" + q(img) + " bs=512 seek=34816 conv=notrunc status=none"), 0);
    }
    std::shared_ptr<GPTPartitionMap> read(OpenImage& o) {
        auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(o.device);
        return map->readPartitionMapWithDiskCache(o.cache.get()) == 0 ? map : nullptr;
    }
    bool setVisible(GPTPartitionMap& map, uint64_t base, bool on, HVError* error = nullptr) {
        const auto p = map.partitionAt(base);
        bool requiresWrite = false;
        return map.setProperty(kGPTVisibleInWindowsKey, map.indexFromID(p->partitionID()), Value(on), &requiresWrite,
                               error);
    }
    TempDir dir;
    std::string img;
};

TEST_F(GPTHybridTest, VisiblePartitionsGetRecordsAndCodes) {
    {
        OpenImage o(img);
        auto map = read(o);
        ASSERT_TRUE(map);
        // Marked in reverse disk order; records follow the disk order.
        ASSERT_TRUE(setVisible(*map, 34816, true));
        ASSERT_TRUE(setVisible(*map, 2048, true));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    const GPTMBRSector mbr(readBytes(img, 0, 512).data());
    const MBRRecord r0 = mbr.record(0), r1 = mbr.record(1), r2 = mbr.record(2), r3 = mbr.record(3);
    EXPECT_EQ(r0.type, 0xEE);
    EXPECT_EQ(r0.startLBA, 1u);
    EXPECT_EQ(r0.blockCount, 2047u);
    EXPECT_EQ(r0.startCHS, (chs_bytes{0x00, 0x02, 0x00}));
    EXPECT_EQ(r1.type, 0x0E);  // FAT16
    EXPECT_EQ(r1.startLBA, 2048u);
    EXPECT_EQ(r1.blockCount, 32768u);
    EXPECT_EQ(r2.type, 0x07);  // NTFS
    EXPECT_EQ(r2.startLBA, 34816u);
    EXPECT_EQ(r3, MBRRecord{});

    std::string out;
    run("gdisk -l " + q(img), &out);
    EXPECT_NE(out.find("MBR: hybrid"), std::string::npos) << out;
    run("sgdisk -v " + q(img), &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    if (testkit::require_judge("sfdisk", "gpt.txt")) {
        run("sfdisk --label-nested dos --dump " + q(img), &out);
        EXPECT_NE(squeeze(out).find("start= 2048, size= 32768, type=e"), std::string::npos) << out;
        EXPECT_NE(squeeze(out).find("start= 34816, size= 65536, type=7"), std::string::npos) << out;
    }
    // GPT slots 1 and 2 hold the visible partitions, as MBR slots 1 and 2.
    run("sgdisk -i 2 " + q(img), &out);
    EXPECT_NE(out.find("First sector: 2048 "), std::string::npos) << out;
    run("sgdisk -i 3 " + q(img), &out);
    EXPECT_NE(out.find("First sector: 34816 "), std::string::npos) << out;

    // Read back: visibility and codes come from block 0.
    OpenImage o(img);
    auto map = read(o);
    ASSERT_TRUE(map);
    auto fat = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(2048));
    EXPECT_TRUE(fat->visibleInWindows());
    EXPECT_EQ(fat->mbrType(), 0x0E);
    EXPECT_EQ(map->mbrPartitions()[1], fat->partitionID());
    EXPECT_EQ(map->mbrPartitions()[0], -1);

    // Turning visibility off gives a protective MBR again.
    ASSERT_TRUE(setVisible(*map, 2048, false));
    ASSERT_TRUE(setVisible(*map, 34816, false));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    ASSERT_TRUE(o.close());
    run("gdisk -l " + q(img), &out);
    EXPECT_NE(out.find("MBR: protective"), std::string::npos) << out;
    const GPTMBRSector pm(readBytes(img, 0, 512).data());
    EXPECT_EQ(pm.record(0).blockCount, (128u << 20) / 512 - 1);
    EXPECT_EQ(pm.record(0).startCHS, (chs_bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pm.record(1), MBRRecord{});
}

TEST_F(GPTHybridTest, AtMostThreeVisible) {
    OpenImage o(img);
    auto map = read(o);
    ASSERT_TRUE(map);
    ASSERT_TRUE(setVisible(*map, 2048, true));
    ASSERT_TRUE(setVisible(*map, 34816, true));
    ASSERT_TRUE(setVisible(*map, map->partitionByIndex(2)->base(), true));  // the HFS partition
    HVError err;
    EXPECT_FALSE(setVisible(*map, map->partitionByIndex(3)->base(), true, &err));
    EXPECT_EQ(err.domain, "GPTErrorDomain");
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(err.localizedDescription.rfind("Due to technical constraints, Quorvane will only allow you", 0), 0u);
    EXPECT_FALSE(std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionByIndex(3))->visibleInWindows());
    // Setting a value to what it is asks for no write.
    bool requiresWrite = true;
    EXPECT_TRUE(map->setProperty(kGPTVisibleInWindowsKey, 0, Value(true), &requiresWrite, nullptr));
    EXPECT_FALSE(requiresWrite);

    // The HFS partition uses its PC code; an unformatted basic data
    // partition probes as FAT32 (0x0C); an unreadable boot sector fails.
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    ASSERT_TRUE(o.cache->flush());
    const GPTMBRSector mbr(readBytes(img, 0, 512).data());
    EXPECT_EQ(mbr.record(3).type, 0xAF);
    ASSERT_TRUE(setVisible(*map, map->partitionByIndex(2)->base(), false));
    ASSERT_TRUE(setVisible(*map, map->partitionByIndex(3)->base(), true));
    auto copy = std::static_pointer_cast<GPTPartitionMap>(map->copy());
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    ASSERT_TRUE(o.cache->flush());
    EXPECT_EQ(GPTMBRSector(readBytes(img, 0, 512).data()).record(3).type, 0x0C);

    FailingDiskCache failing(*o.cache);
    failing.failReadsAt = copy->partitionByIndex(3)->base() * 512 + 10;
    LogCapture log;
    EXPECT_FALSE(copy->writePartitionMapWithDiskCache(&failing));
    EXPECT_TRUE(log.has("Problem reading disk at offset"));
}

}  // namespace
