// The group move: combined moves, texts, and the mover on PC images (a map
// that keeps no record) judged by sfdisk and by each partition's checksum.
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/mover/PartitionMover.h"
#include "base/HVUsedBitmap.h"
#include "shared/model/QVLog.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"

using namespace gpttest;
using namespace movertest;

namespace {

struct Part {
    uint64_t base, size;
};

// A 64 MiB PC image with three tagged partitions.
const std::vector<Part> kParts = {{2048, 4096}, {8192, 8192}, {20480, 2048}};

std::string makePCImage(const TempDir& dir, const std::string& name, const std::vector<Part>& parts) {
    const std::string img = dir.path(name);
    makeImage(img, 64ull << 20);
    std::string script = "label: dos\n";
    for (const auto& p : parts) script += "start=" + std::to_string(p.base) + ",size=" + std::to_string(p.size) + ",type=83\n";
    EXPECT_EQ(run("printf '" + script + "' | sfdisk -q " + q(img)), 0);
    for (size_t i = 0; i < parts.size(); i++) fillTagged(img, parts[i].base, parts[i].size, uint32_t(i + 1));
    return img;
}

std::shared_ptr<PCPartitionMap> readPC(OpenImage& img) {
    auto map = PartitionMap::makeWithDevice<PCPartitionMap>(img.device);
    return map->readPartitionMapWithDiskCache(img.cache.get()) == 0 ? map : nullptr;
}

// new bases by old base
PartitionMoves movesByBase(const PartitionMap& map, const std::map<uint64_t, uint64_t>& byBase) {
    PartitionMoves m;
    for (const auto& [from, to] : byBase) {
        auto p = partitionAtBase(map, from);
        EXPECT_TRUE(p) << from;
        if (p) m.bases[p->partitionID()] = to;
    }
    return m;
}

}  // namespace

TEST(GroupMoveOperation, CombinedMovesTextsAndApply) {
    if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    TempDir dir;
    const std::string img = makePCImage(dir, "d.img", kParts);
    OpenImage o(img);
    auto map = readPC(o);
    ASSERT_TRUE(map);
    const int32_t a = partitionAtBase(*map, 2048)->partitionID();
    const int32_t b = partitionAtBase(*map, 8192)->partitionID();
    const int32_t c = partitionAtBase(*map, 20480)->partitionID();
    partitionAtBase(*map, 2048)->setName("alpha");

    struct Case {
        const char* what;
        PartitionMoves calculated, manual;
        std::map<int32_t, uint64_t> combined;
        bool ignore;
    };
    const std::vector<Case> cases = {
        {"calculated wins over manual", {{{a, 40960}}, false}, {{{a, 30000}, {c, 50000}}, false}, {{a, 40960}, {c, 50000}}, false},
        {"moves to the present base and unknown IDs are dropped", {{{b, 8192}, {999999, 4}}, true}, {}, {}, true},
        {"manual only", {}, {{{b, 30720}}, false}, {{b, 30720}}, false},
    };
    for (const auto& t : cases) {
        auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, t.calculated, t.manual);
        EXPECT_THROW(op->combinedMoves(), HVException) << "no map before";
        op->setPartitionMapBefore(PartMapValue::of(map));
        EXPECT_EQ(op->combinedMoves().bases, t.combined) << t.what;
        EXPECT_EQ(op->combinedMoves().ignoreReservedSpaces, t.ignore) << t.what;
        auto copy = std::dynamic_pointer_cast<GroupPartMoveOperation>(op->copy());
        copy->setPartitionMapBefore(PartMapValue::of(map));
        EXPECT_EQ(copy->combinedMoves().bases, t.combined) << t.what;
    }

    // Texts: only real moves, joined with ", ".
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, {{{a, 40960}, {b, 8192}, {c, 50000}}, false});
    op->setPartitionMapBefore(PartMapValue::of(map));
    op->cacheDescriptiveDetails(PartMapValue::of(map));
    EXPECT_EQ(op->command(), "move alpha (4096) from 2048 to 40960, move " + partitionAtBase(*map, 20480)->name() +
                                 " (2048) from 20480 to 50000");
    EXPECT_TRUE(op->moreThanOnePartition());
    EXPECT_EQ(op->statusString(), "Moving partitions alpha, untitled on " + o.device->rawDiskDeviceName());
    EXPECT_EQ(op->descriptiveName(), "Move");
    // A PC map keeps no record of the move: the second warning says so.
    ASSERT_EQ(op->warnings().size(), 2u);
    EXPECT_NE(op->warnings()[1].find("An interruption cannot be repaired"), std::string::npos);
    EXPECT_TRUE(op->order()->count("PartCreateOperation"));
    EXPECT_TRUE(op->parameters().count("Moves"));
    EXPECT_FALSE(op->parameters().count("Manual Moves"));

    auto after = op->apply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->partitionByID(a)->base(), 40960u);
    EXPECT_EQ(after->partitionByID(b)->base(), 8192u);
    EXPECT_EQ(map->partitionByID(a)->base(), 2048u) << "the map before is untouched";
    // A move onto another partition cannot be applied.
    auto bad = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, {{{a, 8192}}, false});
    bad->setPartitionMapBefore(PartMapValue::of(map));
    EXPECT_FALSE(bad->apply());
    bad->setPartitionMapBefore(PartMapValue::nullMarker());
    EXPECT_FALSE(bad->apply());
}

namespace {
struct MoveCase {
    const char* what;
    std::map<uint64_t, uint64_t> moves;  // old base -> new base
};
}  // namespace

namespace {
// Records the progress a commit reports.
struct ProgressLog : PartOperationDelegate {
    std::vector<float> fractions;
    void operationProgress(float f) override { fractions.push_back(f); }
    void operationProgressIsIndeterminate() override {}
    void willPerformSubOperation(const std::string&) override {}
    void willPerformHiddenOperation(PartOperation&) override {}
    void operationComplete(PartOperation&) override {}
    int badBlockHandling() override { return 2; }
};
}  // namespace

// Moves on a PC map: the data arrives whole and nothing else changes;
// progress rises to 1.
TEST(GroupMoveOperation, MoverMovesDataOnPCImages) {
    if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    const std::vector<MoveCase> cases = {
        {"no move at all", {}},
        {"shift into the free space after it", {{2048, 4096}}},
        {"shift over itself to the left", {{8192, 6144}}},
        {"swap two partitions", {{2048, 10240}, {8192, 2048}}},
        {"rotate three", {{2048, 16384}, {8192, 2048}, {20480, 10240}}},
        {"to the end of the disk", {{8192, 100000}, {20480, 6144}}},
    };
    TempDir dir;
    const std::string base = makePCImage(dir, "base.img", kParts);
    const auto pristine = readFile(base);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        const std::string img = dir.path("work.img");
        writeFile(img, pristine);
        std::map<uint64_t, uint64_t> newBase;
        for (const auto& p : kParts) newBase[p.base] = t.moves.count(p.base) ? t.moves.at(p.base) : p.base;
        {
            OpenImage o(img);
            auto map = readPC(o);
            ASSERT_TRUE(map);
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, t.moves));
            op->setPartitionMapBefore(PartMapValue::of(map));
            ProgressLog progress;
            op->setDelegate(&progress);
            ASSERT_TRUE(op->moveData(*o.cache, *map)) << op->failureReason();
            op->setDelegate(nullptr);
            if (!t.moves.empty()) {
                ASSERT_FALSE(progress.fractions.empty());
                EXPECT_FLOAT_EQ(progress.fractions.back(), 1.0f);
                EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
            }
            auto after = op->apply();
            ASSERT_TRUE(after);
            ASSERT_TRUE(after->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        std::string out;
        ASSERT_EQ(run("sfdisk -d " + q(img), &out, false), 0);
        for (size_t i = 0; i < kParts.size(); i++) {
            const uint64_t nb = newBase[kParts[i].base];
            EXPECT_NE(squeeze(out).find("start= " + std::to_string(nb) + ", size= " + std::to_string(kParts[i].size)),
                      std::string::npos)
                << out;
            EXPECT_EQ(checksum(img, nb, kParts[i].size), expectedChecksum(uint32_t(i + 1), kParts[i].size))
                << "partition " << i + 1;
        }
    }
}

namespace {
struct LogLines {
    std::vector<std::string> lines;
    QVLogSink old = qv_set_log_sink([this](const std::string& l) { lines.push_back(l); });
    ~LogLines() { qv_set_log_sink(old); }
    size_t count(const std::string& s) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(s) != std::string::npos;
        return n;
    }
};
}  // namespace

// Without safety the map after the move is written at the first hole and
// data in the way is held in memory only; the data still arrives whole,
// also when memory fills and holes get shorter.
TEST(GroupMoveOperation, MoveWithoutSafety) {
    if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    TempDir dir;
    // Two partitions side by side change places: holes are needed.
    const std::vector<Part> parts = {{2048, 4096}, {6144, 4096}, {20480, 2048}};
    const std::string base = makePCImage(dir, "base.img", parts);
    const auto pristine = readFile(base);
    const std::map<uint64_t, uint64_t> moves = {{2048, 6144}, {6144, 2048}, {20480, 16384}};
    for (uint64_t memory : {uint64_t(0), uint64_t(1000)}) {
        SCOPED_TRACE(memory);
        PartitionMover::setLimitsForTesting(memory, 0);
        const std::string img = dir.path("work.img");
        writeFile(img, pristine);
        LogLines log;
        {
            OpenImage o(img);
            auto map = readPC(o);
            ASSERT_TRUE(map);
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, moves));
            op->setPartitionMapBefore(PartMapValue::of(map));
            PartitionMover mover(*op, *o.cache, *map);
            mover.setSafetyDisabled(true);
            ASSERT_TRUE(mover.go()) << mover.failureReason().value_or("");
            EXPECT_TRUE(mover.runningWithoutSafety());
            EXPECT_EQ(mover.progress(), mover.total());
            ASSERT_TRUE(o.close());
        }
        PartitionMover::setLimitsForTesting(0, 0);
        EXPECT_EQ(log.count("safety disabled at"), 1u);
        std::string out;
        ASSERT_EQ(run("sfdisk -d " + q(img), &out, false), 0);
        for (size_t i = 0; i < parts.size(); i++) {
            const uint64_t nb = moves.at(parts[i].base);
            EXPECT_NE(squeeze(out).find("start= " + std::to_string(nb) + ", size= " + std::to_string(parts[i].size)),
                      std::string::npos)
                << out;
            EXPECT_EQ(checksum(img, nb, parts[i].size), expectedChecksum(uint32_t(i + 1), parts[i].size))
                << "partition " << i + 1;
        }
    }
}

// Refusals before anything is written: moves that cannot be placed, and a
// volume whose used-block bitmap disagrees with its free count. A move to
// where the partitions already are writes nothing either.
TEST(GroupMoveOperation, NothingWrittenWhenTheMoveCannotStart) {
    if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    TempDir dir;
    const std::string img = makePCImage(dir, "d.img", kParts);
    const auto before = readFile(img);
    {
        OpenImage o(img);
        auto map = readPC(o);
        ASSERT_TRUE(map);
        const int32_t a = partitionAtBase(*map, 2048)->partitionID();

        auto stay = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, {{2048, 2048}}));
        stay->setPartitionMapBefore(PartMapValue::of(map));
        EXPECT_TRUE(stay->moveData(*o.cache, *map));

        // The mover's own destination refuses a move the map cannot take
        // (the operation was never applied).
        auto onto = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, {{2048, 8000}}));
        onto->setPartitionMapBefore(PartMapValue::of(map));
        EXPECT_FALSE(onto->moveData(*o.cache, *map));
        EXPECT_EQ(onto->failureReason(), "The partitions cannot be placed at their new positions.");

        auto bitmap = std::make_shared<HVUsedBitmap>();
        used_bitmap* b = bitmap->usedBitmap();
        b->sectorSize = 512;
        b->blockSize = 4096;
        b->length = 512;
        b->bitmap = static_cast<uint8_t*>(calloc(64, 1));
        b->bitmap[0] = 0xFF;
        b->free = 512;  // 8 bits are set
        auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, movesByBase(*map, {{2048, 40960}}));
        op->setPartitionMapBefore(PartMapValue::of(map));
        LogLines log;
        EXPECT_FALSE(op->moveData(*o.cache, *map, {{a, bitmap}}));
        EXPECT_EQ(op->failureReason(),
                  "Quorvane detected inconsistencies on your disk. Please check and repair all volumes before "
                  "proceeding.");
        EXPECT_EQ(log.count("inconsistencies detected: free count mismatch"), 1u);
        ASSERT_TRUE(o.close());
    }
    EXPECT_TRUE(readFile(img) == before);
}
