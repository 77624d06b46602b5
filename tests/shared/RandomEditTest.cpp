// Seeded random sequences of edits on the test scheme, each checked against a
// block-by-block ownership model: the map's answer must be the one the model
// predicts, an accepted edit must give the predicted layout, a refused one
// must leave the map untouched, and free space must always be exactly the
// blocks no partition owns.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "shared/MapSnapshot.h"
#include "shared/TestScheme.h"

namespace {

constexpr uint64_t kBlocks = 2048;

struct Extent {
    uint64_t base, size, reserve;
};

// The layout the model expects: partition ID -> extent, and map order.
struct Model {
    std::map<int32_t, Extent> parts;
    std::vector<int32_t> order;

    std::vector<int32_t> owners() const {
        std::vector<int32_t> own(kBlocks, -1);
        for (const auto& [id, e] : parts)
            for (uint64_t b = e.base; b < e.base + e.size; ++b) own[b] = id;
        return own;
    }
    // [b, b + n) lies on the disk and is free, or owned by `except`.
    static bool freeRange(const std::vector<int32_t>& own, uint64_t b, uint64_t n, int32_t except = -2) {
        if (b > kBlocks || n > kBlocks - b) return false;
        for (uint64_t i = b; i < b + n; ++i)
            if (own[i] != -1 && own[i] != except) return false;
        return true;
    }
};

// Checks the map against the model block by block.
void verify(TestPartitionMap& m, const Model& model, const std::string& context) {
    m.checkInvariants();
    std::vector<int32_t> own(kBlocks, -1);
    std::vector<int> freeCount(kBlocks, 0);
    std::set<int32_t> ids;
    ASSERT_EQ(m.partitions().size(), model.order.size()) << context;
    for (size_t i = 0; i < m.partitions().size(); ++i) {
        const auto& p = m.partitions()[i];
        ASSERT_EQ(p->partitionID(), model.order[i]) << context;
        ASSERT_TRUE(ids.insert(p->partitionID()).second) << "duplicate ID " << context;
        const Extent& e = model.parts.at(p->partitionID());
        ASSERT_EQ(p->base(), e.base) << context;
        ASSERT_EQ(p->size(), e.size) << context;
        ASSERT_LE(p->end(), kBlocks) << context;
        ASSERT_EQ(p->partitionMap(), &m) << context;
        for (uint64_t b = p->base(); b < p->end(); ++b) {
            ASSERT_EQ(own[b], -1) << "overlap at " << b << " " << context;
            own[b] = p->partitionID();
        }
    }
    uint64_t freeTotal = 0;
    for (const auto& z : m.freeZones()) {
        ASSERT_GT(z->size(), 0u) << context;
        ASSERT_LE(z->end(), kBlocks) << context;
        for (uint64_t b = z->base(); b < z->end(); ++b) ++freeCount[b];
        freeTotal += z->size();
    }
    for (uint64_t b = 0; b < kBlocks; ++b)
        ASSERT_EQ(freeCount[b], own[b] == -1 ? 1 : 0) << "block " << b << " " << context;
    ASSERT_EQ(m.freeSpace(), freeTotal);
    // Plain free regions never touch: they are merged.
    const auto& zones = m.orderedZones();
    for (size_t i = 1; i < zones.size(); ++i) {
        if (zones[i]->isFree() && zones[i - 1]->isFree()) {
            ASSERT_LT(zones[i - 1]->end(), zones[i]->base()) << context;
        }
    }
}


// Plain linear forms of the zone questions, straight from their definitions,
// to check the map's binary searches against.
struct Naive {
    PartitionMap& m;
    std::vector<DiskRegionRef> zones() const {
        std::vector<DiskRegionRef> z(m.freeZones().begin(), m.freeZones().end());
        for (const auto& p : m.partitions())
            if (!p->isFree()) z.push_back(p);
        return z;
    }
    PartitionObjRef partitionAt(uint64_t b) const {
        for (const auto& p : m.partitions())
            if (p->base() <= b && b < p->end()) return p;
        return nullptr;
    }
    DiskRegionRef startingAt(uint64_t b) const {
        for (const auto& z : zones())
            if (z->size() && z->base() == b) return z;
        return nullptr;
    }
    uint64_t freeAfter(uint64_t b) const {
        for (;;) {
            auto z = startingAt(b);
            if (!z) return 0;
            if (z->isFree()) return z->size();
            auto p = std::dynamic_pointer_cast<PartitionObj>(z);
            if (!p || !p->ignoreForMoving()) return 0;
            b = p->end();
        }
    }
    uint64_t freeBefore(uint64_t b) const {
        for (const auto& z : zones())
            if (z->size() && z->end() == b) return z->isFree() ? z->size() : 0;
        return 0;
    }
    DiskRegionRef freeZoneAt(uint64_t b) const {
        for (const auto& z : zones())
            if (z->base() <= b && b < z->end()) return z->isFree() ? z : nullptr;
        return nullptr;
    }
    uint64_t walkUp(uint64_t at) const {
        uint64_t total = 0;
        for (;;) {
            if (auto p = partitionAt(at)) {
                if (!p->couldMove() && !p->isFree() && !p->ignoreForMoving()) return total;
                total += p->end() - at;
                at = p->end();
            } else {
                uint64_t f = freeAfter(at);
                if (!f) return total;
                total += f;
                at += f;
            }
        }
    }
    uint64_t walkDown(uint64_t at) const {
        uint64_t total = 0;
        while (at > 0) {
            if (auto p = partitionAt(at - 1)) {
                if (!p->couldMove() && !p->isFree() && p->ignoreForMoving()) return total;
                total += at - p->base();
                at = p->base();
            } else {
                uint64_t f = freeBefore(at);
                if (!f) return total;
                total += f;
                at -= f;
            }
        }
        return total;
    }
};

void checkQueries(TestPartitionMap& m, std::mt19937& rng, const std::string& context) {
    Naive n{m};
    for (const auto& p : m.partitions()) {
        ASSERT_EQ(m.movableOrFreeSpaceAfter(p->end()), n.walkUp(p->end())) << context;
        ASSERT_EQ(m.movableOrFreeSpaceBefore(p->base()), n.walkDown(p->base())) << context;
        ASSERT_EQ(m.freeSpaceAfter(p->end()), n.freeAfter(p->end())) << context;
        ASSERT_EQ(m.freeSpaceBefore(p->base()), n.freeBefore(p->base())) << context;
        ASSERT_GE(p->maximumSize(), p->size()) << context;
    }
    for (int i = 0; i < 8; ++i) {
        uint64_t b = rng() % (kBlocks + 4);
        ASSERT_EQ(m.partitionAt(b), n.partitionAt(b)) << context << " block " << b;
        ASSERT_EQ(m.freeZoneAt(b), n.freeZoneAt(b)) << context << " block " << b;
    }
}

void runSequence(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    auto m = TestPartitionMap::make(kBlocks);
    Model model;
    int accepted = 0, refused = 0;

    for (int step = 0; step < steps; ++step) {
        std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        MapSnapshot before(*m);
        Model next = model;
        const auto own = model.owners();
        bool expect = false, got = false;
        int op = static_cast<int>(pick(0, 99));
        int32_t victim = model.order.empty() ? -1 : model.order[pick(0, model.order.size() - 1)];

        if (op < 30 || model.order.empty()) {  // create, or place with reserved end blocks
            uint64_t base = pick(0, kBlocks + 10), len = pick(0, 200);
            uint64_t reserve = op % 4 == 0 ? pick(1, 8) : 0;
            expect = len > 0 && Model::freeRange(own, base, len + reserve);
            int32_t id = -1;
            if (reserve || op % 5 == 1) {
                TestPartitionObj::Flags f;
                f.reserveAtEnd = reserve;
                f.immovable = op % 5 == 1;
                auto p = m->place(base, len, f);
                got = bool(p);
                if (p) id = p->partitionID();
            } else {
                auto p = m->createPartitionOfType("Test_Data", base, len, std::nullopt, -1, {});
                got = bool(p);
                if (p) id = p->partitionID();
            }
            if (expect && got) {
                next.parts[id] = {base, len, reserve};
                next.order.push_back(id);
            }
        } else if (op < 45) {  // destroy
            uint32_t index = m->indexFromID(victim);
            expect = true;
            got = m->destroyPartition(index);
            next.parts.erase(victim);
            next.order.erase(next.order.begin() + index);
        } else if (op < 65) {  // resize
            Extent e = model.parts.at(victim);
            uint64_t len = pick(0, e.size * 2 + 20);
            expect = len > 0 && (len <= e.size || Model::freeRange(own, e.base + e.size, len - e.size));
            got = m->resizePartitionWithID(victim, len);
            next.parts[victim].size = len;
        } else if (op < 85) {  // move
            Extent e = model.parts.at(victim);
            uint64_t base = pick(0, 2) ? pick(e.base > 100 ? e.base - 100 : 0, e.base + 100) : pick(0, kBlocks);
            expect = Model::freeRange(own, base, e.size + e.reserve, victim);
            got = m->movePartitionWithID(victim, base);
            next.parts[victim].base = base;
        } else if (op < 93) {  // resize and move
            Extent e = model.parts.at(victim);
            uint64_t len = pick(1, e.size * 2), base = pick(0, kBlocks);
            if (len < e.size)
                expect = Model::freeRange(own, base, len + e.reserve, victim);
            else
                expect = Model::freeRange(own, base, e.size + e.reserve, victim) &&
                         Model::freeRange(own, base, len, victim);
            got = m->resizeAndMovePartitionWithID(victim, len, base);
            next.parts[victim].size = len;
            next.parts[victim].base = base;
        } else {  // move many: every partition placed again in map order
            PartitionMoves moves;
            for (int32_t id : model.order)
                if (pick(0, 2) == 0) moves.bases[id] = pick(0, kBlocks);
            std::vector<int32_t> placed(kBlocks, -1);
            expect = true;
            for (int32_t id : model.order) {
                Extent e = model.parts.at(id);
                if (moves.bases.count(id)) e.base = moves.bases[id];
                if (!Model::freeRange(placed, e.base, e.size + e.reserve)) {
                    expect = false;
                    break;
                }
                for (uint64_t b = e.base; b < e.base + e.size; ++b) placed[b] = id;
                next.parts[id].base = e.base;
            }
            got = m->movePartitions(moves);
        }

        ASSERT_EQ(got, expect) << context << " op " << op << "\n" << before.description << "\n" << m->description();
        if (got) {
            model = next;
            ++accepted;
        } else {
            ASSERT_EQ(MapSnapshot(*m), before) << context;
            ++refused;
        }
        verify(*m, model, context);
        if (testing::Test::HasFatalFailure()) return;
        checkQueries(*m, rng, context);
        if (testing::Test::HasFatalFailure()) return;
    }
    // Both kinds of answer were exercised.
    EXPECT_GT(accepted, steps / 5);
    EXPECT_GT(refused, steps / 10);
}

TEST(RandomEdits, KeepInvariantsAndMatchTheOwnershipModel) {
    for (uint32_t seed : {1u, 2u, 3u, 17u, 2024u}) {
        runSequence(seed, 1000);
        if (HasFatalFailure()) return;
    }
}

// Copies made along the way are equal to their source and independent of it.
TEST(RandomEdits, CopiesStayIndependent) {
    std::mt19937 rng(99);
    auto m = TestPartitionMap::make(kBlocks);
    for (int i = 0; i < 200; ++i) {
        uint64_t base = rng() % kBlocks, len = 1 + rng() % 100;
        m->createPartitionOfType("Test_Data", base, len, std::nullopt, -1, {});
        if (i % 7 == 0 && !m->partitions().empty()) m->destroyPartition(static_cast<uint32_t>(rng() % m->partitions().size()));
        auto c = m->copy();
        ASSERT_TRUE(c->isEqual(*m));
        MapSnapshot before(*m);
        if (!c->partitions().empty()) c->resizePartitionWithID(c->partitions()[0]->partitionID(), 1);
        c->createPartitionOfType("Test_Data", rng() % kBlocks, 5, std::nullopt, -1, {});
        ASSERT_EQ(MapSnapshot(*m), before);
    }
}

}  // namespace
