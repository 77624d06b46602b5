#include <gtest/gtest.h>

#include "base/HVException.h"
#include "shared/model/DiskRegion.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/model/QVLog.h"
#include "shared/TestScheme.h"

namespace {

TEST(DiskRegion, ExtentArithmetic) {
    struct Case {
        uint64_t base, size, b, l, wantBase, wantSize;
    } cases[] = {
        {100, 50, 150, 10, 100, 60},  // appended after: grows by the length only
        {100, 50, 90, 10, 90, 60},    // ends exactly at the base: grows downwards
        {100, 50, 80, 10, 100, 60},   // elsewhere: only the length is added
        {100, 50, 0, 0, 100, 50},
    };
    for (const auto& c : cases) {
        DiskRegion r(c.base, c.size, nullptr);
        r.addRegionAt(c.b, c.l);
        EXPECT_EQ(r.base(), c.wantBase) << c.b;
        EXPECT_EQ(r.size(), c.wantSize) << c.b;
    }
    DiskRegion r(10, 20, nullptr);
    r.setBaseFixingEnd(15);
    EXPECT_EQ(r.base(), 15u);
    EXPECT_EQ(r.end(), 30u);
    r.removeRegionAtStartOfLength(5);
    r.removeRegionAtEndOfLength(5);
    EXPECT_EQ(r.base(), 20u);
    EXPECT_EQ(r.size(), 5u);
    r.setEnd(40);
    EXPECT_EQ(r.size(), 20u);
    EXPECT_EQ(r.description(), "DiskRegion (20, 20)");
    EXPECT_EQ(r.hash(), uint32_t(20 ^ 20 ^ (20 >> 7) ^ (20 >> 3)));
    EXPECT_TRUE(r.isFree());

    // Without a map the block sizes are a broken invariant.
    try {
        (void)r.blockSize();
        FAIL();
    } catch (const HVException& e) {
        EXPECT_NE(std::string(e.what()).find("No map for partition"), std::string::npos) << e.what();
    }
    try {
        (void)r.roundSizeInBytes(4096);
        FAIL();
    } catch (const HVException& e) {
        EXPECT_NE(std::string(e.what()).find("Need partition map to get the block size"), std::string::npos);
    }
    auto copy = r.copy();
    EXPECT_TRUE(copy->isEqual(r));
    EXPECT_EQ(copy->partitionMap(), nullptr);
}

TEST(PartitionObj, EqualityCopyAndDescription) {
    auto a = PartitionObj::partitionWithBase(10, 20, "Apple_HFS", std::string("Data"), 3);
    auto b = PartitionObj::partitionWithBase(10, 20, "Apple_HFS", std::string("Data"), 4);
    EXPECT_FALSE(a->isEqual(*b));  // different IDs
    b->setPartitionID(3);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    DiskRegion plain(10, 20, nullptr);
    EXPECT_TRUE(plain.isEqual(*a));   // a region compares extents only
    EXPECT_FALSE(a->isEqual(plain));  // a partition wants a partition
    EXPECT_EQ(a->description(), "PartitionObj 3 { base 10, size 20, type \"Apple_HFS\", name \"Data\" }");
    EXPECT_EQ(a->compare(*PartitionObj::partitionWithBase(11, 1, "x", {}, 1)), -1);
    EXPECT_EQ(a->compare(*b), 0);

    a->setAttributeValue(Value(5), "k");
    auto c = a->copyPartition();
    c->setAttributeValue(Value(), "k");
    ASSERT_TRUE(a->attributeValueForKey("k"));
    EXPECT_EQ(*a->attributeValueForKey("k"), Value(5));
    EXPECT_EQ(c->attributeValueForKey("k"), nullptr);
    EXPECT_TRUE(c->isEqual(*a));
    EXPECT_EQ(PartitionObj::partitionWithBase(0, 1, "t", {}, -1)->attributes(), nullptr);
}

const char kKeyOuter[] = "Outer";
const char kKeyInner[] = "Inner";

TEST(PartitionObj, PropertySearchAndRefusedSetters) {
    auto p = PartitionObj::partitionWithBase(0, 8, "t", {}, 1);
    auto inner = QVProperty::propertyWithKey(kKeyInner, "Inner", QVPropertyTypeNumber, Value(7));
    p->setFilesystemProperties({QVProperty::propertyWithKey(kKeyOuter, "Outer", QVPropertyTypeNil, Value(), {inner})});
    EXPECT_EQ(p->getFilesystemProperty(kKeyInner), Value(7));
    std::string sameText = "Inner";
    EXPECT_TRUE(p->getFilesystemProperty(sameText.c_str()).isNull());  // keys compare by identity
    EXPECT_TRUE(p->getProperty(kKeyInner).isNull());

    std::vector<std::string> lines;
    auto old = qv_set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_FALSE(p->setProperty(kKeyOuter, Value(1), nullptr, nullptr));
    EXPECT_FALSE(p->setFilesystemProperty(kKeyOuter, Value(1)));
    EXPECT_FALSE(p->setProperties({{kKeyOuter, Value(1)}}));
    qv_set_log_sink(old);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("tried to set the Outer property to 1 on a PartitionObj."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("tried to set the Outer FS property to 1 on a PartitionObj."), std::string::npos);
}

// Sizing with the real block sizes 512, 2048 and 4096 (ratios 1, 4, 8).
TEST(PartitionObj, SizingRoundsToWholeDeviceBlocks) {
    struct Case {
        uint32_t realBlockSize;
        uint64_t setMin, wantMin;
        uint64_t setMax, wantMax;
    } cases[] = {
        {512, 5, 5, 11, 11},
        {2048, 5, 8, 11, 8},
        {4096, 5, 8, 11, 8},
        {4096, 16, 16, 23, 16},
    };
    for (const auto& c : cases) {
        auto map = TestPartitionMap::make(1 << 16, c.realBlockSize);
        auto p = map->place(0, 64);
        ASSERT_TRUE(p);
        p->setMinimumSize(c.setMin);
        EXPECT_EQ(p->realMinimumSize(), c.wantMin) << c.realBlockSize;
        EXPECT_EQ(p->realMaximumSize(), c.wantMin) << "first call sets both";
        auto q = map->place(64, 64);
        q->setMaximumSize(c.setMax);
        EXPECT_EQ(q->realMaximumSize(), c.wantMax) << c.realBlockSize;
        EXPECT_EQ(q->realMinimumSize(), c.wantMax) << "first call sets both";
        // The map's rounding of bytes: down to whole device blocks.
        EXPECT_EQ(map->roundSizeInBytes(c.realBlockSize * 3 + 511), uint64_t(c.realBlockSize) * 3);
        EXPECT_EQ(p->roundBaseInBytes(c.realBlockSize * 2 + 1), uint64_t(c.realBlockSize) * 2);
    }

    // Unsized: stored 1 and all ones; the answers follow couldResize.
    auto map = TestPartitionMap::make(1000);
    auto p = map->place(100, 50);
    EXPECT_FALSE(p->knowsSizing());
    EXPECT_EQ(p->realMinimumSize(), 1u);
    EXPECT_EQ(p->realMaximumSize(), UINT64_MAX);
    p->flags.fixedSize = true;
    EXPECT_EQ(p->minimumSize(), 50u);
    EXPECT_EQ(p->maximumSize(), 50u);
    p->flags.fixedSize = false;

    // Coupling after the first call.
    p->setMinimumSize(10);
    p->setMaximumSize(40);
    EXPECT_EQ(p->realMinimumSize(), 10u);
    EXPECT_EQ(p->realMaximumSize(), 40u);
    p->setMinimumSize(60);  // above the maximum pulls it up
    EXPECT_EQ(p->realMaximumSize(), 60u);
    p->setMaximumSize(30);  // below the minimum pulls it down
    EXPECT_EQ(p->realMinimumSize(), 30u);

    // Adopting a map rounds the stored limits without touching knowsSizing.
    auto loose = std::make_shared<TestPartitionObj>(0, 64, "Test_Data", std::nullopt, -1);
    loose->setMinimumSize(5);
    loose->setMaximumSize(21);
    auto map4k = TestPartitionMap::make(1 << 12, 4096);
    loose->setPartitionMap(map4k.get());
    EXPECT_EQ(loose->realMinimumSize(), 8u);
    EXPECT_EQ(loose->realMaximumSize(), 16u);
    loose->setPartitionMap(nullptr);
}

TEST(PartitionObj, MaximumSizeFollowsFreeSpace) {
    auto map = TestPartitionMap::make(1000, 4096);
    auto p = map->place(0, 96);
    auto q = map->place(96, 800);
    ASSERT_TRUE(p && q);
    // 104 blocks free: 96 + 104 = 200, rounded down to whole 4096-byte blocks.
    EXPECT_EQ(map->freeSpace(), 104u);
    EXPECT_EQ(p->maximumSize(), 200u);
    map->setTemporarilyReservedSpace(30);
    EXPECT_EQ(p->maximumSize(), 168u);
    map->setTemporarilyReservedSpace(500);  // more reserved than free: never below the size
    EXPECT_EQ(p->maximumSize(), 96u);
    map->setTemporarilyReservedSpace(0);
    p->setMaximumSize(150);
    EXPECT_EQ(p->maximumSize(), 144u);

    // Exhausted free space: the maximum is the size.
    auto full = TestPartitionMap::make(100);
    auto only = full->place(0, 100);
    EXPECT_EQ(only->maximumSize(), 100u);

    // An immovable partition can only grow into the space around it.
    auto m = TestPartitionMap::make(1000);
    auto a = m->place(100, 100);
    TestPartitionObj::Flags fixed;
    fixed.immovable = true;
    auto b = m->place(300, 100, fixed);
    TestPartitionObj::Flags pinned;
    pinned.immovable = true;
    auto c = m->place(500, 100, pinned);
    ASSERT_TRUE(a && b && c);
    // After b: free 400-500, stop at c (immovable, not ignored). Before b:
    // free 200-300, a (movable) 100-200, free 0-100.
    EXPECT_EQ(m->movableOrFreeSpaceAfter(b->end()), 100u);
    EXPECT_EQ(m->movableOrFreeSpaceBefore(b->base()), 300u);
    EXPECT_EQ(b->maximumSize(), 500u);
}

class NamingSupport : public PartitionSupportClass {
public:
    class Object : public PartitionSupportObject {
    public:
        explicit Object(const NamingSupport& c) : c_(c) {}
        const PartitionSupportClass& filesystemSupportClass() const override { return c_; }
        std::optional<std::string> volumeName() override { return c_.volume; }

    private:
        const NamingSupport& c_;
    };
    std::string className() const override { return "NamingSupportClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj&) const override {
        return std::make_shared<Object>(*this);
    }
    std::optional<uint64_t> roundSizeInBytes(uint64_t bytes, const PartitionObj&) const override {
        return rounding ? std::optional<uint64_t>(bytes / rounding * rounding) : std::nullopt;
    }
    std::optional<std::string> volume;
    uint64_t rounding = 0;
};

TEST(PartitionObj, NameFallbackAndSupportRounding) {
    static NamingSupport support;
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Test_Named", &support);
    // The test scheme uses the GUID type set; make the type known there.
    ASSERT_TRUE(PartitionTypeMap::sharedPartitionTypeMap().isKnownType("MS_Data_Partition", PartitionTypeScheme::GUID));
    auto map = TestPartitionMap::make(10000);
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("MS_Data_Partition", &support);

    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> volume;
        int validity;
        std::optional<std::string> bsd;
        std::string want;
    } cases[] = {
        {std::string("Mine"), std::string("Vol"), 0, std::nullopt, "Mine"},
        {std::nullopt, std::string("Vol"), 1, std::nullopt, "Vol"},
        {std::nullopt, std::string("Vol"), 2, std::string("/dev/rdisk2s4"), "Unknown (disk2s4)"},
        {std::nullopt, std::nullopt, 0, std::string("/dev/sda4"), "Unknown (sda4)"},
        {std::nullopt, std::nullopt, 0, std::nullopt, "Unknown"},
    };
    uint64_t base = 0;
    for (const auto& c : cases) {
        support.volume = c.volume;
        auto p = map->place(base, 10, {}, -1, "MS_Data_Partition");
        base += 10;
        ASSERT_TRUE(p);
        p->setName(c.stored);
        p->setFilesystemValidity(c.validity);
        p->setBSDName(c.bsd);
        EXPECT_EQ(p->name(), c.want);
        EXPECT_EQ(p->hasName(), c.want == "Mine" || c.want == "Vol");  // a volume name is stored
    }

    // The support class rounds first; a value below the minimum is raised to it.
    support.rounding = 8 * 512;
    auto p = map->place(1000, 100, {}, -1, "MS_Data_Partition");
    p->setMinimumSize(20);
    p->setMaximumSize(1000);
    EXPECT_EQ(p->roundSizeInBytes(30 * 512), 24u * 512);
    EXPECT_EQ(p->roundSizeInBytes(12 * 512), 20u * 512);
    support.rounding = 0;
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("MS_Data_Partition", std::string("Windows Basic Data"));
}

}  // namespace
