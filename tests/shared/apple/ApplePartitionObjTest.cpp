// Apple partition entries (raw fields, flags, the inspector tree and its
// edits), the support objects of free and map entries, and the type mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/apple/AppleSupportClasses.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/apple/AppleTestSupport.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::shared_ptr<ApplePartitionMap> newMap(uint64_t bytes = 64 * kMiB, uint32_t bs = 512) {
    return ApplePartitionMap::newMap(std::make_shared<gpttest::ImageDevice>("/dev/sdz", bytes, bs));
}

ApplePartitionObjRef create(ApplePartitionMap& map, const std::string& type, uint64_t base, uint64_t size) {
    return std::dynamic_pointer_cast<ApplePartitionObj>(
        map.createPartitionOfType(type, base, size, std::nullopt, -1, {}));
}

QVPropertyRef find(const QVPropertyArray& a, const char* key) {
    for (const auto& p : a) {
        if (std::strcmp(p->key(), key) == 0) return p;
        if (p->children())
            if (auto c = find(*p->children(), key)) return c;
    }
    return nullptr;
}

std::vector<std::string> keys(const QVPropertyArray& a) {
    std::vector<std::string> out;
    for (const auto& p : a) out.push_back(p->key());
    return out;
}

TEST(ApplePartitionObj, NewEntriesAndCopies) {
    auto map = newMap();
    auto p = create(*map, "Apple_HFS", 2048, 4096);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->partStatus(), 0x40000031u);
    EXPECT_EQ(p->dataCnt(), 4096u);
    EXPECT_FALSE(p->isSystem());
    EXPECT_TRUE(p->couldMove() && p->couldDestroy() && p->couldRename());
    auto freeEntry = std::dynamic_pointer_cast<ApplePartitionObj>(map->partitionAt(10000));
    ASSERT_TRUE(freeEntry && freeEntry->isFree());
    EXPECT_TRUE(freeEntry->isSystem());
    EXPECT_EQ(freeEntry->partStatus(), 0u);
    EXPECT_FALSE(freeEntry->couldRename() || freeEntry->couldMove() || freeEntry->couldChangeType());

    // The map's own entry: resized, never moved or destroyed.
    auto m = map->partitionMapPartition();
    EXPECT_TRUE(m->couldResize());
    EXPECT_FALSE(m->couldMove() || m->couldDestroy());
    EXPECT_FALSE(map->movePartitionWithID(m->partitionID(), 100));

    // A copy keeps every raw field; a partition of another scheme resets them.
    p->setBootCksum(0x1234);
    p->setProcessor("68000");
    p->setPartStatus(0x7F);
    auto copy = std::dynamic_pointer_cast<ApplePartitionObj>(p->copy());
    EXPECT_EQ(copy->bootCksum(), 0x1234u);
    EXPECT_EQ(copy->processor(), "68000");
    EXPECT_EQ(copy->partStatus(), 0x7Fu);
    ApplePartitionObj fromApple(static_cast<const PartitionObj&>(*p));
    EXPECT_EQ(fromApple.bootCksum(), 0x1234u);
    GPTPartitionObj gpt(2048, 4096, "Apple_HFS", std::string("x"), 99);
    ApplePartitionObj fromGPT(gpt);
    EXPECT_EQ(fromGPT.partStatus(), 0x40000031u);
    EXPECT_EQ(fromGPT.bootCksum(), 0u);
    EXPECT_EQ(fromGPT.storedName(), std::string("x"));
    // The processor text keeps at most 16 bytes.
    p->setProcessor(std::string(20, 'P'));
    EXPECT_EQ(p->processor(), std::string(16, 'P'));
}

TEST(ApplePartitionObj, InspectorTreeAndEdits) {
    auto map = newMap();
    auto p = create(*map, "Apple_HFS", 2048, 4096);
    p->setBSDName(std::string("/dev/sdz2"));
    const QVPropertyArray tree = p->properties();
    EXPECT_EQ(keys(tree), (std::vector<std::string>{"BSD Name", "First Data Block", "Data Length", "Flags",
                                                    "Boot Settings (Group)", "Driver Signature"}));
    auto flags = find(tree, kAPMFlagsKey);
    ASSERT_TRUE(flags && flags->children());
    EXPECT_EQ(keys(*flags->children()),
              (std::vector<std::string>{"Valid", "Allocated", "In Use", "Boot Valid", "Readable", "Writeable",
                                        "PIC Boot Code", "Automount", "Startup", "Chain Compatible",
                                        "Real Device Driver", "Can Chain"}));
    EXPECT_TRUE(find(tree, kAPMAutomountKey)->value().boolValue());
    EXPECT_FALSE(find(tree, kAPMStartupKey)->value().boolValue());
    EXPECT_EQ(keys(*find(tree, kAPMBootSettingsKey)->children()).size(), 8u);

    bool write = false;
    EXPECT_TRUE(p->setProperty(kAPMStartupKey, Value(true), &write, nullptr));
    EXPECT_TRUE(write);
    EXPECT_EQ(p->partStatus(), 0xC0000031u);
    EXPECT_TRUE(p->setProperty(kAPMValidKey, Value(false), nullptr, nullptr));
    EXPECT_EQ(p->partStatus(), 0xC0000030u);
    EXPECT_FALSE(p->setProperty(kAPMValidKey, Value("yes"), nullptr, nullptr));
    EXPECT_TRUE(p->setProperty(kAPMFlagsKey, Value(0x13u), nullptr, nullptr));
    EXPECT_EQ(p->partStatus(), 0x13u);
    EXPECT_TRUE(p->setProperty(kAPMFirstDataBlockKey, Value(7u), nullptr, nullptr));
    EXPECT_EQ(p->lgDataStart(), 7u);
    EXPECT_TRUE(p->setProperty(kAPMBootEntry2Key, Value(0xABCDu), nullptr, nullptr));
    EXPECT_EQ(p->bootEntry2(), 0xABCDu);
    EXPECT_FALSE(p->setProperty(kAPMProcessorKey, Value(5), nullptr, nullptr));
    EXPECT_TRUE(p->setProperty(kAPMProcessorKey, Value("PowerPC"), nullptr, nullptr));
    EXPECT_EQ(p->processor(), "PowerPC");

    // The driver signature: testing leaves the pad alone; applying stores it
    // big-endian in the first four pad bytes.
    EXPECT_TRUE(p->couldSetProperty(kAPMDriverSignatureKey, Value(0x70747368u)));
    EXPECT_EQ(p->pad()[0], 0u);
    EXPECT_TRUE(p->setProperty(kAPMDriverSignatureHexKey, Value(0x70747368u), nullptr, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->pad().data()), 4), "ptsh");
    EXPECT_EQ(find(p->properties(), kAPMDriverSignatureKey)->value().uint64Value(), 0x70747368u);

    // The checksum is offered for editing but refused; sizes and the group
    // are not offered.
    EXPECT_TRUE(p->isEditableProperty(kAPMBootChecksumKey));
    EXPECT_FALSE(p->setProperty(kAPMBootChecksumKey, Value(1u), nullptr, nullptr));
    EXPECT_FALSE(p->isEditableProperty(kAPMMaximumSizeKey));
    EXPECT_FALSE(p->isEditableProperty(kAPMBootSettingsKey));
    // Through the map, by index.
    EXPECT_FALSE(map->setProperty(kAPMStartupKey, 99, Value(true), nullptr, nullptr));
    EXPECT_TRUE(map->setProperty(kAPMStartupKey, map->indexFromID(p->partitionID()), Value(false), nullptr, nullptr));
}

TEST(ApplePartitionObj, FastMoveCost) {
    auto map = newMap();
    auto p = create(*map, "Apple_HFS", 2048, 4096);
    EXPECT_EQ(p->costOfMovingWithFastMove(true), 4096u);
    static const char kFreeCount[] = "kPropFreeCount";
    const std::pair<uint64_t, uint64_t> cases[] = {{1000, 3096}, {4096, 0}, {5000, 4096}};
    for (const auto& [freeCount, cost] : cases) {
        p->setFilesystemProperties(
            {QVProperty::propertyWithKey(kFreeCount, "Free", QVPropertyTypeSizeBlocks, Value(freeCount))});
        EXPECT_EQ(p->costOfMovingWithFastMove(true), cost) << freeCount;
        EXPECT_EQ(p->costOfMovingWithFastMove(false), 4096u);
    }
}

// The map's own entry cannot shrink below one block per entry, plus one
// when no free space follows it (shrinking then makes a new free entry).
TEST(AppleSupportObjects, MapAreaLimitsAndResize) {
    PartitionMapDetector::sharedPartitionMapDetector();
    for (bool partitionAfter : {false, true}) {
        SCOPED_TRACE(partitionAfter);
        auto map = newMap();
        // 10 entries: the map, partitions and free space.
        if (partitionAfter) {
            ASSERT_TRUE(create(*map, "Apple_HFS", 64, 1000));
            for (int i = 0; i < 3; i++) ASSERT_TRUE(create(*map, "Apple_HFS", 2064 + 2000 * i, 1000));
            ASSERT_TRUE(create(*map, "Apple_HFS", 8064, 131072 - 8064));
        } else {
            for (int i = 0; i < 4; i++) ASSERT_TRUE(create(*map, "Apple_HFS", 2064 + 2000 * i, 1000));
        }
        ASSERT_EQ(map->realPartitionCount(), 10u);
        auto m = map->partitionMapPartition();
        auto support = PartitionSupportClass::supportObjectWithPartition(*m);
        ASSERT_TRUE(support);
        EXPECT_EQ(&support->filesystemSupportClass(), &ApplePartitionMapSupportClass::shared());
        const uint64_t min = *support->minimumVolumeSize();
        EXPECT_EQ(min, partitionAfter ? 11u : 10u);
        EXPECT_EQ(*support->maximumVolumeSize(), 0x80000000u);
        EXPECT_EQ(support->filesystemIsValid(nullptr), std::optional<bool>(true));
        EXPECT_EQ(m->minimumSize(), min);
        EXPECT_EQ(support->resizeVolumeToSize(min - 1, nullptr, nullptr, 1), std::optional<bool>(false));
        EXPECT_EQ(m->size(), 63u);
        EXPECT_EQ(support->resizeVolumeToSize(min, nullptr, nullptr, 1), std::optional<bool>(true));
        EXPECT_EQ(m->size(), min);
        EXPECT_EQ(map->partMapLen(), min);
        EXPECT_EQ(map->realPartitionCount(), partitionAfter ? 11u : 10u);
        map->checkInvariants();
    }
    // Free space: an empty name, never valid, its own size.
    auto map = newMap();
    auto freeEntry = map->partitionAt(1000);
    auto support = PartitionSupportClass::supportObjectWithPartition(*freeEntry);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->volumeName(), std::string());
    EXPECT_EQ(support->filesystemIsValid(nullptr), std::optional<bool>(false));
    EXPECT_EQ(*support->minimumVolumeSize(), freeEntry->size());
    EXPECT_EQ(AppleFreeSupportClass::shared().displayName(), std::string("Unused"));
    EXPECT_EQ(ApplePartitionMapSupportClass::shared().needsCacheToReadSizing(), std::optional<bool>(false));
}

TEST(AppleMapClass, TypesAndMapping) {
    const ApplePartitionMapClass& apple = ApplePartitionMap::classObject();
    EXPECT_EQ(apple.order(), 1000u);
    EXPECT_EQ(apple.userVisibleName(), "Apple");
    EXPECT_TRUE(apple.isSupportedPartitionType("Apple_HFS"));
    EXPECT_TRUE(apple.isSupportedPartitionType("Anything_At_All"));
    for (const char* t : {"", "Apple_Free", "apple_free", "APPLE_partition_map", "A_type_name_longer_than_32_bytes_"})
        EXPECT_FALSE(apple.isSupportedPartitionType(t)) << t;

    auto map = newMap();
    auto p = create(*map, "Apple_HFS", 2048, 4096);
    static const char kFSVersion[] = "FS Version";
    EXPECT_EQ(apple.mapPartitionTypeForPartition(p.get(), "Apple_HFS", GPTPartitionMap::classObject()),
              std::string("Apple_HFS"));
    p->setFilesystemProperties({QVProperty::propertyWithKey(kFSVersion, "Version", QVPropertyTypeNumber, Value(5))});
    EXPECT_EQ(apple.mapPartitionTypeForPartition(p.get(), "Apple_HFS", GPTPartitionMap::classObject()),
              std::string("Apple_HFSX"));
    EXPECT_EQ(apple.mapPartitionTypeForPartition(p.get(), "MS_Data_Partition", GPTPartitionMap::classObject()),
              std::string("Windows_FAT_32"));
    EXPECT_EQ(apple.mapPartitionTypeForPartition(p.get(), "Whatever", apple), std::string("Whatever"));
    EXPECT_EQ(apple.mapPartitionTypeForPartition(p.get(), "No_Such_Type", GPTPartitionMap::classObject()),
              std::nullopt);
    const auto schemes = map->convertSchemes();
    ASSERT_EQ(schemes.size(), 2u);
    EXPECT_EQ(schemes[0], &GPTPartitionMap::classObject());
    EXPECT_EQ(schemes[1], &PCPartitionMap::classObject());
    EXPECT_EQ(map->defaultPartitionType(), std::string("Apple_HFS"));
}

TEST(AppleMapEditing, ReorderAndSort) {
    auto map = newMap();
    create(*map, "Apple_HFS", 40000, 1000);
    create(*map, "Apple_HFS", 2048, 1000);
    const auto before = map->partitions();
    EXPECT_FALSE(map->canReorderPartition(1));  // free
    EXPECT_TRUE(map->canReorderPartition(0));
    // Past the end of the shortened list: to the end.
    ASSERT_TRUE(map->reorderPartition(0, 100));
    EXPECT_EQ(map->partitions().back(), before[0]);
    ASSERT_TRUE(map->sortPartitions());
    for (size_t i = 1; i < map->partitions().size(); i++)
        EXPECT_LT(map->partitions()[i - 1]->base(), map->partitions()[i]->base());
    map->checkInvariants();
}

}  // namespace
