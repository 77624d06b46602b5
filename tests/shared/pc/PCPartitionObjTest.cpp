// What PC partitions and boot records answer, the class side of the scheme
// and its type mapping.
#include <gtest/gtest.h>

#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/pc/PCTestSupport.h"

using namespace pctest;

namespace {

// A scheme holding the Apple types, to map from.
class AppleTypes : public PartitionMapClass {
public:
    std::string className() const override { return "AppleTypes"; }
    PartitionTypeScheme typeScheme() const override { return PartitionTypeScheme::Apple; }
    bool isSupportedPartitionType(const std::string&) const override { return true; }
};

struct Fixture {
    TempDir dir;
    std::unique_ptr<OpenImage> image;
    std::shared_ptr<PCPartitionMap> map;
    Fixture() {
        const std::string img = dir.path("o.img");
        gpttest::makeImage(img, 16ull << 20);
        image = std::make_unique<OpenImage>(img);
        map = PCPartitionMap::newMap(image->device);
        for (int i = 0; i < 5; i++)
            map->createPartitionOfType("Linux_Ext2FS", 2048 + 4096 * i, 2048, std::nullopt, -1, {});
    }
    PCPartitionObjRef at(uint64_t block) const {
        return std::static_pointer_cast<PCPartitionObj>(map->partitionAt(block));
    }
};

TEST(PCPartitionObj, BootRecordsAndPartitionsAnswer) {
    Fixture f;
    // An extended code or no code: not a type to create.
    ASSERT_NE(f.at(2048 + 4096 * 4), nullptr);
    EXPECT_EQ(f.map->createPartitionOfType("DOS_Extended", 30720, 2048, std::nullopt, -1, {}), nullptr);
    EXPECT_EQ(f.map->createPartitionOfType("MS_Data_Partition", 30720, 2048, std::nullopt, -1, {}), nullptr);
    struct Row {
        uint64_t block;
        bool bootRecord, system, ignored, movable;
    } rows[] = {
        {0, true, true, false, false},                  // the MBR
        {2048 + 4096 * 4 - 1, true, true, true, false}, // an EBR
        {2048, false, false, false, true},              // a primary
        {2048 + 4096 * 4, false, false, false, true},   // a logical
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.block);
        auto p = f.at(r.block);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->isBootRecord(), r.bootRecord);
        EXPECT_EQ(p->isSystem(), r.system);
        EXPECT_EQ(p->ignoreForMoving(), r.ignored);
        EXPECT_EQ(p->couldMove(), r.movable);
        EXPECT_EQ(p->couldUserMove(), r.movable);
        EXPECT_EQ(p->couldDestroy(), r.movable);
        EXPECT_EQ(p->couldResize(), r.movable);
    }
    EXPECT_EQ(f.at(0)->type(), "PC_master_boot_record");
    EXPECT_EQ(f.at(0)->storedName(), std::optional<std::string>("Master Boot Record"));
    EXPECT_EQ(f.at(2048 + 4096 * 4 - 1)->type(), "Windows_Extended");
    EXPECT_EQ(f.at(2048 + 4096 * 4 - 1)->storedName(), std::optional<std::string>("Extended Boot Record"));

    // Inspector: the maximum size before the minimum size.
    const QVPropertyArray props = f.at(2048)->properties();
    ASSERT_EQ(props.size(), 2u);
    EXPECT_STREQ(props[0]->key(), "Maximum Size");
    EXPECT_STREQ(props[1]->key(), "Minimum Size");

    // No support object, or an invalid filesystem: no new name.
    auto p = f.at(2048);
    p->setFilesystemValidity(2);
    EXPECT_FALSE(p->couldRename());
    EXPECT_FALSE(f.map->supportsNames());

    // A copy carries the PC fields; a copy of the map is deep.
    p->setActive(true);
    auto c = std::static_pointer_cast<PCPartitionObj>(p->copyPartition());
    EXPECT_TRUE(c->isActive());
    auto ebr = std::static_pointer_cast<PCPartitionObj>(f.at(0)->copyPartition());
    EXPECT_EQ(ebr->bootRecordPartitionIDs(), f.at(0)->bootRecordPartitionIDs());
    auto copy = std::static_pointer_cast<PCPartitionMap>(f.map->copy());
    EXPECT_TRUE(copy->isEqual(*f.map));
    EXPECT_EQ(copy->mbrPartitions(), f.map->mbrPartitions());
}

TEST(PCPartitionMapClass, TypesAndClassAnswers) {
    const PCPartitionMapClass& c = PCPartitionMap::classObject();
    EXPECT_EQ(c.order(), 250u);
    EXPECT_EQ(c.userVisibleName(), "PC (MBR)");
    struct Row {
        const char* type;
        bool supported;
    } rows[] = {{"Windows_FAT_32", true}, {"Linux_Ext2FS", true},      {"PC_2a", true},
                {"Windows_Extended", false}, {"DOS_Extended", false}, {"Linux_Extended", false},
                {"PC_00", false},          {"MS_Data_Partition", false}, {"PC_master_boot_record", false}};
    for (const Row& r : rows) EXPECT_EQ(c.isSupportedPartitionType(r.type), r.supported) << r.type;

    const PartitionMapClass& gpt = GPTPartitionMap::classObject();
    PCPartitionObj part(2048, 2048, "MS_Data_Partition", std::nullopt, 1);
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "MS_Data_Partition", gpt), "Windows_FAT_32");
    part.setFilesystemProperties({QVProperty::propertyWithKey("kPropFSType", "FS", QVPropertyTypeString,
                                                              Value(std::string("FAT16")))});
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "MS_Data_Partition", gpt), "Windows_FAT_16");
    const AppleTypes apple;
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "Apple_HFSX", apple), "Apple_HFS");
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "Apple_HFS", apple), "Apple_HFS");
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "PC_2a", c), "PC_2a");
    EXPECT_EQ(c.mapPartitionTypeForPartition(&part, "No_Such_Type", gpt), std::nullopt);

    TempDir d;
    const std::string img = d.path("a.img");
    gpttest::makeImage(img, 4ull << 20);
    OpenImage o(img);
    auto map = PCPartitionMap::newMap(o.device);
    EXPECT_EQ(map->defaultPartitionType(), "Windows_FAT_32");
    EXPECT_FALSE(map->isFull());
    EXPECT_EQ(map->convertSchemes().front(), &GPTPartitionMap::classObject());
    EXPECT_TRUE(map->isNew());
    EXPECT_EQ(map->usableStart(), 0u);
    EXPECT_EQ(map->usableEnd(), (4ull << 20) / 512 - 1);
    // A partition that does not start on a device block is refused on a
    // 4096-byte disk.
    OpenImage k(img, 4096);
    auto map4k = PCPartitionMap::newMap(k.device);
    EXPECT_EQ(map4k->partitionAt(0)->size(), 8u);
    EXPECT_EQ(map4k->createPartitionOfType("Linux_Ext2FS", 2044, 2048, std::nullopt, -1, {}), nullptr);
    EXPECT_NE(map4k->createPartitionOfType("Linux_Ext2FS", 2048, 2048, std::nullopt, -1, {}), nullptr);
    // Records reach device block 0xFFFFFFFF at most: on a 3 TiB disk of
    // 512-byte blocks the usable range ends there, with 4096-byte blocks
    // the whole disk is usable.
    const uint64_t big = 3ull << 40;
    auto large = PCPartitionMap::newMap(std::make_shared<gpttest::ImageDevice>("/dev/big", big, 512));
    EXPECT_EQ(large->usableEnd(), 0xFFFFFFFFull);
    EXPECT_EQ(large->createPartitionOfType("Linux_Ext2FS", 0xFFFFF000ull, 0x2000, std::nullopt, -1, {}), nullptr);
    EXPECT_NE(large->createPartitionOfType("Linux_Ext2FS", 0xFFFFE000ull, 0x2000, std::nullopt, -1, {}), nullptr);
    auto large4k = PCPartitionMap::newMap(std::make_shared<gpttest::ImageDevice>("/dev/big4k", big, 4096));
    EXPECT_EQ(large4k->usableEnd(), big / 512 - 1);
    // A new map's pseudo-partitions may take IDs from a given start.
    const int32_t before = PartitionMap::nextPartitionID();
    auto numbered = PCPartitionMap::newMap(o.device, 0, 900000);
    EXPECT_EQ(numbered->partitionAt(0)->partitionID(), 900000);
    EXPECT_EQ(PartitionMap::nextPartitionID(), before);
}

}  // namespace
