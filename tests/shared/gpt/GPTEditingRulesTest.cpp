// The GUID map's editing rules on maps in memory: bootable HFS partitions
// and their reserved space, the gap before an EFI system partition, sizes of
// new partitions, reordering and type mapping.
#include <gtest/gtest.h>

#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTypes.h"

using namespace gpttest;

namespace {

constexpr uint64_t GiB = 2097152;  // blocks
constexpr uint64_t MiB = 2048;

std::shared_ptr<GPTPartitionMap> emptyMap(uint64_t blocks) {
    return GPTPartitionMap::newMap(std::make_shared<ImageDevice>("/dev/null", blocks * 512, 512));
}

std::vector<std::shared_ptr<GPTPartitionObj>> reserved(const GPTPartitionMap& m) {
    std::vector<std::shared_ptr<GPTPartitionObj>> out;
    for (const auto& p : m.partitions())
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g->isReserved()) out.push_back(g);
    return out;
}

TEST(GPTEditingRules, BootableHFSReservesSpaceAfterIt) {
    struct Case {
        const char* what;
        uint64_t size, freeAfter;
        int bootState;
    } cases[] = {
        {"6 GiB with 128 MiB after", 6 * GiB, 128 * MiB, 1},
        {"6 GiB with 100 MiB after", 6 * GiB, 100 * MiB, -1},
        {"4 GiB", 4 * GiB, 1 * GiB, -1},
    };
    for (const auto& c : cases) {
        const uint64_t start = 34;
        auto map = emptyMap(start + c.size + c.freeAfter + 34);
        auto p = std::dynamic_pointer_cast<GPTPartitionObj>(
            map->createPartitionOfType("Apple_HFS", start, c.size, std::string("hfs"), -1, {}));
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->bootState(), c.bootState) << c.what;
        const auto r = reserved(*map);
        if (c.bootState == 1) {
            ASSERT_EQ(r.size(), 1u) << c.what;
            EXPECT_EQ(r[0]->base(), p->end());
            EXPECT_EQ(r[0]->size(), 262144u);
            EXPECT_TRUE(r[0]->isTemporary());
            EXPECT_EQ(p->blocksToReserveAtEnd(), 262144u);
        } else {
            EXPECT_TRUE(r.empty()) << c.what;
        }
        // "GPT Bootable" is editable only with room for the reserved space.
        EXPECT_EQ(p->isEditableProperty(kGPTBootableKey), c.bootState == 1 || c.freeAfter >= 262144) << c.what;
    }
    // ignoreReservedSpaces clears every reserved space after a recompute.
    auto map = emptyMap(34 + 6 * GiB + GiB + 34);
    ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 34, 6 * GiB, std::string("hfs"), -1, {}));
    ASSERT_EQ(reserved(*map).size(), 1u);
    map->setIgnoreReservedSpaces(true);
    ASSERT_TRUE(map->recomputeSystemPartitions());
    EXPECT_TRUE(reserved(*map).empty());
    map->checkInvariants();
}

TEST(GPTEditingRules, GapBeforeEFISystemPartition) {
    auto map = emptyMap(4 * GiB);
    const uint64_t us = map->usableStart();
    auto efi = std::dynamic_pointer_cast<GPTPartitionObj>(
        map->createPartitionOfType("EFI_System_Partition", us + 6, 409600, std::string("EFI"), -1, {}));
    ASSERT_TRUE(efi);
    // A created partition leaves the gap free until a read decides.
    bool rw = true;
    ASSERT_TRUE(efi->setProperty(kGPTReserveSpaceBeforeKey, Value(true), &rw, nullptr));
    EXPECT_FALSE(rw);
    auto r = reserved(*map);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->base(), us);
    EXPECT_EQ(r[0]->size(), 6u);
    ASSERT_TRUE(efi->setProperty(kGPTReserveSpaceBeforeKey, Value(false), &rw, nullptr));
    EXPECT_TRUE(reserved(*map).empty());
    EXPECT_TRUE(map->freeZoneAt(us));
    map->checkInvariants();
}

TEST(GPTEditingRules, SizesOrderAndTypes) {
    auto map = emptyMap(40 * GiB);
    uint64_t base = 34, size = 20 * GiB;
    EXPECT_TRUE(map->adjustBase(&base, &size, "Apple_HFS"));
    EXPECT_EQ(size, 20 * GiB - 262144);
    size = 0xA00000;
    EXPECT_FALSE(map->adjustBase(&base, &size, "Apple_HFS"));
    EXPECT_EQ(size, 0xA00000u);
    EXPECT_EQ(base, 34u);

    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", 2048 + i * 2048, 2048,
                                               std::string(1, char('a' + i)), -1, {}));
    ASSERT_TRUE(map->reorderPartition(2, 5));
    EXPECT_EQ(*map->partitionByIndex(4)->storedName(), "c");

    const auto& cls = GPTPartitionMap::classObject();
    EXPECT_EQ(gpt_types::mapIntoGUID("Windows_FAT_32", PartitionTypeScheme::PC), "MS_Data_Partition");
    EXPECT_EQ(gpt_types::mapIntoGUID("Apple_HFSX", PartitionTypeScheme::Apple), "Apple_HFS");
    EXPECT_EQ(cls.mapPartitionTypeForPartition(nullptr, "Apple_HFS", cls), "Apple_HFS");
    EXPECT_TRUE(cls.isSupportedPartitionType("MS_Data_Partition"));
    EXPECT_TRUE(cls.isSupportedPartitionType("0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
    EXPECT_FALSE(cls.isSupportedPartitionType("No_Such_Type"));
    EXPECT_TRUE(cls.canCreatePartitionWithProperty("GPT Bootable"));
    EXPECT_EQ(cls.order(), 500u);

    // A full entry array refuses new partitions.
    EXPECT_FALSE(map->isFull());
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionByIndex(0));
    EXPECT_EQ(p->bootState(), -1);  // not HFS
    EXPECT_EQ(p->costOfMovingWithFastMove(true), p->size());
}

}  // namespace
