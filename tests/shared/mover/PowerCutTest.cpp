// Power cuts during group moves on GUID and Apple disks: for every write of
// a move the power fails there (a random part of the unsynced writes lost),
// the disk is read again, repaired when it needs it, and every partition
// must hold the bytes an uninterrupted move gives, under the entry (unique
// GUID, type, name, entry number) and the hybrid MBR record the
// uninterrupted move gives it. No write may risk the last copy of any data on
// the medium. sgdisk judges the maps. Layouts include maps whose moved map
// is numbered anew (a slot gap, a hybrid MBR whose order changes) and a fast
// move of used blocks only, repaired with and without the used bitmaps.
// The repair is also cut at every write as the operations controller
// commits a queued repair operation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/HVMainThread.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/mover/RepairOperation.h"
#if __has_include("shared/apple/ApplePartitionMap.h")
#include "shared/apple/ApplePartitionMap.h"
#endif
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"
#include "shared/mover/PowerCutDevice.h"

using namespace gpttest;
using namespace movertest;

namespace {

struct Part {
    uint64_t base, size;
    unsigned number = 0;         // the GUID entry number sgdisk gives it (0: its place in the list)
    const char* code = nullptr;  // sgdisk type code
    BlockRanges used = {};       // blocks its volume uses (a fast move); empty: all, and no bitmap
    uint8_t mbrCode = 0;         // the code of its hybrid MBR record, when not sgdisk's
};

struct Layout;

// What the test needs of a scheme: an image with the layout's partitions
// (made by an independent tool), its reader, the repair operation of a
// marked disk, and the independent judge of a map.
struct Scheme {
    const char* tool;
    std::vector<uint8_t> (*make)(const TempDir& dir, const Layout& l);
    std::shared_ptr<PartitionMap> (*read)(PowerCutDisk& d, int* answer);
    std::shared_ptr<GroupPartMoveOperation> (*repairOf)(PartitionMap& map);
    bool (*judge)(const TempDir& dir, const std::vector<uint8_t>& image);
};

struct Layout {
    const Scheme* scheme;
    const char* what;
    uint64_t diskBlocks;
    std::vector<Part> parts;
    std::map<uint64_t, uint64_t> moves;  // old base -> new base
    uint64_t memoryLimit = 0, largeExtent = 0;  // mover limits (0: defaults)
    const char* hybrid = nullptr;               // sgdisk's --hybrid entry numbers
};

constexpr uint32_t kBlocksPerBit = 8;  // the fast layouts' allocation block: 4 KiB

// The blocks of a partition that hold its data.
BlockRanges dataOf(const Part& p) { return p.used.empty() ? BlockRanges{{0, p.size}} : p.used; }

// Tags the data of every partition (owner = its place in the list, from 1);
// blocks a volume does not use stay zero.
void fillParts(std::vector<uint8_t>& image, const Layout& l) {
    for (size_t i = 0; i < l.parts.size(); i++)
        for (const auto& [off, n] : dataOf(l.parts[i])) fillTaggedFrom(image, l.parts[i].base + off, off, n, uint32_t(i + 1));
}

std::vector<uint8_t> makeGPTImage(const TempDir& dir, const Layout& l) {
    const std::string img = dir.path("gpt.img");
    makeImage(img, l.diskBlocks * 512);
    std::string cmd = "sgdisk -o -a 1";
    for (size_t i = 0; i < l.parts.size(); i++) {
        const std::string n = std::to_string(l.parts[i].number ? l.parts[i].number : i + 1);
        cmd += " -n " + n + ":" + std::to_string(l.parts[i].base) + ":" +
               std::to_string(l.parts[i].base + l.parts[i].size - 1) + " -c " + n + ":p" + std::to_string(i + 1);
        if (l.parts[i].code) cmd += " -t " + n + ":" + l.parts[i].code;
    }
    EXPECT_EQ(run(cmd + " " + q(img) + " >/dev/null"), 0);
    if (l.hybrid) {
        EXPECT_EQ(run("sgdisk -h " + std::string(l.hybrid) + " " + q(img) + " >/dev/null"), 0);
    }
    std::vector<uint8_t> image = readFile(img);
    for (const auto& p : l.parts)
        for (int k = 0; k < 4 && p.mbrCode; k++)
            if (uint32_t start; std::memcpy(&start, image.data() + 446 + 16 * k + 8, 4), start == p.base)
                image[446 + 16 * k + 4] = p.mbrCode;
    fillParts(image, l);
    return image;
}

// The used entries of a GUID array as the bytes stand, by slot: of the
// header at `block` (1: the primary), normal or marked.
struct RawEntry {
    std::array<uint8_t, 16> type{}, guid{};
    uint64_t first = 0, last = 0;
    std::array<uint8_t, 72> name{};
    bool operator==(const RawEntry&) const = default;
};
std::map<uint32_t, RawEntry> rawEntries(const std::vector<uint8_t>& img, uint64_t block = 1) {
    std::map<uint32_t, RawEntry> out;
    const uint8_t* h = img.data() + block * 512;
    if (img.size() < (block + 1) * 512 || (std::memcmp(h, "EFI PART", 8) != 0 && std::memcmp(h, "Quorvane", 8) != 0))
        return out;
    uint64_t lba;
    uint32_t n, size;
    std::memcpy(&lba, h + 72, 8);
    std::memcpy(&n, h + 80, 4);
    std::memcpy(&size, h + 84, 4);
    for (uint32_t i = 0; i < n && (lba * 512 + (uint64_t(i) + 1) * size) <= img.size(); i++) {
        const uint8_t* e = img.data() + lba * 512 + uint64_t(i) * size;
        RawEntry r;
        std::memcpy(r.type.data(), e, 16);
        if (r.type == std::array<uint8_t, 16>{}) continue;
        std::memcpy(r.guid.data(), e + 16, 16);
        std::memcpy(&r.first, e + 32, 8);
        std::memcpy(&r.last, e + 40, 8);
        std::memcpy(r.name.data(), e + 56, 72);
        out[i] = r;
    }
    return out;
}

// The records of block 0 other than the protective one, as the bytes stand.
struct RawRecord {
    uint8_t status = 0, type = 0;
    uint32_t start = 0, count = 0;
    bool operator==(const RawRecord&) const = default;
};
std::vector<RawRecord> rawMBR(const std::vector<uint8_t>& img) {
    std::vector<RawRecord> out;
    for (int k = 0; k < 4; k++) {
        const uint8_t* rec = img.data() + 446 + 16 * k;
        RawRecord r{rec[0], rec[4], 0, 0};
        std::memcpy(&r.start, rec + 8, 4);
        std::memcpy(&r.count, rec + 12, 4);
        if (r.type != 0 && r.type != 0xEE) out.push_back(r);
    }
    return out;
}

template <class M>
std::shared_ptr<PartitionMap> readScheme(PowerCutDisk& d, int* answer) {
    auto map = PartitionMap::makeWithDevice<M>(d.device);
    const int r = map->readPartitionMapWithDiskCache(d.cache.get());
    if (answer) *answer = r;
    return r == 0 ? map : nullptr;
}

template <class M>
std::shared_ptr<GroupPartMoveOperation> repairOf(PartitionMap& map) {
    auto* m = dynamic_cast<M*>(&map);
    return m ? m->repairOperation() : nullptr;
}

// The used bitmaps of the layout's fast-moving volumes, for the partitions
// of `map` at their places before the move.
GroupPartMoveOperation::UsedBitmaps bitmapsFor(const PartitionMap& map, const Layout& l) {
    GroupPartMoveOperation::UsedBitmaps out;
    for (const auto& p : l.parts)
        if (!p.used.empty())
            if (auto q = partitionAtBase(map, p.base)) out[q->partitionID()] = usedBitmapOf(p.size, kBlocksPerBit, p.used);
    return out;
}

// The group move, committed as the controller does: data, then the map.
bool commit(PowerCutDisk& d, GroupPartMoveOperation& op, const PartitionMap& start,
            GroupPartMoveOperation::UsedBitmaps bitmaps = {}) {
    if (!op.moveData(*d.cache, start, std::move(bitmaps))) return false;
    auto after = op.apply();
    return after && after->writePartitionMapWithDiskCache(d.cache.get()) && d.cache->flush();
}

std::shared_ptr<GroupPartMoveOperation> moveOperation(PowerCutDisk& d, const std::shared_ptr<PartitionMap>& map,
                                                      const Layout& l) {
    PartitionMoves m;
    for (const auto& [from, to] : l.moves) m.bases[partitionAtBase(*map, from)->partitionID()] = to;
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, m);
    op->setPartitionMapBefore(PartMapValue::of(map));
    return op;
}

std::map<uint64_t, uint64_t> positions(const PartitionMap& map) {
    std::map<uint64_t, uint64_t> out;
    for (const auto& p : map.partitions())
        if (!p->isFree() && !p->isTemporary() && p->type() != "Apple_partition_map") out[p->base()] = p->size();
    return out;
}

bool sgdiskClean(const TempDir& dir, const std::vector<uint8_t>& image) {
    const std::string img = dir.path("judge.img");
    writeFile(img, image);
    std::string out;
    run("sgdisk -v " + q(img), &out);
    const bool clean = out.find("No problems found") != std::string::npos;
    if (!clean) ADD_FAILURE() << out;
    return clean;
}

struct QuietLog {
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    ~QuietLog() { qv_set_log_sink(old); }
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.what; }

class PowerCut : public ::testing::TestWithParam<Layout> {
protected:
    void TearDown() override { PartitionMover::setLimitsForTesting(0, 0); }
};

}  // namespace

TEST_P(PowerCut, EveryWriteOfTheMoveIsRepairable) {
    QuietLog quiet;
    const Layout& l = GetParam();
    if (!haveTool(l.scheme->tool)) GTEST_SKIP() << l.scheme->tool << " is not installed";
    auto readGPT = [&](PowerCutDisk& d, int* answer = nullptr) { return l.scheme->read(d, answer); };
    auto sgdiskClean = [&](const TempDir& dir, const std::vector<uint8_t>& image) { return l.scheme->judge(dir, image); };
    PartitionMover::setLimitsForTesting(l.memoryLimit, l.largeExtent);
    TempDir dir;
    const std::vector<uint8_t> pristine = l.scheme->make(dir, l);

    std::map<uint64_t, uint64_t> source, dest;  // base -> size
    std::map<uint64_t, uint32_t> ownerAt;        // destination base -> tag owner
    for (size_t i = 0; i < l.parts.size(); i++) {
        const auto& p = l.parts[i];
        const uint64_t nb = l.moves.count(p.base) ? l.moves.at(p.base) : p.base;
        source[p.base] = p.size;
        dest[nb] = p.size;
        ownerAt[nb] = uint32_t(i + 1);
    }
    std::map<uint64_t, BlockRanges> dataAt;      // destination base -> the blocks holding data
    for (size_t i = 0; i < l.parts.size(); i++) {
        const auto& p = l.parts[i];
        dataAt[l.moves.count(p.base) ? l.moves.at(p.base) : p.base] = dataOf(p);
    }
    auto expectMoved = [&](const std::vector<uint8_t>& image, const std::string& when) {
        for (const auto& [base, size] : dest)
            for (const auto& [off, n] : dataAt[base])
                EXPECT_EQ(checksum(image, base + off, n), expectedChecksumFrom(ownerAt[base], off, n))
                    << when << ": partition " << ownerAt[base] << " at " << base << ", blocks " << off << "+" << n;
    };
    const bool gpt = std::string(l.scheme->tool) == "sgdisk";
    const bool fast = std::any_of(l.parts.begin(), l.parts.end(), [](const Part& p) { return !p.used.empty(); });

    // The uninterrupted move.
    uint64_t writes = 0, steps = 0;
    std::vector<uint8_t> reference;
    {
        PowerCutDisk d(pristine, 1, true);
        int answer = -1;
        auto map = readGPT(d, &answer);
        ASSERT_TRUE(map) << answer << " cache " << bool(d.cache) << " " << pristine.size();
        ASSERT_EQ(positions(*map), source);
        auto op = moveOperation(d, map, l);
        ASSERT_TRUE(commit(d, *op, *map, bitmapsFor(*map, l))) << op->failureReason();
        EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
        writes = d.backend.writes;
        steps = d.backend.syncs;
        reference = d.backend.durable;
    }
    expectMoved(reference, "uninterrupted");
    EXPECT_TRUE(sgdiskClean(dir, reference));
    // Each GUID entry goes with its data: unique GUID, type and name as
    // before, the new place; each hybrid record too, with its code.
    const std::map<uint32_t, RawEntry> refEntries = rawEntries(reference);
    const std::vector<RawRecord> refMBR = rawMBR(reference);
    if (gpt) {
        const auto before = rawEntries(pristine);
        ASSERT_EQ(refEntries.size(), before.size());
        for (const auto& [slot, was] : before) {
            const auto now = std::find_if(refEntries.begin(), refEntries.end(),
                                          [&](const auto& e) { return e.second.guid == was.guid; });
            ASSERT_NE(now, refEntries.end()) << "entry " << slot << " lost its unique GUID";
            const uint64_t to = l.moves.count(was.first) ? l.moves.at(was.first) : was.first;
            EXPECT_EQ(now->second.first, to) << "entry " << slot;
            EXPECT_EQ(now->second.last - now->second.first, was.last - was.first) << "entry " << slot;
            EXPECT_EQ(now->second.type, was.type) << "entry " << slot;
            EXPECT_EQ(now->second.name, was.name) << "entry " << slot;
        }
        const auto records = rawMBR(pristine);
        ASSERT_EQ(refMBR.size(), records.size());
        for (const auto& was : records) {
            const uint64_t to = l.moves.count(was.start) ? l.moves.at(was.start) : was.start;
            EXPECT_TRUE(std::any_of(refMBR.begin(), refMBR.end(), [&](const RawRecord& r) {
                return r.start == to && r.count == was.count && r.type == was.type;
            })) << "no record of code " << int(was.type) << " at " << to;
        }
    }
    // A repair takes no bitmaps (the volumes are half moved); with used
    // blocks moved alone, every other repair is given the same bitmaps
    // nonetheless: the steps must not depend on them.
    uint64_t cutNow = 0;
    auto repairBitmaps = [&](const PartitionMap& map) {
        return fast && cutNow % 2 == 1 ? bitmapsFor(map, l) : GroupPartMoveOperation::UsedBitmaps{};
    };
    auto expectEntries = [&](const std::vector<uint8_t>& image, const std::string& when) {
        if (!gpt) return;
        EXPECT_EQ(rawEntries(image), refEntries) << when << ": the entries differ from the uninterrupted move's";
        EXPECT_EQ(rawMBR(image), refMBR) << when << ": block 0 differs from the uninterrupted move's";
    };
    {
        PowerCutDisk d(reference, 1, false);
        auto map = readGPT(d);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairState(), 0);
        EXPECT_EQ(positions(*map), dest);
    }
    ASSERT_GT(writes, 10u);
    ASSERT_GT(steps, 3u);

    unsigned repaired = 0, untouched = 0, finished = 0;
    uint64_t deepest = 0;  // the largest counter a repair resumed from
    for (uint64_t n = 0; n < writes; n++) {
        SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
        cutNow = n;
        std::vector<uint8_t> afterCut;
        {
            PowerCutDisk d(pristine, n * 7919 + 17, true);
            d.backend.cutAtWrite = n;
            auto map = readGPT(d);
            ASSERT_TRUE(map);
            auto op = moveOperation(d, map, l);
            // The write-back may take fewer writes than the reference run.
            if (commit(d, *op, *map, bitmapsFor(*map, l))) continue;
            EXPECT_TRUE(d.backend.dead);
            EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
            afterCut = d.backend.durable;
        }
        // Every third time the power fails again during the repair, a few
        // writes in; the disk must then still read as needing repair.
        if (n % 3 == 0) {
            PowerCutDisk r(afterCut, n + 1, true);
            auto map = readGPT(r);
            ASSERT_TRUE(map);
            if (map->repairState() == 1) {
                r.backend.cutAtWrite = 1 + n % 7;
                auto op = l.scheme->repairOf(*map);
                const bool done = commit(r, *op, *map, repairBitmaps(*map));
                EXPECT_EQ(r.backend.guardViolations, std::vector<std::string>{}) << "cut repair";
                if (!done) {
                    afterCut = r.backend.durable;
                    PowerCutDisk check(afterCut, 1, false);
                    auto again = readGPT(check, nullptr);
                    ASSERT_TRUE(again) << "a cut repair left a disk that does not read";
                    if (again->repairState() == 1 && l.scheme->repairOf(*again)->repairCounter() > 0) {
                        EXPECT_GE(l.scheme->repairOf(*again)->repairCounter(), op->repairCounter());
                    }
                }
            }
        }
        PowerCutDisk d(afterCut, n, true);
        int answer = -1;
        auto map = readGPT(d, &answer);
        ASSERT_TRUE(map) << "the disk no longer reads as a GUID disk (answer " << answer << ")";
        if (map->repairState() == 0 && std::string(l.scheme->tool) == "sgdisk") {
            // A disk that needs no repair carries a whole protective MBR, so
            // other systems see its partitions.
            EXPECT_EQ(afterCut[510], 0x55);
            EXPECT_EQ(afterCut[511], 0xAA) << "block 0 still marked on a disk that reads as sound";
        }
        if (map->repairState() == 1) {
            ++repaired;
            auto op = l.scheme->repairOf(*map);
            ASSERT_TRUE(op);
            if (gpt && std::memcmp(afterCut.data() + 512, "Quorvane", 8) == 0) {
                // The record pairs the arrays slot by slot: every slot of the
                // alternate (the places before the move) holds the same
                // partition in the marked primary, whatever was written of a
                // map over it.
                const auto primary = rawEntries(afterCut, 1);
                for (const auto& [slot, e] : rawEntries(afterCut, afterCut.size() / 512 - 1)) {
                    const auto it = primary.find(slot);
                    EXPECT_TRUE(it != primary.end() && it->second.guid == e.guid)
                        << "slot " << slot << " of the marked primary holds another partition";
                }
            }
            // The recorded moves are the planned ones, or none before the
            // first step was recorded.
            deepest = std::max(deepest, op->repairCounter());
            // Each partition is at its place before the move, or (a map
            // written in part over the record) at its new place.
            size_t atSource = 0;
            for (const auto& [base, size] : positions(*map)) {
                const bool src = source.count(base) && source.at(base) == size;
                EXPECT_TRUE(src || (dest.count(base) && dest.at(base) == size)) << base << "+" << size;
                if (src && l.moves.count(base) && l.moves.at(base) != base) ++atSource;
            }
            EXPECT_EQ(positions(*map).size(), source.size());
            if (op->repairCounter() > 0) {
                EXPECT_EQ(op->combinedMoves().bases.size(), atSource);
            }
            ASSERT_TRUE(commit(d, *op, *map, repairBitmaps(*map))) << op->failureReason();
            map = readGPT(d);
            ASSERT_TRUE(map);
            EXPECT_EQ(map->repairState(), 0);
        }
        if (positions(*map) == source) {
            // Nothing had moved: the disk is as it was, and the move can
            // be made again.
            ++untouched;
            for (const auto& [base, size] : source) {
                const uint64_t to = l.moves.count(base) ? l.moves.at(base) : base;
                for (const auto& [off, n] : dataAt[to])
                    EXPECT_EQ(checksum(d.backend.durable, base + off, n), expectedChecksumFrom(ownerAt[to], off, n))
                        << "untouched disk";
            }
            auto op = moveOperation(d, map, l);
            ASSERT_TRUE(commit(d, *op, *map, bitmapsFor(*map, l))) << op->failureReason();
        } else {
            // The cut came while the moved map was written: the primary
            // copy is whole; the next write of the map mends the backup.
            ++finished;
            EXPECT_EQ(positions(*map), dest) << "a map that is neither before nor after the move";
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, {});
            op->setPartitionMapBefore(PartMapValue::of(map));
            ASSERT_TRUE(commit(d, *op, *map)) << op->failureReason();
        }
        EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
        expectMoved(d.backend.durable, "after repair");
        expectEntries(d.backend.durable, "after repair");
        {
            PowerCutDisk again(d.backend.durable, 1, false);
            auto m = readGPT(again);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->repairState(), 0);
            EXPECT_EQ(positions(*m), dest);
        }
        if (n % 8 == 0) {
            EXPECT_TRUE(sgdiskClean(dir, d.backend.durable));
        }
    }
    EXPECT_GT(repaired, 0u);
    EXPECT_GE(deepest, 2u) << "no repair replayed recorded steps";
    EXPECT_GT(untouched, 0u);
    RecordProperty("repaired", repaired);
    RecordProperty("finished", finished);
}

const Scheme kGPT = {"sgdisk", makeGPTImage, readScheme<GPTPartitionMap>, repairOf<GPTPartitionMap>, sgdiskClean};

#if __has_include("shared/apple/ApplePartitionMap.h")
std::vector<uint8_t> makeAppleImage(const TempDir& dir, const Layout& l) {
    const std::string img = dir.path("apm.img");
    makeImage(img, l.diskBlocks * 512);
    std::string cmd = "parted -s -a none " + q(img) + " unit s mklabel mac";
    for (size_t i = 0; i < l.parts.size(); i++)
        cmd += " mkpart p" + std::to_string(i + 1) + " hfs+ " + std::to_string(l.parts[i].base) + " " +
               std::to_string(l.parts[i].base + l.parts[i].size - 1);
    EXPECT_EQ(run(cmd + " >/dev/null"), 0);
    for (size_t i = 0; i < l.parts.size(); i++) fillTagged(img, l.parts[i].base, l.parts[i].size, uint32_t(i + 1));
    return readFile(img);
}

// parted reads the map, and lists every partition where our map has it.
bool partedAgrees(const TempDir& dir, const std::vector<uint8_t>& image) {
    const std::string img = dir.path("judge.img");
    writeFile(img, image);
    std::string out;
    if (run("parted -s -m " + q(img) + " unit s print", &out) != 0) {
        ADD_FAILURE() << out;
        return false;
    }
    PowerCutDisk d(image, 1, false);
    auto map = readScheme<ApplePartitionMap>(d, nullptr);
    if (!map) return false;
    for (const auto& [base, size] : positions(*map))
        if (out.find(":" + std::to_string(base) + "s:" + std::to_string(base + size - 1) + "s:") == std::string::npos) {
            ADD_FAILURE() << "parted does not list " << base << "+" << size << ":\n" << out;
            return false;
        }
    return true;
}

const Scheme kApple = {"parted", makeAppleImage, readScheme<ApplePartitionMap>, repairOf<ApplePartitionMap>,
                       partedAgrees};
#endif

const Layout kLayouts[] = {
        // Two partitions swap places: holes parked in the free space after
        // both and in memory; a third partition shifts into the gap.
        Layout{&kGPT, "swap", 16384, {{2048, 2048}, {4096, 4096}, {10240, 1024}}, {{2048, 6144}, {4096, 2048}, {10240, 8192}}},
        // With a small memory limit a hole spills from memory to a move on
        // the disk, and with a small large-extent size the mover leaves small
        // free extents for later.
        Layout{&kGPT, "spill", 16384,
               {{2048, 3000}, {5048, 5000}, {12000, 700}},
               {{2048, 7048}, {5048, 2048}, {12000, 10048}},
               512, 600},
        // A shift to the left over itself and one to the right.
        Layout{&kGPT, "shifts", 16384, {{4096, 3000}, {8192, 2000}}, {{4096, 2048}, {8192, 9000}}},
        // Entries 2, 5 and 9 (a slot gap across sectors of the array): the
        // moved map puts them in slots 0 to 2.
        Layout{&kGPT, "slot_gap", 16384, {{2048, 2048, 9}, {4096, 4096, 2}, {12288, 1024, 5}},
               {{2048, 6144}, {4096, 2048}}},
        // A hybrid MBR over entries 2 and 3 with records of different codes
        // (NTFS, FAT32) that swap places, so that the records change order,
        // and an entry 9 that the moved map puts in slot 0.
        Layout{&kGPT, "hybrid_swap", 16384,
               {{2048, 2048, 2, "0700"}, {4096, 4096, 3, "0700", {}, 0x0C}, {10240, 1024, 9}},
               {{2048, 6144}, {4096, 2048}, {10240, 8192}}, 0, 0, "2:3"},
        // A fast move: only the used allocation blocks of two volumes move
        // (runs of free blocks between them, a free block inside a run).
        Layout{&kGPT, "fast_swap", 16384,
               {{2048, 2048, 0, nullptr, {{0, 256}, {1024, 256}, {1792, 256}}},
                {4096, 4096, 0, nullptr, {{0, 512}, {1024, 8}, {1040, 8}, {2048, 512}, {3968, 128}}},
                {10240, 1024}},
               {{2048, 6144}, {4096, 2048}, {10240, 8192}}},
        // Shifts up over themselves by less than the large-extent size: the
        // part of the partition past the free space is parked (in memory,
        // or spilled to the disk with a small memory limit), and the fill
        // that follows copies the rest from its place and the parked part
        // from where it was kept.
        Layout{&kGPT, "overlap_up", 16384, {{2048, 4096}}, {{2048, 3072}}, 0, 2000},
        Layout{&kGPT, "overlap_up_spill", 16384, {{2048, 4096}}, {{2048, 3072}}, 512, 2000},
        Layout{&kGPT, "overlap_down", 16384, {{4096, 4096}}, {{4096, 3072}}, 0, 2000},
        Layout{&kGPT, "overlap_up_two", 16384, {{2048, 2048}, {4096, 2048}}, {{2048, 3072}, {4096, 5120}}, 0, 1500}
#if __has_include("shared/apple/ApplePartitionMap.h")
        ,
        Layout{&kApple, "apple_overlap_up", 16384, {{2048, 4096}}, {{2048, 3072}}, 0, 2000},
        Layout{&kApple, "apple_swap", 16384, {{2048, 2048}, {4096, 4096}, {10240, 1024}},
               {{2048, 6144}, {4096, 2048}, {10240, 8192}}},
        Layout{&kApple, "apple_spill", 16384,
               {{2048, 3000}, {5048, 5000}, {12000, 700}},
               {{2048, 7048}, {5048, 2048}, {12000, 10048}},
               512, 600}
#endif
};

INSTANTIATE_TEST_SUITE_P(
    Moves, PowerCut, ::testing::ValuesIn(kLayouts),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.what); });

namespace {

struct ControllerRepair {
    bool queued = false, ok = false;
    std::string reason;
    std::vector<uint8_t> durable;
    uint64_t writes = 0;
    std::vector<std::string> violations;
};

// A repair operation queued and committed by a controller of its own on
// the image, the power failing at write `cutAt` of the commit.
ControllerRepair repairThroughController(const std::vector<uint8_t>& image, uint64_t cutAt, uint64_t seed) {
    PowerCutBackend backend(image, seed, true);
    HVIOBackend* old = hv_set_default_io_backend(&backend);
    ControllerRepair r;
    {
        NullDiskDelegate delegate;
        auto device = std::make_shared<ImageDevice>("/dev/qvcut0", image.size(), 512);
        auto c = PartMapController::make();
        c->setDelegate(&delegate);
        PartMapValue map = c->partitionMapForDevice(device);
        if (map.isMap() && map.map->repairState() == 1 &&
            c->addOperation(RepairOperation::repairOperationForDevice(device))) {
            r.queued = true;
            const uint64_t before = backend.writes;
            backend.cutAtWrite = cutAt == UINT64_MAX ? UINT64_MAX : before + cutAt;
            std::optional<bool> done;
            c->commitInBackground(nullptr, [&](bool ok) { done = ok; });
            while (!done) HVMainThread::drainWaiting(1);
            c->waitForCommitThread();
            r.ok = *done;
            r.reason = c->failureReason();
            r.writes = backend.writes - before;
        }
        HVMainThread::drain();
        c->setDelegate(nullptr);
    }
    hv_set_default_io_backend(old);
    r.durable = backend.durable;
    r.violations = backend.guardViolations;
    return r;
}

class ControllerPowerCut : public PowerCut {};

}  // namespace

// Disks cut at writes of a move that leave them needing repair, each
// repaired by the controller with the power failing at every write of that
// repair: a second repair through the controller gives every partition its
// bytes under its entry, and no write risks the last copy of any data.
TEST_P(ControllerPowerCut, RepairOperationCutAtEveryWriteIsRepaired) {
    QuietLog quiet;
    const Layout& l = GetParam();
    if (!haveTool(l.scheme->tool)) GTEST_SKIP() << l.scheme->tool << " is not installed";
    PartitionMover::setLimitsForTesting(l.memoryLimit, l.largeExtent);
    TempDir dir;
    const std::vector<uint8_t> pristine = l.scheme->make(dir, l);
    const bool gpt = std::string(l.scheme->tool) == "sgdisk";
    std::map<uint64_t, uint64_t> source, dest;
    std::map<uint64_t, uint32_t> ownerAt, ownerBefore;
    for (size_t i = 0; i < l.parts.size(); i++) {
        const uint64_t nb = l.moves.count(l.parts[i].base) ? l.moves.at(l.parts[i].base) : l.parts[i].base;
        source[l.parts[i].base] = l.parts[i].size;
        dest[nb] = l.parts[i].size;
        ownerAt[nb] = uint32_t(i + 1);
        ownerBefore[l.parts[i].base] = uint32_t(i + 1);
    }

    uint64_t writes = 0;
    std::map<uint32_t, RawEntry> refEntries;
    {
        PowerCutDisk d(pristine, 1, true);
        auto map = l.scheme->read(d, nullptr);
        ASSERT_TRUE(map);
        auto op = moveOperation(d, map, l);
        ASSERT_TRUE(commit(d, *op, *map)) << op->failureReason();
        writes = d.backend.writes;
        refEntries = rawEntries(d.backend.durable);
    }
    unsigned cutRepairs = 0;
    // Every third write, and each of the final map write's.
    for (uint64_t cut = 0; cut < writes; cut += cut + 6 >= writes ? 1 : 3) {
        SCOPED_TRACE("move cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
        std::vector<uint8_t> afterCut;
        {
            PowerCutDisk d(pristine, cut + 5, true);
            d.backend.cutAtWrite = cut;
            auto map = l.scheme->read(d, nullptr);
            ASSERT_TRUE(map);
            auto op = moveOperation(d, map, l);
            if (commit(d, *op, *map)) continue;  // the write-back took fewer writes
            afterCut = d.backend.durable;
        }
        const ControllerRepair whole = repairThroughController(afterCut, UINT64_MAX, 1);
        if (!whole.queued) continue;  // the cut left a disk that needs no repair
        ASSERT_TRUE(whole.ok) << whole.reason;
        EXPECT_EQ(whole.violations, std::vector<std::string>{});
        for (uint64_t k = 0; k < whole.writes; k++) {
            SCOPED_TRACE("repair cut at write " + std::to_string(k) + " of " + std::to_string(whole.writes));
            const ControllerRepair cutOne = repairThroughController(afterCut, k, k * 31 + 7);
            ASSERT_TRUE(cutOne.queued);
            EXPECT_EQ(cutOne.violations, std::vector<std::string>{});
            if (cutOne.ok) continue;  // the write-back took fewer writes
            ++cutRepairs;
            std::vector<uint8_t> image = cutOne.durable;
            const ControllerRepair again = repairThroughController(image, UINT64_MAX, k + 1);
            if (again.queued) {
                ASSERT_TRUE(again.ok) << again.reason;
                EXPECT_EQ(again.violations, std::vector<std::string>{});
                image = again.durable;
            }
            PowerCutDisk d(image, k, false);
            auto map = l.scheme->read(d, nullptr);
            ASSERT_TRUE(map) << "the disk no longer reads";
            EXPECT_EQ(map->repairState(), 0);
            if (positions(*map) == source) {
                // No step was recorded: the repair put the map back.
                for (const auto& [base, size] : source)
                    EXPECT_EQ(checksum(d.backend.durable, base, size), expectedChecksum(ownerBefore[base], size))
                        << "partition " << ownerBefore[base] << " back at " << base;
                continue;
            }
            ASSERT_EQ(positions(*map), dest);
            if (!again.queued) {
                // Cut inside the repair's map write after its primary copy:
                // the next write of the map mends the backup.
                auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, {});
                op->setPartitionMapBefore(PartMapValue::of(map));
                ASSERT_TRUE(commit(d, *op, *map)) << op->failureReason();
            }
            for (const auto& [base, size] : dest)
                EXPECT_EQ(checksum(d.backend.durable, base, size), expectedChecksum(ownerAt[base], size))
                    << "partition " << ownerAt[base] << " at " << base;
            if (gpt) {
                EXPECT_EQ(rawEntries(d.backend.durable), refEntries) << "the entries differ from the uninterrupted move's";
            }
            if (k % 16 == 0) {
                EXPECT_TRUE(l.scheme->judge(dir, d.backend.durable));
            }
        }
    }
    EXPECT_GT(cutRepairs, 0u) << "no repair was cut";
}

namespace {
std::vector<Layout> controllerLayouts() {
    std::vector<Layout> out;
    for (const auto& l : kLayouts)
        for (const char* w : {"swap", "slot_gap", "hybrid_swap", "apple_swap"})
            if (std::string(l.what) == w) out.push_back(l);
    return out;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Repairs, ControllerPowerCut, ::testing::ValuesIn(controllerLayouts()),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.what); });
