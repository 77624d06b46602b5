// The Apple map's record of a group move: the marks and counters the hooks
// write, the repair state a marked disk reads as, and repairs of moves cut
// short at every write, judged by each partition's checksum and by parted.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <filesystem>
#include <stdexcept>

#include "shared/apple/AppleMapEntry.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"
#include "shared/apple/AppleTestSupport.h"
#include "shared/mover/MoverTestSupport.h"
#include "testkit/Tools.h"
#include "testkit/PrivateMounts.h"

using namespace appletest;
using namespace movertest;
using gpttest::makeImage;
using gpttest::readBytes;

namespace {

struct Part {
    uint64_t base, size;
};
// A 4 MiB Apple image with three tagged partitions.
const std::vector<Part> kParts = {{256, 256}, {1024, 1024}, {2560, 512}};

template <class Dir>
std::string makeAppleImage(const Dir& dir, uint32_t bs) {
    const std::string img = dir.path("a.img");
    makeImage(img, 4ull << 20);
    OpenImage o(img, bs);
    auto map = ApplePartitionMap::newMap(o.device);
    for (size_t i = 0; i < kParts.size(); i++)
        EXPECT_TRUE(map->createPartitionOfType("Apple_HFS", kParts[i].base, kParts[i].size,
                                               "p" + std::to_string(i + 1), -1, {}));
    EXPECT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
    EXPECT_TRUE(o.close());
    for (size_t i = 0; i < kParts.size(); i++) fillTagged(img, kParts[i].base, kParts[i].size, uint32_t(i + 1));
    return img;
}

PartitionMoves movesByBase(const PartitionMap& map, const std::map<uint64_t, uint64_t>& byBase) {
    PartitionMoves m;
    for (const auto& [from, to] : byBase)
        if (auto p = partitionAtBase(map, from)) m.bases[p->partitionID()] = to;
    return m;
}

// Entry n of an image with map block size B.
Partition entryAt(const std::string& img, uint32_t B, uint32_t n) {
    return Partition::fromBytes(readBytes(img, uint64_t(n) * B, 512).data());
}

// A folder in memory where the test may mount one (the record syncs the
// disk at every step, and the cut test runs many moves), else a temporary
// folder. The memory is a tmpfs in the test's own mount namespace: it goes
// with the test however the test ends.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvapple.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        mounted_ = geteuid() == 0 && testkit::private_mount_namespace().empty() &&
                   mount("qvtest", tmpl.c_str(), "tmpfs", MS_NODEV | MS_NOSUID, "mode=0700") == 0;
    }
    ~ScratchDir() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// A disk cache whose writes stop for good at the n-th one, as if the power
// went then.
class CutCache : public DiskCache {
public:
    CutCache(DiskCache& inner, uint64_t cutAt) : inner_(inner), cutAt_(cutAt) {}
    bool cut() const { return writes_ >= cutAt_; }
    bool readFrom(uint64_t o, void* b, uint32_t n) override { return inner_.readFrom(o, b, n); }
    bool writeTo(uint64_t o, const void* b, uint32_t n) override { return count() && inner_.writeTo(o, b, n); }
    bool readFromBlockCount(uint64_t o, void* b, uint32_t c) override { return inner_.readFromBlockCount(o, b, c); }
    bool writeToBlockCount(uint64_t o, const void* b, uint32_t c) override {
        return count() && inner_.writeToBlockCount(o, b, c);
    }
    bool moveFrom(uint64_t s, uint64_t d, uint64_t c) override { return count() && inner_.moveFrom(s, d, c); }
    bool flush() override { return !cut() && inner_.flush(); }
    void invalidate() override { inner_.invalidate(); }
    uint64_t windowStart() const override { return inner_.windowStart(); }
    uint64_t windowEnd() const override { return inner_.windowEnd(); }
    uint32_t sectorSize() const override { return inner_.sectorSize(); }
    ::cache* cache() const override { return inner_.cache(); }
    hv_fd* fileDescriptor() const override { return cut() ? nullptr : inner_.fileDescriptor(); }
    bool close() override { return true; }

private:
    bool count() {
        if (++writes_ < cutAt_) return true;
        writes_ = cutAt_;
        errno = EIO;
        return false;
    }
    DiskCache& inner_;
    uint64_t cutAt_;
    uint64_t writes_ = 0;
};

// The marks of a fresh move, the counters of its steps, and the repair
// state each leaves, at 512- and 2048-byte map blocks.
TEST(AppleMoveRecord, MarksCountersAndRepairState) {
    for (uint32_t bs : {512u, 2048u}) {
        SCOPED_TRACE(bs);
        const uint32_t r = bs / 512;
        TempDir dir;
        const std::string img = makeAppleImage(dir, bs);
        {
            OpenImage o(img, bs);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device,
                                                                          movesByBase(*map, {{1024, 4096}}));
            op->setPartitionMapBefore(PartMapValue::of(map));
            auto mover = std::make_unique<PartitionMover>(*op, *o.cache, *map);
            ASSERT_TRUE(mover->sourceMap().willStartGroupMoveOperation(*mover)) << *mover->failureReason();
            EXPECT_EQ(mover->counter(), 1u);
            mover.reset();
            // The map's own entry is entry 1; p2 is the only one that moves.
            const Partition own = entryAt(img, bs, 1);
            EXPECT_EQ(own.pmSig, 0x5176);
            EXPECT_EQ(own.pmPyPartStart, 1u);
            for (uint32_t n = 2; n <= map->realPartitionCount(); n++) {
                const Partition e = entryAt(img, bs, n);
                EXPECT_EQ(e.pmSig, 0x5176) << n;
                const uint64_t base = uint64_t(e.pmPyPartStart) * r;
                EXPECT_EQ(e.pmMapBlkCnt, base == 1024 ? 4096 / r : e.pmPyPartStart) << n;
            }
            ASSERT_TRUE(o.close());
        }
        {
            OpenImage o(img, bs);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            EXPECT_EQ(map->repairState(), 1);
            EXPECT_EQ(map->repairCounter(), 1u);
            ASSERT_TRUE(map->repairOperation());
            EXPECT_TRUE(map->repairOperation()->calculatedMoves().bases.empty()) << "no step had finished";
            EXPECT_EQ(map->repairOperation()->repairCounter(), 0u);
            ASSERT_EQ(map->pendingRepairMoves().size(), 1u);
            EXPECT_EQ(map->pendingRepairMoves().begin()->second, 4096u);
            EXPECT_EQ(map->partitionMapPartition()->base(), r);
            // A step: the counter, unscaled, in the map's own entry.
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device,
                                                                          movesByBase(*map, {{1024, 4096}}));
            op->setPartitionMapBefore(PartMapValue::of(map));
            auto mover = std::make_unique<PartitionMover>(*op, *o.cache, *map);
            auto marked = std::static_pointer_cast<ApplePartitionMap>(map->copy());
            ASSERT_TRUE(marked->willStartGroupMoveOperation(*mover));
            mover->setCounter(7);
            ASSERT_TRUE(marked->updateCounterForGroupMoveOperation(*mover));
            EXPECT_EQ(entryAt(img, bs, 1).pmPyPartStart, 7u);
            mover.reset();
            ASSERT_TRUE(o.close());
        }
        OpenImage o(img, bs);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairCounter(), 7u);
        auto op = map->repairOperation();
        ASSERT_TRUE(op);
        EXPECT_EQ(op->repairCounter(), 7u);
        ASSERT_EQ(op->calculatedMoves().bases.size(), 1u);
        EXPECT_EQ(op->calculatedMoves().bases.begin()->second, 4096u);
        EXPECT_EQ(map->partitionByID(op->calculatedMoves().bases.begin()->first)->base(), 1024u);
        // A repair does not record steps the disk already holds.
        auto mover = std::make_unique<PartitionMover>(*op, *o.cache, *map);
        ASSERT_TRUE(map->willStartGroupMoveOperation(*mover));
        EXPECT_EQ(entryAt(img, bs, 1).pmPyPartStart, 7u);
        const auto before = readBytes(img, 0, 16 * bs);
        mover->setCounter(6);
        ASSERT_TRUE(map->updateCounterForGroupMoveOperation(*mover));
        EXPECT_EQ(readBytes(img, 0, 16 * bs), before);
        mover.reset();
    }
}

// A move whose disk stops taking writes at any point, while marking, in any
// step or while the new map is written, is finished by the repair the
// marked disk reads as: every partition's bytes arrive at its destination,
// and parted reads the map.
TEST(AppleMoveRecord, RepairFinishesMovesCutAtEveryWrite) {
    const std::map<uint64_t, uint64_t> moves = {{256, 3584}, {1024, 256}, {2560, 1536}};
    ScratchDir dir;
    const std::string pristineImg = makeAppleImage(dir, 512);
    const auto pristine = readFile(pristineImg);
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    bool finished = false;
    int repaired = 0;
    for (uint64_t cutAt = 1; cutAt < 400 && !finished; cutAt++) {
        SCOPED_TRACE(cutAt);
        const std::string img = dir.path("w.img");
        writeFile(img, pristine);
        {
            OpenImage o(img);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            CutCache cache(*o.cache, cutAt);
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, moves));
            op->setPartitionMapBefore(PartMapValue::of(map));
            if (op->moveData(cache, *map)) {
                auto after = op->apply();
                ASSERT_TRUE(after);
                finished = after->writePartitionMapWithDiskCache(&cache) && !cache.cut();
            }
            ASSERT_TRUE(o.close());
        }
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        if (!finished && map->repairState() != 0) {
            auto op = map->repairOperation();
            ASSERT_TRUE(op);
            ASSERT_TRUE(op->moveData(*o.cache, *map)) << op->failureReason();
            auto after = op->apply();
            ASSERT_TRUE(after);
            ASSERT_TRUE(after->writePartitionMapWithDiskCache(o.cache.get()));
            repaired++;
        }
        ASSERT_TRUE(o.close());
        OpenImage check(img);
        auto now = readMap(check);
        ASSERT_TRUE(now);
        ASSERT_EQ(now->repairState(), 0);
        // Cut before the mark: nothing moved; otherwise everything did.
        bool moved = true;
        for (size_t i = 0; i < kParts.size(); i++) {
            const uint64_t dest = moves.at(kParts[i].base);
            auto p = partitionAtBase(*now, dest);
            if (!p) {
                moved = false;
                break;
            }
        }
        for (size_t i = 0; i < kParts.size(); i++) {
            const uint64_t at = moved ? moves.at(kParts[i].base) : kParts[i].base;
            ASSERT_TRUE(partitionAtBase(*now, at)) << "partition " << i + 1 << " at " << at;
            ASSERT_EQ(checksum(img, at, kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size))
                << "partition " << i + 1;
        }
    }
    qv_set_log_sink(old);
    EXPECT_TRUE(finished) << "the move should finish once no write is cut";
    EXPECT_GT(repaired, 5);
    if (testkit::require_judge("parted", "apple.txt")) {
        const std::string img = dir.path("w.img");
        EntryList parted = partedEntries(img);
        EXPECT_EQ(parted.size(), 4u);
    }
}

// A disk in memory behind the cache interface whose writes stay volatile
// until a flush; `crash` gives the medium with a chosen subset of them lost.
class VolatileCache : public DiskCache {
public:
    VolatileCache(std::vector<uint8_t> image, uint32_t sector) : durable_(std::move(image)), sector_(sector) {}
    struct Write {
        uint64_t off;
        std::vector<uint8_t> bytes;
    };
    // Each flush closes a group of writes that may be lost together.
    std::vector<std::vector<Write>> groups{{}};
    bool readFrom(uint64_t o, void* b, uint32_t n) override {
        if (o + n > durable_.size()) return false;
        std::memcpy(b, durable_.data() + o, n);
        for (const auto& w : groups.back()) overlay(w, static_cast<uint8_t*>(b), o, n);
        return true;
    }
    bool writeTo(uint64_t o, const void* b, uint32_t n) override {
        if (o + n > durable_.size()) return false;
        const auto* p = static_cast<const uint8_t*>(b);
        groups.back().push_back({o, std::vector<uint8_t>(p, p + n)});
        return true;
    }
    bool readFromBlockCount(uint64_t o, void* b, uint32_t c) override { return readFrom(o * 512, b, c * 512); }
    bool writeToBlockCount(uint64_t o, const void* b, uint32_t c) override { return writeTo(o * 512, b, c * 512); }
    bool moveFrom(uint64_t, uint64_t, uint64_t) override { return false; }
    bool flush() override {
        for (const auto& w : groups.back()) std::memcpy(durable_.data() + w.off, w.bytes.data(), w.bytes.size());
        groups.push_back({});
        return true;
    }
    void invalidate() override {}
    uint64_t windowStart() const override { return 0; }
    uint64_t windowEnd() const override { return durable_.size(); }
    uint32_t sectorSize() const override { return sector_; }
    ::cache* cache() const override { return nullptr; }
    hv_fd* fileDescriptor() const override { return nullptr; }
    bool close() override { return true; }

    // The medium when the power failed after the first `group` groups had
    // been flushed, with the writes of the next group that `kept` selects.
    std::vector<uint8_t> crash(const std::vector<uint8_t>& start, size_t group, uint64_t kept) const {
        std::vector<uint8_t> m = start;
        for (size_t g = 0; g <= group && g < groups.size(); g++)
            for (size_t i = 0; i < groups[g].size(); i++)
                if (g < group || (kept >> i & 1))
                    std::memcpy(m.data() + groups[g][i].off, groups[g][i].bytes.data(), groups[g][i].bytes.size());
        return m;
    }

private:
    static void overlay(const Write& w, uint8_t* b, uint64_t o, uint32_t n) {
        const uint64_t s = std::max(o, w.off), e = std::min<uint64_t>(o + n, w.off + w.bytes.size());
        if (s < e) std::memcpy(b + (s - o), w.bytes.data() + (s - w.off), e - s);
    }
    std::vector<uint8_t> durable_;
    uint32_t sector_;
};

// The map written after a move that ran to its end, over the marked map it
// replaces, cut at every write with every subset of the unflushed writes
// lost (or many, where there are too many for all): each state reads as the
// finished move, in repair state or not, never as a disk with no map. The
// entries cleared past a shorter new map must not land while the map's own
// entry still counts the old map, and the entries of a longer one count
// while it does.
TEST(AppleMoveRecord, MovedMapCutAnywhereReadsAsTheFinishedMove) {
    struct Case {
        uint32_t bs;
        bool longer;  // the new map has more entries than the old
        std::map<uint64_t, uint64_t> moves;
        std::set<uint64_t> expected;
    };
    const Case cases[] = {{512, false, {{1024, 512}}, {256, 512, 2560}},
                          {2048, false, {{1024, 512}}, {256, 512, 2560}},
                          {512, true, {{256, 2048}, {768, 4096}}, {512, 2048, 4096}}};
    for (const Case& c : cases) {
        const uint32_t bs = c.bs;
        const auto& moves = c.moves;
        SCOPED_TRACE(std::to_string(bs) + (c.longer ? " longer" : " shorter"));
        TempDir dir;
        std::string img;
        if (c.longer) {
            img = dir.path("l.img");
            makeImage(img, 4ull << 20);
            writeRawMap(img, 512,
                        {{"Apple_partition_map", 1, 63, "Apple"},
                         {"Apple_Free", 64, 192, ""},
                         {"Apple_HFS", 256, 256, "A"},
                         {"Apple_HFS", 512, 256, "B"},
                         {"Apple_HFS", 768, 256, "C"},
                         {"Apple_Free", 1024, 7168, ""}},
                        512);
            for (uint32_t i = 0; i < 3; i++) fillTagged(img, 256 + 256 * i, 256, i + 1);
        } else {
            img = makeAppleImage(dir, bs);
        }
        std::shared_ptr<PartitionMap> after;
        uint32_t before = 0;
        {
            OpenImage o(img, bs);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            before = map->realPartitionCount();
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, moves));
            op->setPartitionMapBefore(PartMapValue::of(map));
            ASSERT_TRUE(op->moveData(*o.cache, *map)) << op->failureReason();
            after = op->apply();
            ASSERT_TRUE(after);
            ASSERT_TRUE(o.close());
        }
        ASSERT_EQ(after->realPartitionCount() > before, c.longer) << before << " entries before";
        const std::vector<uint8_t> marked = readFile(img);
        VolatileCache cache(marked, bs);
        QVLogSink old = qv_set_log_sink([](const std::string&) {});
        ASSERT_TRUE(after->writePartitionMapWithDiskCache(&cache));
        cache.flush();
        const std::set<uint64_t>& expected = c.expected;
        std::mt19937_64 rng(bs + c.longer);
        size_t states = 0;
        for (size_t g = 0; g < cache.groups.size(); g++) {
            const size_t n = cache.groups[g].size();
            std::vector<uint64_t> subsets;
            if (n <= 12) {
                for (uint64_t k = 0; k < (uint64_t(1) << n); k++) subsets.push_back(k);
            } else {
                for (size_t i = 0; i < n; i++) subsets.push_back(~(uint64_t(1) << i)), subsets.push_back(uint64_t(1) << i);
                for (int k = 0; k < 64; k++) subsets.push_back(rng());
            }
            for (uint64_t kept : subsets) {
                SCOPED_TRACE("group " + std::to_string(g) + " kept " + std::to_string(kept));
                VolatileCache medium(cache.crash(marked, g, kept), bs);
                auto map = PartitionMap::makeWithDevice<ApplePartitionMap>(after->device());
                ASSERT_EQ(map->readPartitionMapWithDiskCache(&medium), 0);
                std::set<uint64_t> bases;
                for (const auto& p : map->partitions())
                    if (!p->isFree() && p->type() == "Apple_HFS") bases.insert(p->base());
                ASSERT_EQ(bases, expected);
                if (map->repairState() == 1) {
                    ASSERT_TRUE(map->repairOperation());
                    EXPECT_TRUE(map->repairOperation()->combinedMoves().bases.empty());
                }
                states++;
            }
        }
        qv_set_log_sink(old);
        EXPECT_GT(states, 100u);
    }
}

// A map whose model holds entries the disk does not (free space the reader
// found between entries) is written before it is marked, so the move starts
// on a disk that matches it.
TEST(AppleMoveRecord, MapWithFilledGapsIsWrittenBeforeTheMark) {
    TempDir dir;
    const std::string img = dir.path("g.img");
    makeImage(img, 4ull << 20);
    writeRawMap(img, 512,
                {{"Apple_partition_map", 1, 63, "Apple"}, {"Apple_HFS", 256, 256, "A"}, {"Apple_Free", 1024, 7168, ""}},
                512);
    fillTagged(img, 256, 256, 1);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        ASSERT_EQ(map->realPartitionCount(), 5u) << "two gaps became free entries";
        auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, {{256, 4096}}));
        op->setPartitionMapBefore(PartMapValue::of(map));
        ASSERT_TRUE(op->moveData(*o.cache, *map)) << op->failureReason();
        auto after = op->apply();
        ASSERT_TRUE(after);
        ASSERT_TRUE(after->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_EQ(checksum(img, 4096, 256), expectedChecksum(1, 256));
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->repairState(), 0);
    EXPECT_TRUE(partitionAtBase(*map, 4096));
    if (testkit::require_judge("parted", "apple.txt")) {
        EXPECT_EQ(partedEntries(img), ourEntries(*map));
    }
}

}  // namespace
