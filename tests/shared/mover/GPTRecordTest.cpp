// The GUID map's move-safety record: what the start hook leaves on the disk,
// how a marked disk reads back, counters of resumed moves, the order of
// data, counter and device flushes, and a start from a damaged primary.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"
#include "shared/mover/PowerCutDevice.h"

using namespace gpttest;
using namespace movertest;

namespace {

constexpr uint64_t kDisk = 16384;
// Three partitions; the first and the third move.
const std::vector<std::pair<uint64_t, uint64_t>> kParts = {{2048, 2048}, {4096, 2048}, {8192, 1024}};

std::vector<uint8_t> image(const TempDir& dir) {
    const std::string img = dir.path("r.img");
    makeImage(img, kDisk * 512);
    std::string cmd = "sgdisk -o -a 1";
    for (size_t i = 0; i < kParts.size(); i++)
        cmd += " -n " + std::to_string(i + 1) + ":" + std::to_string(kParts[i].first) + ":" +
               std::to_string(kParts[i].first + kParts[i].second - 1);
    EXPECT_EQ(run(cmd + " " + q(img) + " >/dev/null"), 0);
    for (size_t i = 0; i < kParts.size(); i++) fillTagged(img, kParts[i].first, kParts[i].second, uint32_t(i + 1));
    return readFile(img);
}

std::shared_ptr<GPTPartitionMap> readGPT(PowerCutDisk& d) {
    auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(d.device);
    return map->readPartitionMapWithDiskCache(d.cache.get()) == 0 ? map : nullptr;
}

std::shared_ptr<GroupPartMoveOperation> planned(PowerCutDisk& d, const std::shared_ptr<GPTPartitionMap>& map,
                                                bool ignoreReserved = false) {
    PartitionMoves m;
    m.bases[partitionAtBase(*map, 2048)->partitionID()] = 10240;
    m.bases[partitionAtBase(*map, 8192)->partitionID()] = 12288;
    m.ignoreReservedSpaces = ignoreReserved;
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, m);
    op->setPartitionMapBefore(PartMapValue::of(map));
    return op;
}

struct LogCapture {
    std::vector<std::string> lines;
    QVLogSink old = qv_set_log_sink([this](const std::string& l) { lines.push_back(l); });
    ~LogCapture() { qv_set_log_sink(old); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST(GPTMoveRecord, StartHookMarksBothCopiesAndTheReaderFindsTheMoves) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    PowerCutDisk d(image(dir), 1, false);
    auto map = readGPT(d);
    ASSERT_TRUE(map);
    auto op = planned(d, map, true);
    {
        PartitionMover mover(*op, *d.cache, *map);
        ASSERT_TRUE(mover.sourceMap().willStartGroupMoveOperation(mover));
        EXPECT_EQ(mover.counter(), 0u);
        // A recorded step: the counter in the primary header, past the cache.
        mover.setCounter(3);
        ASSERT_TRUE(mover.sourceMap().updateCounterForGroupMoveOperation(mover));
    }
    ASSERT_TRUE(d.cache->flush());
    const auto& disk = d.backend.durable;
    EXPECT_EQ(std::memcmp(disk.data() + 512, "Quorvane", 8), 0);
    EXPECT_EQ(std::memcmp(disk.data() + (kDisk - 1) * 512, "Quorvane", 8), 0);
    EXPECT_EQ(disk[510], 'Q');
    EXPECT_EQ(disk[511], 'v');
    EXPECT_EQ(gpt::get64(disk.data() + 512 + 24), 3u);
    // Primary entries: destinations; alternate entries: sources.
    const uint64_t primary = 2 * 512, alternate = gpt::get64(disk.data() + (kDisk - 1) * 512 + 72) * 512;
    const std::vector<uint64_t> dest = {10240, 4096, 12288};
    for (size_t i = 0; i < kParts.size(); i++) {
        EXPECT_EQ(gpt::get64(disk.data() + primary + i * 128 + 32), dest[i]) << i;
        EXPECT_EQ(gpt::get64(disk.data() + alternate + i * 128 + 32), kParts[i].first) << i;
    }
    // No other tool takes the marked disk for a sound one.
    const std::string img = dir.path("marked.img");
    writeFile(img, disk);
    std::string out;
    run("sgdisk -v " + q(img), &out);
    EXPECT_NE(out.find("Creating new GPT entries"), std::string::npos) << out;

    LogCapture log;
    PowerCutDisk again(disk, 1, false);
    auto marked = readGPT(again);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->repairState(), 1);
    for (const auto& [base, size] : kParts) EXPECT_TRUE(partitionAtBase(*marked, base)) << base;
    auto repair = marked->repairOperation();
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->repairCounter(), 3u);
    EXPECT_EQ(repair->combinedMoves().bases, op->combinedMoves().bases);
    EXPECT_TRUE(repair->combinedMoves().ignoreReservedSpaces) << "the flag that shapes the destination is recorded";
    EXPECT_TRUE(log.has("Disk needs repairing, failed during: move "));
    EXPECT_TRUE(log.has("counter 3"));
}

TEST(GPTMoveRecord, ResumedMoveRecordsOnlyLaterStepsAndFlushesAroundEachCounter) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    PowerCutDisk d(image(dir), 1, false);
    auto map = readGPT(d);
    ASSERT_TRUE(map);
    auto op = planned(d, map);
    op->setRepairCounter(5);
    PartitionMover mover(*op, *d.cache, *map);
    ASSERT_TRUE(mover.sourceMap().willStartGroupMoveOperation(mover));
    ASSERT_TRUE(d.cache->flush());
    EXPECT_EQ(gpt::get64(d.backend.durable.data() + 512 + 24), 5u) << "the marked header resumes at the counter";
    for (uint64_t step = 1; step <= 7; step++) {
        const size_t before = d.backend.events.size();
        mover.setCounter(step);
        ASSERT_TRUE(mover.sourceMap().updateCounterForGroupMoveOperation(mover));
        std::vector<PowerCutBackend::Event> ev(d.backend.events.begin() + before, d.backend.events.end());
        if (step <= 5) {
            EXPECT_TRUE(ev.empty()) << step;
            continue;
        }
        // flush of the step's data, the counter sector, a flush of it.
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(ev[ev.size() - 3].kind, 's');
        EXPECT_EQ(ev[ev.size() - 2].kind, 'w');
        EXPECT_EQ(ev[ev.size() - 2].offset, 512u);
        EXPECT_EQ(ev[ev.size() - 1].kind, 's');
        EXPECT_EQ(gpt::get64(d.backend.durable.data() + 512 + 24), step);
    }
}

// In a whole move every counter write sits between two device flushes, and
// no data is written between the last flush and the counter.
TEST(GPTMoveRecord, EveryCounterFollowsItsDataToTheMedium) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    PowerCutDisk d(image(dir), 1, false);
    auto map = readGPT(d);
    ASSERT_TRUE(map);
    auto op = planned(d, map);
    ASSERT_TRUE(op->moveData(*d.cache, *map)) << op->failureReason();
    const auto& ev = d.backend.events;
    unsigned counters = 0;
    for (size_t i = 0; i < ev.size(); i++) {
        if (ev[i].kind != 'w' || ev[i].offset != 512 || ev[i].length != 512) continue;
        ++counters;
        ASSERT_GT(i, 0u);
        ASSERT_LT(i + 1, ev.size());
        EXPECT_EQ(ev[i - 1].kind, 's') << "write " << i;
        EXPECT_EQ(ev[i + 1].kind, 's') << "write " << i;
    }
    EXPECT_GE(counters, 1u);
}

// A map read from the alternate copy (the primary header is damaged) is
// written whole before it is marked; the move then finishes soundly.
TEST(GPTMoveRecord, DamagedPrimaryIsRewrittenBeforeTheMove) {
    GPT_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    auto bytes = image(dir);
    bytes[512 + 56] ^= 0xFF;  // the disk GUID: the header CRC fails
    PowerCutDisk d(bytes, 1, true);
    auto map = readGPT(d);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->status() & 1, 0u);
    auto op = planned(d, map);
    ASSERT_TRUE(op->moveData(*d.cache, *map)) << op->failureReason();
    auto after = op->apply();
    ASSERT_TRUE(after && after->writePartitionMapWithDiskCache(d.cache.get()) && d.cache->flush());
    EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
    const std::vector<uint64_t> dest = {10240, 4096, 12288};
    for (size_t i = 0; i < kParts.size(); i++)
        EXPECT_EQ(checksum(d.backend.durable, dest[i], kParts[i].second),
                  expectedChecksum(uint32_t(i + 1), kParts[i].second));
    const std::string img = dir.path("done.img");
    writeFile(img, d.backend.durable);
    std::string out;
    run("sgdisk -v " + q(img), &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
}

namespace {
// The destination ranges each step writes, merged: step -> [begin, end).
using StepWrites = std::map<uint64_t, std::map<uint64_t, uint64_t>>;

void addRange(std::map<uint64_t, uint64_t>& ranges, uint64_t b, uint64_t e) {
    auto it = ranges.upper_bound(b);
    if (it != ranges.begin() && std::prev(it)->second >= b) {
        --it;
        b = it->first;
        e = std::max(e, it->second);
        it = ranges.erase(it);
    }
    while (it != ranges.end() && it->first <= e) {
        e = std::max(e, it->second);
        it = ranges.erase(it);
    }
    ranges[b] = e;
}

StepWrites runWithCounter(const std::vector<uint8_t>& pristine, uint64_t repairCounter, uint64_t* steps,
                          bool* touchedReplayed) {
    PowerCutDisk d(pristine, 1, false);
    auto map = readGPT(d);
    EXPECT_TRUE(map);
    PartitionMoves m;
    m.bases[partitionAtBase(*map, 2048)->partitionID()] = 4096;
    m.bases[partitionAtBase(*map, 4096)->partitionID()] = 2048;
    m.bases[partitionAtBase(*map, 8192)->partitionID()] = 12288;
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, m);
    op->setPartitionMapBefore(PartMapValue::of(map));
    op->setRepairCounter(repairCounter);
    StepWrites writes;
    PartitionMover mover(*op, *d.cache, *map);
    mover.setTransferObserver([&](const PartitionMover::Transfer& t) {
        if (t.step <= repairCounter && t.performed) *touchedReplayed = true;
        if (t.kind == 'h') return;  // a replayed hole: no transfer
        addRange(writes[t.step], t.destination, t.destination + t.count);
    });
    EXPECT_TRUE(mover.go()) << mover.failureReason().value_or("");
    *steps = mover.counter();
    return writes;
}
}  // namespace

// A repair from step k makes the steps of the run it finishes: the same
// number of steps, nothing written for steps up to k, and the same places
// written by every later step.
TEST(GPTMoveRecord, RepairTakesTheStepsOfTheInterruptedRun) {
    GPT_REQUIRE_TOOL("sgdisk");
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    TempDir dir;
    const auto pristine = image(dir);
    uint64_t steps = 0;
    bool touched = false;
    const StepWrites full = runWithCounter(pristine, 0, &steps, &touched);
    ASSERT_GE(steps, 3u);
    for (uint64_t k = 1; k < steps; k++) {
        SCOPED_TRACE("repair counter " + std::to_string(k));
        uint64_t s = 0;
        bool replayedTouched = false;
        const StepWrites repair = runWithCounter(pristine, k, &s, &replayedTouched);
        EXPECT_EQ(s, steps);
        EXPECT_FALSE(replayedTouched);
        for (uint64_t step = k + 1; step <= steps; step++) {
            const auto a = full.count(step) ? full.at(step) : std::map<uint64_t, uint64_t>{};
            const auto b = repair.count(step) ? repair.at(step) : std::map<uint64_t, uint64_t>{};
            EXPECT_EQ(a, b) << "step " << step;
        }
    }
    qv_set_log_sink(old);
}

namespace {
// The group move as the controller commits it: data, then the moved map.
bool commitMove(PowerCutDisk& d, GroupPartMoveOperation& op, const PartitionMap& start) {
    if (!op.moveData(*d.cache, start)) return false;
    auto after = op.apply();
    return after && after->writePartitionMapWithDiskCache(d.cache.get()) && d.cache->flush();
}

std::map<uint64_t, uint64_t> placed(const PartitionMap& map) {
    std::map<uint64_t, uint64_t> out;
    for (const auto& p : map.partitions())
        if (!p->isFree() && !p->isTemporary()) out[p->base()] = p->size();
    return out;
}
}  // namespace

// Power fails while the moved map is written, after the primary copy and
// before the alternate one: the primary is whole, the alternate still holds
// the mark and the positions before the move. The disk reads as moved, with
// no alternate copy on it, so the next move writes the alternate again
// before marking it; a cut anywhere in that move must then be repairable
// to the right places. (Marked as it was, the alternate would give the
// repair the positions of the first move's sources, one of which the
// second move fills.)
TEST(GPTMoveRecord, MapWriteCutBetweenItsCopiesLeavesNoStaleRecord) {
    GPT_REQUIRE_TOOL("sgdisk");
    LogCapture quiet;
    TempDir dir;
    const auto pristine = image(dir);
    const uint64_t altArray = (kDisk - 33) * 512;

    std::vector<uint8_t> cut;
    {
        PowerCutDisk d(pristine, 1, true);
        // The alternate array is written only by the moved map's write.
        d.backend.cutAtByte = altArray;
        auto map = readGPT(d);
        ASSERT_TRUE(map);
        auto op = planned(d, map);
        ASSERT_FALSE(commitMove(d, *op, *map));
        ASSERT_TRUE(d.backend.dead);
        cut = d.backend.durable;
    }
    ASSERT_EQ(std::memcmp(cut.data() + 512, "EFI PART", 8), 0) << "the primary header reached the disk";
    ASSERT_EQ(std::memcmp(cut.data() + (kDisk - 1) * 512, "Quorvane", 8), 0);
    ASSERT_EQ(gpt::get64(cut.data() + altArray + 32), 2048u) << "the alternate array is the one before the move";
    {
        const std::string img = dir.path("cut.img");
        writeFile(img, cut);
        std::string out;
        run("sgdisk -v " + q(img), &out);
        EXPECT_NE(out.find("Main header: OK"), std::string::npos) << out;
        EXPECT_NE(out.find("Main partition table: OK"), std::string::npos) << out;
    }
    const std::map<uint64_t, uint64_t> moved = {{10240, 2048}, {4096, 2048}, {12288, 1024}};
    {
        PowerCutDisk d(cut, 1, false);
        auto map = readGPT(d);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairState(), 0);
        EXPECT_EQ(placed(*map), moved);
        EXPECT_EQ(map->status(), 1u) << "a marked alternate beside a whole primary is no copy of the map";
    }

    // The second move: partition 2 into the first partition's old place.
    const std::map<uint64_t, uint64_t> second = {{10240, 2048}, {2048, 2048}, {12288, 1024}};
    const std::map<uint64_t, uint32_t> ownerAt = {{10240, 1}, {2048, 2}, {12288, 3}};
    auto secondMove = [](PowerCutDisk& d, const std::shared_ptr<GPTPartitionMap>& map) {
        PartitionMoves m;
        m.bases[partitionAtBase(*map, 4096)->partitionID()] = 2048;
        auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, m);
        op->setPartitionMapBefore(PartMapValue::of(map));
        return op;
    };
    uint64_t writes = 0;
    {
        PowerCutDisk d(cut, 1, true);
        auto map = readGPT(d);
        ASSERT_TRUE(map);
        auto op = secondMove(d, map);
        ASSERT_TRUE(commitMove(d, *op, *map)) << op->failureReason();
        writes = d.backend.writes;
        const std::string img = dir.path("second.img");
        writeFile(img, d.backend.durable);
        std::string out;
        run("sgdisk -v " + q(img), &out);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
    unsigned repaired = 0;
    for (uint64_t n = 0; n < writes; n++) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of the second move");
        std::vector<uint8_t> after;
        {
            PowerCutDisk d(cut, n * 7919 + 17, true);
            d.backend.cutAtWrite = n;
            auto map = readGPT(d);
            ASSERT_TRUE(map);
            auto op = secondMove(d, map);
            if (commitMove(d, *op, *map)) continue;
            EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
            after = d.backend.durable;
        }
        PowerCutDisk d(after, n, true);
        auto map = readGPT(d);
        ASSERT_TRUE(map) << "the disk no longer reads as a GUID disk";
        if (map->repairState() == 1) {
            ++repaired;
            for (const auto& [base, size] : placed(*map))
                EXPECT_TRUE((moved.count(base) && moved.at(base) == size) || (second.count(base) && second.at(base) == size))
                    << "the repair starts from " << base << "+" << size;
            auto op = map->repairOperation();
            ASSERT_TRUE(op);
            ASSERT_TRUE(commitMove(d, *op, *map)) << op->failureReason();
            map = readGPT(d);
            ASSERT_TRUE(map);
        }
        if (placed(*map) == moved) {
            auto op = secondMove(d, map);
            ASSERT_TRUE(commitMove(d, *op, *map)) << op->failureReason();
            map = readGPT(d);
            ASSERT_TRUE(map);
        }
        EXPECT_EQ(placed(*map), second);
        for (const auto& [base, size] : second)
            EXPECT_EQ(checksum(d.backend.durable, base, size), expectedChecksum(ownerAt.at(base), size))
                << "partition " << ownerAt.at(base) << " at " << base;
    }
    EXPECT_GT(repaired, 0u);
}
