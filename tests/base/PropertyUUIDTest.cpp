#include <gtest/gtest.h>

#include <set>

#include "base/HVCollections.h"
#include "base/HVUUID.h"
#include "base/QVProperty.h"
#include "base/Value.h"

namespace {

const char kKeyA[] = "A";
const char kKeyB[] = "B";

TEST(QVProperty, FactoriesAndShallowCopy) {
    auto bit = QVProperty::boolPropertyWithKey(kKeyB, "Bit", true);
    auto flags = QVProperty::flagsPropertyWithKey(kKeyA, "Flags", 0x80000001u, {bit});
    EXPECT_EQ(flags->type(), QVPropertyTypeFlags);
    EXPECT_EQ(flags->value().uint64Value(), 0x80000001u);
    EXPECT_EQ(bit->type(), QVPropertyTypeBoolean);
    EXPECT_EQ(bit->value(), Value(true));
    ASSERT_TRUE(flags->children());
    EXPECT_EQ(flags->children()->at(0), bit);

    auto copy = flags->copy();
    EXPECT_NE(copy.get(), flags.get());
    EXPECT_EQ(copy->key(), flags->key());
    EXPECT_EQ(copy->valueObject().get(), flags->valueObject().get());  // shares the value object
    EXPECT_EQ(copy->children().get(), flags->children().get());
    copy->setValue(Value(7));
    EXPECT_EQ(flags->value().uint64Value(), 0x80000001u);

    auto group = QVProperty::propertyWithKey(kKeyA, "Group", QVPropertyTypeNil, Value());
    EXPECT_TRUE(group->value().isNull());
    EXPECT_FALSE(group->children());
    std::string d = group->description();
    EXPECT_NE(d.find("<A: name Group, type Nil, value (null)> { (null) }"), std::string::npos) << d;
    EXPECT_EQ(d.rfind("QVProperty 0x", 0), 0u) << d;
}

TEST(HVUUID, TextForms) {
    const std::string canonical = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    auto ref = HVUUID::fromString(canonical);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->description(), canonical);
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {canonical, true},
        {"  \t" + canonical + "\n ", true},
        {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", true},
        {canonical + "trailing", true},  // characters after the 36th are ignored
        {"C12A7328F81F11D2BA4B00A0C93EC93B", false},
        {canonical.substr(0, 35), false},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93G", false},
        {"C12A7328-F81F-11D2-BA4B_00A0C93EC93B", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        auto u = HVUUID::fromString(c.text);
        EXPECT_EQ(bool(u), c.ok) << c.text;
        if (u && c.ok) {
            EXPECT_EQ(*u, *ref) << c.text;
        }
    }
}

TEST(HVUUID, BytesMixedEndianAndData) {
    uint8_t seq[16];
    for (int i = 0; i < 16; ++i) seq[i] = uint8_t(i);
    HVUUID u = HVUUID::fromBytes(seq);
    uint8_t mixed[16];
    u.copyLittleEndianBytes(mixed);
    const uint8_t want[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(0, memcmp(mixed, want, 16));
    EXPECT_EQ(HVUUID::fromLittleEndianBytes(mixed), u);
    EXPECT_EQ(u.description(), "00010203-0405-0607-0809-0A0B0C0D0E0F");

    EXPECT_FALSE(HVUUID::fromData(seq, 15));
    EXPECT_FALSE(HVUUID::fromData(nullptr, 16));
    ASSERT_TRUE(HVUUID::fromData(seq, 16));
    EXPECT_EQ(*HVUUID::fromData(seq, 16), u);
}

TEST(HVUUID, HashAndRandom) {
    // h := rotl(h, 5) ^ byte over the bytes, starting at 0x8a7943fd.
    uint32_t h = 0x8a7943fd;
    uint8_t seq[16];
    for (int i = 0; i < 16; ++i) {
        seq[i] = uint8_t(0xF0 + i);
        h = ((h << 5) | (h >> 27)) ^ seq[i];
    }
    EXPECT_EQ(HVUUID::fromBytes(seq).hash(), h);
    uint32_t zero = 0x8a7943fd;
    for (int i = 0; i < 16; ++i) zero = (zero << 5) | (zero >> 27);
    EXPECT_EQ(HVUUID().hash(), zero);

    std::set<HVUUID> seen;
    for (int i = 0; i < 64; ++i) {
        auto r = HVUUID::uuid();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes()[6] >> 4, 4);
        EXPECT_EQ(r->bytes()[8] & 0xC0, 0x80);
        EXPECT_TRUE(seen.insert(*r).second);
        EXPECT_EQ(HVUUID::fromString(r->description()), r);
    }
}

int cmpInt(const int& element, const int& object) { return element < object ? -1 : element > object ? 1 : 0; }

TEST(Collections, FindAndSortedInsert) {
    struct Case {
        std::vector<int> array;
        int object;
        bool found;
        size_t index;
    } cases[] = {
        {{}, 4, false, 0},
        {{1, 3, 5}, 4, false, 2},
        {{1, 3, 5}, 0, false, 0},
        {{1, 3, 5}, 9, false, 3},
        {{1, 3, 5}, 1, true, 0},
        {{1, 3, 5}, 5, true, 2},
        {{2, 2, 2, 2, 2}, 2, true, 2},  // the first element the search meets
    };
    for (const auto& c : cases) {
        size_t index = 99;
        EXPECT_EQ(hv_find(c.array, c.object, cmpInt, &index), c.found) << c.object;
        EXPECT_EQ(index, c.index) << c.object;
    }

    // Sorted inserts keep the order, and an equal object goes before the
    // element the search met.
    std::vector<std::pair<int, int>> v;
    auto byFirst = [](const std::pair<int, int>& e, const std::pair<int, int>& o) {
        return e.first < o.first ? -1 : e.first > o.first ? 1 : 0;
    };
    int keys[] = {5, 1, 9, 5, 3, 5, 0, 9};
    for (int i = 0; i < 8; ++i) hv_insert_sorted(v, std::pair{keys[i], i}, byFirst);
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i - 1].first, v[i].first);
    std::vector<std::pair<int, int>> one{{5, 0}};
    EXPECT_EQ(hv_insert_sorted(one, std::pair{5, 1}, byFirst), 0u);
    EXPECT_EQ(one[0].second, 1);
}

struct Node {
    int v = 0;
    std::shared_ptr<Node> copy() const { return std::make_shared<Node>(Node{v + 100}); }
};

TEST(Collections, DeepCopyAndBoolForKey) {
    std::vector<std::vector<std::shared_ptr<int>>> nested{{std::make_shared<int>(1)}, {std::make_shared<int>(2)}};
    auto copy = hv_deep_copy(nested);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(copy[0][0].get(), nested[0][0].get());
    EXPECT_EQ(*copy[1][0], 2);

    std::vector<std::shared_ptr<Node>> nodes{std::make_shared<Node>(Node{1}), nullptr};
    auto nc = hv_deep_copy(nodes);
    EXPECT_EQ(nc[0]->v, 101);  // copied with the element's own copy()
    EXPECT_EQ(nc[1], nullptr);

    Value d(ValueDict{{"yes", Value(true)}, {"one", Value(1)}, {"no", Value(false)}});
    EXPECT_TRUE(d.boolForKey("yes"));
    EXPECT_TRUE(d.boolForKey("one"));
    EXPECT_FALSE(d.boolForKey("no"));
    EXPECT_FALSE(d.boolForKey("missing"));
}

}  // namespace
