// Where the New Partition sheet puts a partition: the six location modes as
// tables over GUID and PC maps made in memory, with every placement judged
// valid also taken by the map itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/app/QVPartitionPlacement.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"

namespace {

using QVPlacement::Request;

constexpr uint64_t kDisk = 204800;  // 100 MiB of 512-byte blocks

// Three partitions with free space between them:
//   A [2048, 22528)  B [30720, 40960)  C [61440, 102400)
// GUID: free [34, 2048) 2014, [22528, 30720) 8192, [40960, 61440) 20480,
// [102400, 204767) 102367. PC: the first is [1, 2048) 2047 and the last
// [102400, 204800) 102400.
std::shared_ptr<PartitionMap> threePartitions(bool gpt, const std::string& type) {
    auto dev = std::make_shared<FixedMapDevice>("/dev/synthetic", kDisk * 512, 512);
    std::shared_ptr<PartitionMap> map;
    if (gpt)
        map = GPTPartitionMap::newMap(dev);
    else
        map = PCPartitionMap::newMap(dev);
    for (auto [base, size] : {std::pair<uint64_t, uint64_t>{2048, 20480}, {30720, 10240}, {61440, 40960}})
        EXPECT_TRUE(map->createPartitionOfType(type, base, size, std::string("p"), -1, {}));
    return map;
}

// The map index of the partition starting at the block.
int32_t indexAt(const PartitionMap& map, uint64_t base) {
    for (size_t i = 0; i < map.partitions().size(); i++)
        if (map.partitions()[i]->base() == base && !map.partitions()[i]->ignoreForMoving()) return int32_t(i);
    return -1;
}

bool mapTakes(const PartitionMap& map, const std::string& type, uint64_t base, uint64_t size) {
    auto copy = map.copy();
    return copy->createPartitionOfType(type, base, size, std::string("new"), -1, {}) != nullptr;
}

struct Case {
    const char* name;
    bool gpt;
    int mode;
    uint64_t size;         // 0: automatic size
    uint64_t anchorBase;   // modes 1 and 2: the chosen partition by its base
    uint64_t block;        // mode 5
    bool valid;
    uint64_t base, expectedSize;
    uint64_t chosenBase = 0;  // modes 1 and 2: the partition chosen in the end
};

class PlacementTable : public ::testing::TestWithParam<Case> {};

TEST_P(PlacementTable, PlacesAsTheModeSays) {
    const Case& c = GetParam();
    const std::string type = c.gpt ? "Linux_Filesystem" : "Windows_FAT_32";
    auto map = threePartitions(c.gpt, type);
    Request r;
    r.mode = c.mode;
    r.automaticSize = c.size == 0;
    r.size = c.size;
    r.type = type;
    r.partitionIndex = c.anchorBase ? indexAt(*map, c.anchorBase) : -1;
    r.block = c.block;
    const QVPlacement::Result out = QVPlacement::place(*map, r);
    EXPECT_EQ(out.valid, c.valid);
    if (c.valid) {
        EXPECT_EQ(out.base, c.base);
        EXPECT_EQ(out.size, c.expectedSize);
        EXPECT_TRUE(mapTakes(*map, type, out.base, out.size)) << out.base << "+" << out.size;
    }
    if (c.chosenBase) {
        EXPECT_EQ(out.partitionIndex, indexAt(*map, c.chosenBase));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlacementTable,
    ::testing::Values(
        // 0: best fit.
        Case{"gptLargestForAutomaticSize", true, 0, 0, 0, 0, true, 102400, 102367},
        Case{"pcLargestForAutomaticSize", false, 0, 0, 0, 0, true, 102400, 102400},
        Case{"gptExactFitBeforeSmallerFit", true, 0, 8192, 0, 0, true, 22528, 8192},
        Case{"gptExactFitOfTheFirstSpace", true, 0, 2014, 0, 0, true, 34, 2014},
        Case{"gptSmallestThatHolds", true, 0, 10000, 0, 0, true, 40960, 10000},
        Case{"gptSmallestThatHoldsSmall", true, 0, 4096, 0, 0, true, 22528, 4096},
        Case{"gptNothingHolds", true, 0, 150000, 0, 0, false, 0, 0},
        Case{"pcExactFitBeforeSmallerFit", false, 0, 20480, 0, 0, true, 40960, 20480},
        // 1: ending where the chosen partition starts.
        Case{"gptBeforeFlushWithCustomSize", true, 1, 4096, 61440, 0, true, 57344, 4096, 61440},
        Case{"gptBeforeTakesTheSpaceForAutomaticSize", true, 1, 0, 61440, 0, true, 40960, 20480, 61440},
        Case{"gptBeforeTheFirstPartition", true, 1, 0, 2048, 0, true, 34, 2014, 2048},
        Case{"pcBeforeFlush", false, 1, 1024, 30720, 0, true, 29696, 1024, 30720},
        // A chosen partition without room gives way to the first with room.
        Case{"gptBeforeTooSmallMovesOn", true, 1, 10000, 30720, 0, true, 51440, 10000, 61440},
        // 2: at the start of the space after the chosen partition.
        Case{"gptAfter", true, 2, 4096, 2048, 0, true, 22528, 4096, 2048},
        Case{"gptAfterLastForAutomaticSize", true, 2, 0, 61440, 0, true, 102400, 102367, 61440},
        Case{"pcAfter", false, 2, 1000, 30720, 0, true, 40960, 1000, 30720},
        Case{"gptAfterTooSmallMovesOn", true, 2, 30000, 30720, 0, true, 102400, 30000, 61440},
        Case{"gptAfterNoneHolds", true, 2, 150000, 2048, 0, false, 0, 0},
        // 3: at the start of the first free space.
        Case{"gptFirst", true, 3, 1000, 0, 0, true, 34, 1000},
        Case{"gptFirstAutomatic", true, 3, 0, 0, 0, true, 34, 2014},
        Case{"gptFirstTooSmall", true, 3, 3000, 0, 0, false, 0, 0},
        Case{"pcFirst", false, 3, 2047, 0, 0, true, 1, 2047},
        // 4: at the end of the last free space.
        Case{"gptLastEndsAtTheEnd", true, 4, 4096, 0, 0, true, 204767 - 4096, 4096},
        Case{"gptLastAutomatic", true, 4, 0, 0, 0, true, 102400, 102367},
        Case{"pcLastEndsAtTheEnd", false, 4, 204800 - 102400 - 1000, 0, 0, true, 103400, 101400},
        Case{"gptLastTooSmall", true, 4, 102368, 0, 0, false, 0, 0},
        // 5: at the typed block.
        Case{"gptAtBlock", true, 5, 4096, 0, 45000, true, 45000, 4096},
        Case{"gptAtBlockAutomaticTakesTheRoom", true, 5, 0, 0, 45000, true, 45000, 16440},
        Case{"gptAtBlockExactRoom", true, 5, 16440, 0, 45000, true, 45000, 16440},
        Case{"gptAtBlockPastTheRoom", true, 5, 16441, 0, 45000, false, 0, 0},
        Case{"gptAtBlockInsideAPartition", true, 5, 100, 0, 10000, false, 0, 0},
        Case{"gptAtBlockPastTheDisk", true, 5, 100, 0, 204767, false, 0, 0},
        Case{"pcAtBlock", false, 5, 100, 0, 204700, true, 204700, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// A size of 0, an unknown mode and a typed type the scheme cannot hold are
// refused; the clamp lowers a size above the free space to it.
TEST(Placement, RefusesZeroSizeUnknownModeAndUnsupportedTypes) {
    auto map = threePartitions(true, "Linux_Filesystem");
    Request r;
    r.type = "Linux_Filesystem";
    r.automaticSize = false;
    r.size = 0;
    EXPECT_FALSE(QVPlacement::place(*map, r).valid);
    r.size = 100;
    r.mode = 6;
    EXPECT_FALSE(QVPlacement::place(*map, r).valid);
    r.mode = 0;
    EXPECT_TRUE(QVPlacement::place(*map, r).valid);
    r.otherType = true;
    r.type = "No_Such_Type_At_All";
    EXPECT_FALSE(QVPlacement::place(*map, r).valid);

    Request big;
    big.type = "Linux_Filesystem";
    big.automaticSize = false;
    big.size = 10'000'000;
    big.clamp = true;
    const auto out = QVPlacement::place(*map, big);
    ASSERT_TRUE(out.clampedSize);
    EXPECT_EQ(*out.clampedSize, 102367u);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.base, 102400u);
    big.clamp = false;
    EXPECT_FALSE(QVPlacement::place(*map, big).valid);
}

// On a map without partitions the locations that refer to one have none;
// an empty disk is one free space.
TEST(Placement, EmptyMapHasNoAnchors) {
    auto dev = std::make_shared<FixedMapDevice>("/dev/synthetic", kDisk * 512, 512);
    auto map = GPTPartitionMap::newMap(dev);
    EXPECT_TRUE(QVPlacement::anchorIndexes(*map).empty());
    Request r;
    r.type = "Linux_Filesystem";
    auto out = QVPlacement::place(*map, r);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.base, 34u);
    EXPECT_EQ(out.size, 204733u);
    for (int mode : {1, 2}) {
        r.mode = mode;
        out = QVPlacement::place(*map, r);
        EXPECT_FALSE(out.valid) << mode;
        EXPECT_EQ(out.partitionIndex, -1);
    }
}

// A large HFS partition on a GUID map keeps 262,144 blocks free after it:
// every mode leaves them, and a block typed into them has no room.
TEST(Placement, GuidReserveAfterLargeHfsIsKeptInEveryMode) {
    const uint64_t disk = 16ull << 21;  // 16 GiB
    auto dev = std::make_shared<FixedMapDevice>("/dev/synthetic", disk * 512, 512);
    auto map = GPTPartitionMap::newMap(dev);
    const uint64_t end = map->usableEnd() + 1;
    // One partition near the end; the free space before it is 12 GiB.
    const uint64_t tailBase = end - 2048 * 1024;
    ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", tailBase, 2048 * 1024, std::string("t"), -1, {}));
    const uint64_t reserve = GPTPartitionMap::kBlocksToReserveAtEnd;
    const uint64_t space = tailBase - 34;
    Request r;
    r.type = "Apple_HFS";
    r.automaticSize = true;
    for (int mode : {0, 1, 3, 4}) {
        r.mode = mode;
        r.partitionIndex = indexAt(*map, tailBase);
        const auto out = QVPlacement::place(*map, r);
        ASSERT_TRUE(out.valid) << mode;
        EXPECT_EQ(out.size, space - reserve) << mode;
        EXPECT_EQ(out.base, 34u) << mode;
        EXPECT_LE(out.base + out.size + reserve, tailBase) << mode;
        EXPECT_TRUE(mapTakes(*map, r.type, out.base, out.size)) << mode;
    }
    // A custom size before the partition ends the reserve before it.
    r.mode = 1;
    r.automaticSize = false;
    r.size = 12ull << 20;  // 6 GiB
    auto out = QVPlacement::place(*map, r);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.base + out.size, tailBase - reserve);
    EXPECT_TRUE(mapTakes(*map, r.type, out.base, out.size));
    // Typed into the reserve: no room, whatever the size.
    r.mode = 5;
    r.block = tailBase - reserve / 2;
    r.size = 8;
    EXPECT_FALSE(QVPlacement::place(*map, r).valid);
    EXPECT_FALSE(QVPlacement::roomAtBlock(*map, r.block, r.type));
    r.automaticSize = true;
    EXPECT_FALSE(QVPlacement::place(*map, r).valid);
    // Just before it: room up to the reserve.
    r.block = tailBase - reserve - 4096;
    out = QVPlacement::place(*map, r);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.size, 4096u);
}

// The location pop-up lists every partition but those kept out of moves (the
// extended boot records of a PC map's logical partitions) by their index in
// the map; the master boot record is listed.
TEST(Placement, AnchorsSkipPartitionsKeptOutOfMoves) {
    auto map = threePartitions(false, "Windows_FAT_32");
    for (uint64_t base : {110000, 130000})
        ASSERT_TRUE(map->createPartitionOfType("Windows_FAT_32", base, 8192, std::nullopt, -1, {}));
    size_t kept = 0;
    for (const auto& p : map->partitions()) kept += p->ignoreForMoving();
    ASSERT_GT(kept, 0u);
    const auto anchors = QVPlacement::anchorIndexes(*map);
    EXPECT_EQ(anchors.size() + kept, map->partitions().size());
    for (int32_t i : anchors) EXPECT_FALSE(map->partitions()[size_t(i)]->ignoreForMoving());
    EXPECT_EQ(map->partitions()[size_t(anchors[0])]->base(), 0u);
    // After the master boot record: the free space at the disk's start, less
    // the block a sixth partition's boot record may need.
    Request r;
    r.mode = QVPlacement::AfterPartition;
    r.type = "Windows_FAT_32";
    r.partitionIndex = anchors[0];
    const auto out = QVPlacement::place(*map, r);
    EXPECT_EQ(out.partitionIndex, anchors[0]);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.base, 2u);
}

// A fifth partition on a PC map makes partitions logical, each with its boot
// record in the block before it: the room the map keeps is taken in front of
// the new partition, and one placed before a partition that becomes logical
// ends a block short of it.
TEST(Placement, PcRoomForBootRecords) {
    auto map = threePartitions(false, "Windows_FAT_32");
    ASSERT_TRUE(map->createPartitionOfType("Windows_FAT_32", 110000, 8192, std::nullopt, -1, {}));
    struct Expect {
        int mode;
        uint64_t size;
        uint64_t anchorBase, block;
        bool valid;
        uint64_t base, placedSize;
    };
    const Expect table[] = {
        {0, 0, 0, 0, true, 118194, 86606},        // after the fourth: two blocks kept in front
        {3, 0, 0, 0, true, 3, 2045},              // the disk's start
        {4, 4096, 0, 0, true, 204800 - 4096, 4096},
        {1, 4096, 110000, 0, true, 105903, 4096},  // the fourth becomes logical
        {1, 0, 110000, 0, true, 102402, 7597},
        {2, 1000, 30720, 0, true, 40962, 1000},
        {5, 100, 0, 118192, false, 0, 0},          // inside the kept blocks
        {5, 100, 0, 118194, true, 118194, 100},
    };
    for (const Expect& e : table) {
        Request r;
        r.mode = e.mode;
        r.automaticSize = e.size == 0;
        r.size = e.size;
        r.type = "Windows_FAT_32";
        r.partitionIndex = e.anchorBase ? indexAt(*map, e.anchorBase) : -1;
        r.block = e.block;
        const auto out = QVPlacement::place(*map, r);
        EXPECT_EQ(out.valid, e.valid) << "mode " << e.mode << " size " << e.size;
        if (!e.valid || !out.valid) continue;
        EXPECT_EQ(out.base, e.base) << "mode " << e.mode << " size " << e.size;
        EXPECT_EQ(out.size, e.placedSize) << "mode " << e.mode << " size " << e.size;
        EXPECT_TRUE(mapTakes(*map, r.type, out.base, out.size)) << "mode " << e.mode;
    }
}

// The default name steps past names the map already holds.
TEST(Placement, DefaultNameStepsPastTakenNames) {
    auto dev = std::make_shared<FixedMapDevice>("/dev/synthetic", kDisk * 512, 512);
    auto map = GPTPartitionMap::newMap(dev);
    EXPECT_EQ(QVPlacement::defaultName(*map), "New Partition");
    ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", 2048, 2048, std::string("New Partition"), -1, {}));
    EXPECT_EQ(QVPlacement::defaultName(*map), "New Partition 1");
    ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", 8192, 2048, std::string("New Partition 1"), -1, {}));
    ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", 16384, 2048, std::string("New Partition 3"), -1, {}));
    EXPECT_EQ(QVPlacement::defaultName(*map), "New Partition 2");
}

}  // namespace
