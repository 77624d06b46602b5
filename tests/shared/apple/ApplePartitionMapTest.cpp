// The Apple map reader, writer, new maps, growth and invalidation, judged by
// parted, mmls, blkid and hfsutils where installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "shared/apple/AppleMapEntry.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/apple/AppleTestSupport.h"
#include "shared/pc/PCTestSupport.h"
#include "testkit/Tools.h"

using namespace appletest;
using gpttest::fileSize;
using gpttest::makeImage;
using gpttest::q;
using gpttest::readBytes;
using gpttest::run;
using gpttest::writeBytes;

namespace {

constexpr uint64_t kMiB = 1 << 20;

PartitionObjRef create(ApplePartitionMap& map, const std::string& type, uint64_t base, uint64_t size,
                       const std::string& name = "") {
    return map.createPartitionOfType(type, base, size, name.empty() ? std::nullopt : std::optional<std::string>(name),
                                     -1, {});
}

// Maps parted makes read with the bases, sizes and names parted reports, and
// every entry (free ones and the map's own included) where mmls puts it; an
// unchanged map is written back byte for byte.
TEST(AppleMapRead, PartedMapsReadAsPartedAndMmlsReportThem) {
    APPLE_REQUIRE_TOOL("parted");
    APPLE_REQUIRE_TOOL("mmls");
    const char* layouts[] = {
        "mkpart primary hfs 1MiB 20MiB mkpart second 20MiB 40MiB",
        "mkpart a hfs 2MiB 3MiB mkpart b 10MiB 11MiB mkpart c 11MiB 63MiB",
        "",
    };
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        TempDir d;
        const std::string img = d.path("p.img");
        makeImage(img, 64 * kMiB);
        ASSERT_EQ(run("parted -s " + q(img) + " mklabel mac " + layout), 0);
        const std::vector<uint8_t> before = readBytes(img, 0, 64 * 512);
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->realBlockSize(), 512u);
        EXPECT_TRUE(map->unplacedEntries().empty());
        EXPECT_EQ(ourEntries(*map), partedEntries(img));
        EXPECT_EQ(ourSlots(*map), mmlsSlots(img));
        ASSERT_TRUE(map->partitionMapPartition());
        EXPECT_EQ(map->partMapLen(), map->partitionMapPartition()->size());
        EXPECT_EQ(map->usableStart(), 1u);
        EXPECT_EQ(map->usableEnd(), 64 * kMiB / 512 - 1);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
        EXPECT_EQ(readBytes(img, 0, 64 * 512), before);
    }
}

// Maps we make and edit are read by parted, mmls and blkid as we wrote them.
TEST(AppleMapWrite, JudgesAcceptWrittenMaps) {
    APPLE_REQUIRE_TOOL("parted");
    APPLE_REQUIRE_TOOL("mmls");
    TempDir d;
    const std::string img = d.path("w.img");
    makeImage(img, 64 * kMiB);
    {
        OpenImage o(img);
        auto map = ApplePartitionMap::newMap(o.device);
        ASSERT_TRUE(create(*map, "Apple_HFS", 2048, 40960, "Macintosh HD"));
        ASSERT_TRUE(create(*map, "Linux_Ext2FS", 43008, 8192, "linux"));
        ASSERT_TRUE(create(*map, "Apple_UNIX_SVR2", 120000, 11072));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        const EntryList ours = ourEntries(*map);
        EXPECT_EQ(ours.size(), round == 0 ? 4u : 3u);
        EXPECT_EQ(ours, partedEntries(img));
        EXPECT_EQ(ourSlots(*map), mmlsSlots(img));
        EXPECT_EQ(blkidType(img), "mac");
        // The kernel numbers every entry as mmls does (from 1).
        EntryList kernel;
        const auto kernelEntries = map->kernelPartitions();
        ASSERT_TRUE(kernelEntries);
        for (const auto& k : *kernelEntries)
            kernel.push_back(std::to_string(k.number - 1) + " " + std::to_string(k.start) + " " + std::to_string(k.size) +
                             " " + map->partitionByIndex(k.number - 1)->type());
        std::sort(kernel.begin(), kernel.end());
        EXPECT_EQ(kernel, mmlsSlots(img));
        if (round == 1) break;
        // Destroy the middle partition, grow the first into part of its space.
        const uint32_t linux = map->indexFromID(map->partitionAt(43008)->partitionID());
        ASSERT_TRUE(map->destroyPartition(linux));
        ASSERT_TRUE(map->resizePartitionWithID(map->partitionAt(2048)->partitionID(), 45056));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
}

// An HFS volume that hfsutils makes in one of our partitions mounts from the
// image and from a copy of the partition's blocks, and keeps its files when
// we rewrite the map around it.
TEST(AppleMapWrite, HfsutilsUseOurPartitions) {
    APPLE_REQUIRE_TOOL("hformat");
    TempDir d;
    const std::string img = d.path("h.img");
    makeImage(img, 32 * kMiB);
    {
        OpenImage o(img);
        auto map = ApplePartitionMap::newMap(o.device);
        ASSERT_TRUE(create(*map, "Apple_HFS", 4096, 20480, "Volume"));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    const std::string env = "HOME=" + q(d.path("")) + " ";
    const std::string file = d.path("hello.txt");
    makeImage(file, 6);
    writeBytes(file, 0, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(run(env + "hformat -l Judge " + q(img) + " 1"), 0);
    ASSERT_EQ(run(env + "hmount " + q(img) + " 1 && " + env + "hcopy -r " + q(file) + " :hello && " + env +
                  "humount"),
              0);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        ASSERT_TRUE(create(*map, "Apple_HFS", 24576, 20480, "Second"));
        ASSERT_TRUE(create(*map, "Apple_Free_Not", 1024, 1024));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    std::string out;
    ASSERT_EQ(run(env + "hmount " + q(img) + " 1 && " + env + "hvol && " + env + "hls && " + env + "humount", &out),
              0)
        << out;
    EXPECT_NE(out.find("\"Judge\""), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    const std::string part = d.path("part.img");
    ASSERT_EQ(run("dd if=" + q(img) + " of=" + q(part) + " bs=512 skip=4096 count=20480 status=none"), 0);
    ASSERT_EQ(run(env + "hmount " + q(part) + " && " + env + "hcopy -r :hello " + q(d.path("back.txt")) + " && " +
                  env + "humount"),
              0);
    EXPECT_EQ(readBytes(d.path("back.txt"), 0, 6), readBytes(file, 0, 6));
}

// Maps of 2048-byte blocks: found with or without a driver descriptor, and
// whatever block size a broken descriptor claims; bases are four times the
// on-disk values, and a rewrite keeps the block size and clears stray entry
// signatures inside block 0.
TEST(AppleMapBlockSize, EntriesAt2048ByteBlocks) {
    const uint32_t claims[] = {0, 2048, 512, 1, 100, 4097, 65535};
    for (uint32_t claim : claims) {
        SCOPED_TRACE(claim);
        TempDir d;
        const std::string img = d.path("c.img");
        makeImage(img, 8 * kMiB);
        writeRawMap(img, 2048,
                    {{"Apple_partition_map", 1, 63, "Apple"},
                     {"Apple_HFS", 64, 1000, "CD"},
                     {"Apple_Free", 1064, 4096 - 1064, ""}},
                    claim);
        // A stray entry signature in block 0 past the descriptor (a probe
        // without a descriptor would take it for an entry at 1024).
        if (claim == 2048) writeBytes(img, 1024, {0x50, 0x4D});
        {
            OpenImage o(img);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            EXPECT_EQ(map->realBlockSize(), 2048u);
            EXPECT_EQ(ourEntries(*map), (EntryList{"1 4 252 Apple", "2 256 4000 CD"}));
            EXPECT_EQ(map->partMapLen(), 63u);
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        const auto block0 = readBytes(img, 0, 2048);
        EXPECT_EQ(apm::get16(block0.data()), 0x4552);
        EXPECT_EQ(apm::get16(block0.data() + 2), 2048u);
        EXPECT_EQ(apm::get32(block0.data() + 4), 4096u);
        EXPECT_EQ(apm::get16(block0.data() + 1024), 0u);
        EXPECT_EQ(apm::get32(readBytes(img, 2 * 2048 + 84, 4).data()), 1000u);  // data count
        EXPECT_EQ(apm::get32(readBytes(img, 2 * 2048 + 8, 4).data()), 64u);
        OpenImage o(img);
        auto again = readMap(o);
        ASSERT_TRUE(again);
        EXPECT_EQ(ourEntries(*again), (EntryList{"1 4 252 Apple", "2 256 4000 CD"}));
        if (testkit::require_judge("mmls", "apple.txt")) {
            EXPECT_EQ(ourSlots(*again), mmlsSlots(img, 2048));
        }
    }
}

// parted on a loop device of 2048-byte sectors makes a map we read with
// bases scaled by 4, and reads back the map we write there.
TEST(AppleMapBlockSize, PartedOn2048ByteLoopDevice) {
    APPLE_REQUIRE_TOOL("parted");
    TempDir d;
    const std::string img = d.path("l.img");
    makeImage(img, 64 * kMiB);
    EntryList expected;
    {
        pctest::LoopDevice loop(img, 2048);
        PC_REQUIRE_LOOP(loop);
        ASSERT_EQ(run("parted -s " + q(loop.path()) + " mklabel mac mkpart one hfs 1MiB 9MiB mkpart two 9MiB 30MiB"),
                  0);
        for (const std::string& l : partedEntries(loop.path())) {
            unsigned n;
            unsigned long long s, z;
            char name[64] = {};
            std::sscanf(l.c_str(), "%u %llu %llu %63s", &n, &s, &z, name);
            expected.push_back(std::to_string(n) + " " + std::to_string(4 * s) + " " + std::to_string(4 * z) + " " +
                               name);
        }
    }
    ASSERT_EQ(expected.size(), 3u);
    {
        OpenImage o(img, 2048);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->realBlockSize(), 2048u);
        EXPECT_EQ(ourEntries(*map), expected);
        ASSERT_TRUE(create(*map, "Apple_HFS", 30 * 2048, 8192, "three"));
        // Bases and sizes off the 2048-byte grid are refused.
        EXPECT_FALSE(create(*map, "Apple_HFS", 40 * 2048 + 1, 8192));
        EXPECT_FALSE(create(*map, "Apple_HFS", 40 * 2048, 8191));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        expected = ourEntries(*map);
        ASSERT_TRUE(o.close());
    }
    pctest::LoopDevice loop(img, 2048);
    ASSERT_FALSE(loop.path().empty());
    EntryList judged;
    for (const std::string& l : partedEntries(loop.path())) {
        unsigned n;
        unsigned long long s, z;
        char name[64] = {};
        std::sscanf(l.c_str(), "%u %llu %llu %63s", &n, &s, &z, name);
        judged.push_back(std::to_string(n) + " " + std::to_string(4 * s) + " " + std::to_string(4 * z) + " " + name);
    }
    EXPECT_EQ(judged, expected);
}

// Entries the disk cannot hold: a free entry past the end is cut or dropped;
// a data entry past the end, an empty one or one cut by an overlap makes the
// map unwritable, so its entry is never erased.
TEST(AppleMapRead, EntriesThatCannotBePlaced) {
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        bool writable;
        EntryList expected;
    };
    const Case cases[] = {
        {"free entry past the end is cut",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 100, "A"}, {"Apple_Free", 164, 100000, ""}},
         true,
         {"1 1 63 Apple", "2 64 100 A"}},
        {"free entry beyond the end is dropped",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 100, "A"}, {"Apple_Free", 90000, 10, ""}},
         true,
         {"1 1 63 Apple", "2 64 100 A"}},
        {"data entry past the end",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 100, "A"}, {"Apple_HFS", 8000, 500, "B"}},
         false,
         {"1 1 63 Apple", "2 64 100 A"}},
        {"empty data entry",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 0, "A"}, {"Apple_HFS", 100, 50, "B"}},
         false,
         {"1 1 63 Apple", "2 100 50 B"}},
        {"overlapping data entries",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 100, "A"}, {"Apple_HFS", 100, 50, "B"}},
         false,
         {"1 1 63 Apple", "2 64 36 A", "3 100 50 B"}},
        {"free entry inside a partition is trimmed",
         {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 64, 100, "A"}, {"Apple_Free", 150, 50, ""}},
         true,
         {"1 1 63 Apple", "2 64 100 A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string img = d.path("e.img");
        makeImage(img, 4 * kMiB);  // 8192 blocks
        writeRawMap(img, 512, c.entries, 512);
        const std::vector<uint8_t> before = readBytes(img, 0, 64 * 512);
        pctest::LogCapture log;
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(ourEntries(*map), c.expected);
        EXPECT_EQ(map->unplacedEntries().empty(), c.writable);
        map->checkInvariants();
        // Gaps became free entries, so every block from 1 on is accounted for.
        uint64_t covered = 0;
        for (const auto& z : map->orderedZones()) covered += z->size();
        EXPECT_EQ(covered, map->usableEnd());
        EXPECT_EQ(map->writePartitionMapWithDiskCache(o.cache.get()), c.writable);
        ASSERT_TRUE(o.close());
        if (!c.writable) {
            EXPECT_EQ(readBytes(img, 0, 64 * 512), before);
            EXPECT_TRUE(log.has("could not be placed"));
        }
    }
}

// A map entry declaring more room than lies before the next partition gets
// the capacity that fits: the writer neither writes nor zeroes entries
// inside that partition.
TEST(AppleMapRead, CapacityStopsAtTheNextPartition) {
    TempDir d;
    const std::string img = d.path("f.img");
    makeImage(img, 4 * kMiB);
    writeRawMap(img, 512,
                {{"Apple_partition_map", 1, 200, "Apple"},
                 {"Apple_HFS", 8, 1000, "Tight"},
                 {"Apple_Free", 1008, 8192 - 1008, ""}},
                512);
    const std::vector<uint8_t> data(512, 0xA5);
    for (uint64_t b = 8; b < 40; b++) writeBytes(img, b * 512, data);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->partMapLen(), 7u);
    EXPECT_EQ(map->partitionMapPartition()->size(), 7u);
    EXPECT_TRUE(map->unplacedEntries().empty());
    // Three entries and a fourth: fits; past six it is full.
    ASSERT_TRUE(create(*map, "Apple_HFS", 2008, 100));
    ASSERT_TRUE(create(*map, "Apple_HFS", 3008, 100));
    EXPECT_TRUE(map->isFull());
    EXPECT_FALSE(create(*map, "Apple_HFS", 5008, 100));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    ASSERT_TRUE(o.close());
    for (uint64_t b = 8; b < 40; b++) ASSERT_EQ(readBytes(img, b * 512, 512), data) << b;
}

// A shorter map clears the entries it no longer uses; moves that would need
// more entries than the map holds are refused rather than written short.
TEST(AppleMapWrite, ShorterMapsClearEntriesAndFullMapsRefuseMoves) {
    TempDir d;
    const std::string img = d.path("s.img");
    makeImage(img, 4 * kMiB);
    {
        OpenImage o(img);
        auto map = ApplePartitionMap::newMap(o.device);
        for (int i = 0; i < 4; i++) ASSERT_TRUE(create(*map, "Apple_HFS", 64 + 1000 * i, 1000));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(map->destroyPartition(map->indexFromID(map->partitionAt(64)->partitionID())));
        ASSERT_TRUE(map->destroyPartition(map->indexFromID(map->partitionAt(1064)->partitionID())));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
        const uint32_t n = map->realPartitionCount();
        for (uint32_t k = n + 1; k <= 63; k++)
            EXPECT_EQ(readBytes(img, k * 512, 512), std::vector<uint8_t>(512, 0)) << k;
        EXPECT_EQ(apm::get16(readBytes(img, n * 512, 2).data()), 0x504D);
    }
    // A map of four entries: the map, two partitions and the free end.
    writeRawMap(img, 512,
                {{"Apple_partition_map", 1, 4, "Apple"},
                 {"Apple_HFS", 5, 1000, "A"},
                 {"Apple_HFS", 1005, 1000, "B"},
                 {"Apple_Free", 2005, 8192 - 2005, ""}},
                512);
    for (uint32_t k = 5; k <= 63; k++) writeBytes(img, k * 512, std::vector<uint8_t>(512, 0));
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->partMapLen(), 4u);
    EXPECT_TRUE(map->isFull());
    const int32_t b = map->partitionAt(1005)->partitionID();
    // Into the middle of the free end: two free entries, five in all.
    EXPECT_FALSE(map->movePartitionWithID(b, 5000));
    PartitionMoves moves;
    moves.bases[b] = 5000;
    EXPECT_FALSE(map->movePartitions(moves));
    EXPECT_EQ(map->partitionByID(b)->base(), 1005u);
    // To the end of the free space: still four.
    moves.bases[b] = 8192 - 1000;
    EXPECT_TRUE(map->movePartitions(moves));
    EXPECT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
}

// New maps: 63 entries and the first partition at block 64 of the map's
// block size; a disk too large for 32-bit counts of its media blocks gets
// a larger block size; a full map refuses another partition.
TEST(AppleMapNew, Layouts) {
    struct Case {
        uint64_t bytes;
        uint32_t mediaBlock, required;
        uint32_t B, entries;
        uint64_t freeBase;
    };
    const Case cases[] = {
        {64 * kMiB, 512, 0, 512, 63, 64},
        {3000000000000ull, 512, 0, 1024, 63, 128},
        {64 * kMiB, 2048, 0, 2048, 63, 256},
        {64 * kMiB, 512, 100, 512, 127, 128},
        {64 * kMiB, 512, 64, 512, 127, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        SCOPED_TRACE(c.required);
        auto dev = std::make_shared<gpttest::ImageDevice>("/dev/sdz", c.bytes, c.mediaBlock);
        auto map = ApplePartitionMap::newMap(dev, c.required);
        EXPECT_EQ(map->realBlockSize(), c.B);
        EXPECT_EQ(map->partMapLen(), c.entries);
        ASSERT_EQ(map->partitions().size(), 2u);
        EXPECT_EQ(map->partitions()[0]->type(), "Apple_partition_map");
        EXPECT_EQ(map->partitions()[0]->base(), c.B / 512);
        EXPECT_EQ(map->partitions()[1]->type(), "Apple_Free");
        EXPECT_EQ(map->partitions()[1]->base(), c.freeBase);
        EXPECT_LE(map->realDiskBlocks(), UINT32_MAX);
    }
    auto dev = std::make_shared<gpttest::ImageDevice>("/dev/sdz", 64 * kMiB, 512);
    const int32_t f = PartitionMap::nextPartitionID() + 100;
    auto map = ApplePartitionMap::newMap(dev, 0, f);
    EXPECT_EQ(map->partitions()[0]->partitionID(), f);
    EXPECT_EQ(map->partitions()[1]->partitionID(), f + 1);
    EXPECT_LT(PartitionMap::nextPartitionID(), f);
    // 31 partitions with free space after each make 63 entries in all.
    for (int i = 0; i < 31; i++) ASSERT_TRUE(create(*map, "Apple_HFS", 64 + 2000 * i, 1000)) << i;
    EXPECT_EQ(map->realPartitionCount(), 63u);
    EXPECT_TRUE(map->isFull());
    EXPECT_FALSE(create(*map, "Apple_HFS", 70000, 100));
}

// Growing the map onto a larger disk: the new space becomes free (joining a
// free last entry), and a full map whose last entry is in use cannot grow.
TEST(AppleMapExpand, AfterTheImageGrows) {
    APPLE_REQUIRE_TOOL("parted");
    for (bool lastFree : {true, false}) {
        SCOPED_TRACE(lastFree);
        TempDir d;
        const std::string img = d.path("g.img");
        makeImage(img, 32 * kMiB);
        {
            OpenImage o(img);
            auto map = ApplePartitionMap::newMap(o.device);
            ASSERT_TRUE(create(*map, "Apple_HFS", 2048, 20480, "one"));
            if (!lastFree) {
                ASSERT_TRUE(create(*map, "Apple_HFS", 22528, 65536 - 22528, "two"));
            }
            EXPECT_FALSE(map->couldExpand());
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        ASSERT_EQ(::truncate(img.c_str(), 48 * kMiB), 0);
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->usableEnd(), 65535u);
        ASSERT_TRUE(map->couldExpand());
        const uint32_t before = map->realPartitionCount();
        ASSERT_TRUE(map->expand());
        EXPECT_EQ(map->usableEnd(), 98303u);
        EXPECT_EQ(map->realPartitionCount(), lastFree ? before : before + 1);
        auto last = map->partitionAt(98303);
        ASSERT_TRUE(last && last->isFree());
        EXPECT_EQ(last->base(), lastFree ? 22528u : 65536u);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
        EXPECT_EQ(blkidType(img), "mac");
        if (testkit::require_judge("mmls", "apple.txt")) {
            OpenImage o2(img);
            auto again = readMap(o2);
            ASSERT_TRUE(again);
            EXPECT_EQ(ourSlots(*again), mmlsSlots(img));
        }
        std::string out;
        run("parted -m -s " + q(img) + " unit s print free", &out, false);
        EXPECT_NE(out.find(":98303s:"), std::string::npos) << out;
    }
    // A full map whose last entry is in use has no slot for the new space.
    TempDir d;
    const std::string img = d.path("full.img");
    makeImage(img, 4 * kMiB);
    std::vector<RawEntry> entries = {{"Apple_partition_map", 1, 3, "Apple"}, {"Apple_HFS", 4, 1000, "A"},
                                     {"Apple_HFS", 1004, 2000, "B"}};
    writeRawMap(img, 512, entries, 512);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_FALSE(map->couldExpand());
    }
    entries[0].length = 4;
    entries[1].start = 5;
    entries[1].length = 999;
    writeRawMap(img, 512, entries, 512);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->couldExpand());
}

// After invalidation no scheme reads the disk as Apple, and nothing but the
// entries changed.
TEST(AppleMapInvalidate, DiskNoLongerReadsAsApple) {
    TempDir d;
    const std::string img = d.path("i.img");
    makeImage(img, 8 * kMiB);
    OpenImage o(img);
    auto map = ApplePartitionMap::newMap(o.device);
    ASSERT_TRUE(create(*map, "Apple_HFS", 2048, 2048));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    auto detected = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(o.cache.get(), o.device);
    ASSERT_TRUE(detected.isMap());
    EXPECT_EQ(detected.map->mapClass().className(), "ApplePartitionMap");
    ASSERT_TRUE(map->invalidateWithDiskCache(o.cache.get()));
    int answer = -1;
    EXPECT_FALSE(readMap(o, &answer));
    EXPECT_EQ(answer, 1);
    detected = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(o.cache.get(), o.device);
    EXPECT_TRUE(!detected.isMap() || detected.map->mapClass().className() != "ApplePartitionMap");
    ASSERT_TRUE(o.close());
    if (testkit::require_judge("blkid", "apple.txt")) {
        EXPECT_NE(blkidType(img), "mac");
    }
}

// Names and types: 32 bytes without a terminator read as 32 characters;
// bytes that are not UTF-8 are kept as they were when the entry is
// rewritten; the map's own spellings are taken whatever their case.
TEST(AppleMapRead, NamesAndTypes) {
    TempDir d;
    const std::string img = d.path("n.img");
    makeImage(img, 4 * kMiB);
    const std::string full(32, 'N');
    writeRawMap(img, 512,
                {{"apple_PARTITION_map", 1, 63, "Apple"},
                 {"Apple_HFS", 64, 100, full},
                 {"Apple_HFS", 164, 100, "x"},
                 {"APPLE_FREE", 264, 8192 - 264, ""}},
                0);
    writeBytes(img, 3 * 512 + 16, {'c', 'a', 'f', 0xE9, 0});  // Latin-1 "café"
    const auto rawName = readBytes(img, 3 * 512 + 16, 32);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->partitions()[0]->type(), "Apple_partition_map");
    EXPECT_TRUE(map->partitions()[3]->isFree());
    EXPECT_EQ(map->partitions()[1]->storedName(), full);
    EXPECT_EQ(map->partitions()[2]->storedName(), std::string("caf\xC3\xA9"));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    ASSERT_TRUE(o.close());
    EXPECT_EQ(readBytes(img, 3 * 512 + 16, 32), rawName);
    EXPECT_EQ(readBytes(img, 2 * 512 + 16, 32), std::vector<uint8_t>(full.begin(), full.end()));
    EXPECT_EQ(apm::textFromField(readBytes(img, 512 + 48, 32).data(), 32), "Apple_partition_map");
}

// A block 1 signed "Qv" reads as a disk whose move was interrupted: no
// count check, the count and the counter from the map's own entry, and the
// destinations of the moved partitions.
TEST(AppleMapRead, MarkedMapReadsInRepairState) {
    for (uint32_t B : {512u, 2048u}) {
        SCOPED_TRACE(B);
        const uint32_t r = B / 512;
        TempDir d;
        const std::string img = d.path("q.img");
        makeImage(img, 8 * kMiB);
        std::vector<RawEntry> e = {{"Apple_HFS", 64, 100, "A", 0x5176, 300},
                                   {"Apple_partition_map", 77, 63, "Apple", 0x5176, 4},
                                   {"Apple_HFS", 164, 100, "B", 0x5176, 164},
                                   {"Apple_Free", 264, 1000, "", 0x5176, 264}};
        writeRawMap(img, B, e, B);
        OpenImage o(img, 512);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairState(), 1);
        EXPECT_EQ(map->realBlockSize(), B);
        EXPECT_EQ(map->repairCounter(), 77u);
        EXPECT_EQ(map->partitionMapPartition()->base(), r);
        ASSERT_EQ(map->pendingRepairMoves().size(), 1u);
        EXPECT_EQ(map->pendingRepairMoves().begin()->first, map->partitionAt(64 * r)->partitionID());
        EXPECT_EQ(map->pendingRepairMoves().begin()->second, 300u * r);
    }
    // Cut while marking, the map's own entry (marked first) after an
    // unmarked entry: a repair with nothing to move.
    TempDir d;
    const std::string img = d.path("m.img");
    makeImage(img, 8 * kMiB);
    writeRawMap(img, 512,
                {{"Apple_Driver43", 64, 100, "D", 0x504D, 4},
                 {"Apple_partition_map", 1, 63, "Apple", 0x5176, 4},
                 {"Apple_HFS", 164, 100, "B", 0x504D, 4},
                 {"Apple_Free", 264, 1000, "", 0x5176, 264}},
                512);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairState(), 1);
        EXPECT_TRUE(map->pendingRepairMoves().empty());
        ASSERT_TRUE(map->repairOperation());
        EXPECT_TRUE(map->repairOperation()->calculatedMoves().bases.empty());
        EXPECT_EQ(ourEntries(*map), (EntryList{"1 64 100 D", "2 1 63 Apple", "3 164 100 B"}));
    }
    // A move that ran to its end, cut while the new map was written: every
    // marked entry is at its destination, the rewritten ones where they say.
    writeRawMap(img, 512,
                {{"Apple_partition_map", 0xFFFFFFFF, 63, "Apple", 0x5176, 4},
                 {"Apple_HFS", 64, 100, "A", 0x5176, 500},
                 {"Apple_HFS", 164, 100, "B", 0x504D, 4},
                 {"Apple_Free", 264, 1000, "", 0x5176, 264}},
                512);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->repairState(), 1);
    ASSERT_TRUE(map->repairOperation());
    EXPECT_TRUE(map->repairOperation()->calculatedMoves().bases.empty());
    EXPECT_EQ(ourEntries(*map), (EntryList{"1 1 63 Apple", "2 500 100 A", "3 164 100 B"}));
}

}  // namespace
