// Partitions moved over their own place with the mover's own limits, through
// the headless driver on image files: up and down, by a little and by much,
// on GUID, Apple and PC maps, one partition or two at once. Each is judged by
// the md5 of its bytes at the destination and by sgdisk, sfdisk or parted.
// A disk whose move ran to its end without its map written (as a move that
// stopped at its last check left it) is finished by `qvdrive repair`; and an
// upward move cut at its writes reads as before, or needs a repair that
// `qvdrive repair` finishes with the bytes intact.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/model/QVLog.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/mover/MoverTestSupport.h"
#include "shared/mover/PowerCutDevice.h"

using namespace gpttest;
using namespace movertest;

namespace {

const char* kDrive = QVDRIVE_PATH;

struct Part {
    uint64_t base, size;
};

enum class Kind { gpt, apple, pc };

const char* toolOf(Kind k) { return k == Kind::apple ? "parted" : k == Kind::pc ? "sfdisk" : "sgdisk"; }

// The map made by an independent tool, each partition's blocks tagged.
void makeDisk(const std::string& img, uint64_t blocks, Kind k, const std::vector<Part>& parts) {
    makeImage(img, blocks * 512);
    std::string cmd;
    if (k == Kind::gpt) {
        cmd = "sgdisk -o -a 1";
        for (size_t i = 0; i < parts.size(); i++)
            cmd += " -n " + std::to_string(i + 1) + ":" + std::to_string(parts[i].base) + ":" +
                   std::to_string(parts[i].base + parts[i].size - 1);
        cmd += " " + q(img);
    } else if (k == Kind::apple) {
        cmd = "parted -s -a none " + q(img) + " unit s mklabel mac";
        for (size_t i = 0; i < parts.size(); i++)
            cmd += " mkpart p" + std::to_string(i + 1) + " hfs+ " + std::to_string(parts[i].base) + " " +
                   std::to_string(parts[i].base + parts[i].size - 1);
    } else {
        std::string script;
        for (const auto& p : parts) script += std::to_string(p.base) + "," + std::to_string(p.size) + ",83\\n";
        cmd = "printf '" + script + "' | sfdisk -q --label dos " + q(img);
    }
    ASSERT_EQ(run(cmd + " >/dev/null"), 0) << cmd;
    for (size_t i = 0; i < parts.size(); i++) fillTagged(img, parts[i].base, parts[i].size, uint32_t(i + 1));
}

std::string md5Of(const std::string& img, uint64_t base, uint64_t count) {
    std::string out;
    run("dd if=" + q(img) + " bs=512 skip=" + std::to_string(base) + " count=" + std::to_string(count) +
            " status=none | md5sum",
        &out, false);
    return out.substr(0, 32);
}

// The independent tool checks the map (unless `verify` is false) and lists
// its partitions: base -> size.
std::map<uint64_t, uint64_t> judged(const std::string& img, Kind k, std::string* report, bool verify = true) {
    std::map<uint64_t, uint64_t> parts;
    std::string out;
    if (k == Kind::apple) {
        if (run("parted -s -m " + q(img) + " unit s print", &out) != 0) {
            *report = out;
            return {};
        }
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // number:start:end:size:filesystem:name:flags; the test names its partitions p1, p2, ...
            std::vector<std::string> f;
            std::istringstream l(line);
            for (std::string x; std::getline(l, x, ':');) f.push_back(x);
            if (f.size() >= 6 && f[5].size() > 1 && f[5][0] == 'p' && std::isdigit(static_cast<unsigned char>(f[5][1])))
                parts[std::stoull(f[1])] = std::stoull(f[2]) - std::stoull(f[1]) + 1;
        }
        return parts;
    }
    if (!verify) {
    } else if (k == Kind::gpt) {
        run("sgdisk -v " + q(img), &out);
        if (out.find("No problems found") == std::string::npos) {
            *report = out;
            return {};
        }
    } else if (run("sfdisk --verify " + q(img), &out) != 0) {
        *report = out;
        return {};
    }
    run("sfdisk --dump " + q(img), &out, false);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned long long b, n;
        const auto at = line.find(": start=");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, ": start= %llu, size= %llu", &b, &n) == 2)
            parts[b] = n;
    }
    return parts;
}

// The partition IDs `qvdrive show` gives: base -> id.
std::map<uint64_t, int> idsByBase(const std::string& img) {
    std::string out;
    run(std::string(kDrive) + " show " + q(img), &out, false);
    std::istringstream in(out);
    std::map<uint64_t, int> ids;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        long long id;
        unsigned long long b, n;
        std::string type;
        if (l >> id >> b >> n >> type && id >= 0 && type != "Apple_Free" && type != "Apple_partition_map") ids[b] = int(id);
    }
    return ids;
}

struct Case {
    const char* what;
    Kind kind;
    std::vector<Part> parts;
    std::vector<uint64_t> dest;  // per partition
};

constexpr uint64_t kDisk = 262144;  // 128 MiB

const Case kCases[] = {
        {"gpt up by 37 MiB", Kind::gpt, {{2048, 98304}}, {40960}},
        {"gpt up by 4 MiB", Kind::gpt, {{2048, 98304}}, {10240}},
        {"gpt up by 16 MiB", Kind::gpt, {{2048, 98304}}, {34816}},
        {"gpt up by 24 MiB", Kind::gpt, {{2048, 98304}}, {51200}},
        {"gpt down by 24 MiB", Kind::gpt, {{51200, 98304}}, {2048}},
        {"gpt down by 3 MiB", Kind::gpt, {{40960, 98304}}, {34816}},
        {"gpt two up", Kind::gpt, {{2048, 49152}, {51200, 49152}}, {20480, 69632}},
        {"gpt two down", Kind::gpt, {{40960, 49152}, {90112, 49152}}, {20480, 69632}},
        {"apple up by 19 MiB", Kind::apple, {{2048, 98304}}, {40960}},
        {"apple down by 24 MiB", Kind::apple, {{51200, 98304}}, {2048}},
        {"pc up by 19 MiB", Kind::pc, {{2048, 98304}}, {40960}},
        {"pc down by 24 MiB", Kind::pc, {{51200, 98304}}, {2048}},
        {"pc two up", Kind::pc, {{2048, 49152}, {51200, 49152}}, {20480, 69632}},
};

struct Quiet {
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    ~Quiet() { qv_set_log_sink(old); }
};

}  // namespace

TEST(QVDriveOverlapMove, EveryPartitionArrivesWholeAndTheMapIsSound) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (!haveTool(toolOf(c.kind))) GTEST_SKIP() << toolOf(c.kind) << " is not installed";
        TempDir dir;
        const std::string img = dir.path("o.img");
        makeDisk(img, kDisk, c.kind, c.parts);
        std::vector<std::string> before;
        for (const auto& p : c.parts) before.push_back(md5Of(img, p.base, p.size));
        const auto ids = idsByBase(img);
        std::string cmd = std::string(kDrive) + " run " + q(img) + " --commit";
        for (size_t i = 0; i < c.parts.size(); i++) {
            ASSERT_TRUE(ids.count(c.parts[i].base)) << "no partition at " << c.parts[i].base;
            cmd += " " + q("move " + std::to_string(ids.at(c.parts[i].base)) + " " + std::to_string(c.dest[i]));
        }
        std::string out;
        ASSERT_EQ(run(cmd, &out), 0) << out;
        EXPECT_EQ(out.find("progress ("), std::string::npos) << "progress past its total: " << out;
        std::string report;
        const auto parts = judged(img, c.kind, &report);
        EXPECT_FALSE(parts.empty()) << report;
        for (size_t i = 0; i < c.parts.size(); i++) {
            EXPECT_EQ(md5Of(img, c.dest[i], c.parts[i].size), before[i]) << "partition " << i + 1;
            EXPECT_TRUE(parts.count(c.dest[i]) && parts.at(c.dest[i]) == c.parts[i].size)
                << "partition " << i + 1 << " is not listed at " << c.dest[i];
        }
        EXPECT_EQ(parts.size(), c.parts.size());
    }
}

// The move's data all copied and every step recorded, the map not written:
// the repair replays the recorded steps without writing and writes the map.
TEST(QVDriveOverlapMove, MoveWhoseMapWasNotWrittenIsFinishedByRepair) {
    Quiet quiet;
    for (Kind k : {Kind::gpt, Kind::apple}) {
        SCOPED_TRACE(toolOf(k));
        if (!haveTool(toolOf(k))) GTEST_SKIP() << toolOf(k) << " is not installed";
        TempDir dir;
        const std::string img = dir.path("f.img");
        makeDisk(img, kDisk, k, {{2048, 98304}});
        const std::string before = md5Of(img, 2048, 98304);
        {
            OpenImage o(img);
            std::shared_ptr<PartitionMap> map;
            if (k == Kind::gpt)
                map = PartitionMap::makeWithDevice<GPTPartitionMap>(o.device);
            else
                map = PartitionMap::makeWithDevice<ApplePartitionMap>(o.device);
            ASSERT_EQ(map->readPartitionMapWithDiskCache(o.cache.get()), 0);
            PartitionMoves m;
            m.bases[partitionAtBase(*map, 2048)->partitionID()] = 40960;
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, m);
            op->setPartitionMapBefore(PartMapValue::of(map));
            ASSERT_TRUE(op->moveData(*o.cache, *map)) << op->failureReason();
            ASSERT_TRUE(o.close());
        }
        std::string out;
        ASSERT_EQ(run(std::string(kDrive) + " show " + q(img) + " --json", &out, false), 0);
        ASSERT_NE(out.find("\"repairState\": 1"), std::string::npos) << out;
        ASSERT_EQ(md5Of(img, 40960, 98304), before) << "the data is at its destination";
        ASSERT_EQ(run(std::string(kDrive) + " repair " + q(img), &out), 0) << out;
        EXPECT_EQ(md5Of(img, 40960, 98304), before);
        std::string report;
        const auto parts = judged(img, k, &report);
        EXPECT_EQ(parts, (std::map<uint64_t, uint64_t>{{40960, 98304}})) << report;
    }
}

// A 40 MiB partition shifted up by 4 MiB on a 96 MiB GUID disk, the power
// failing at each write (every other one past 48): each cut disk reads with
// the partition at its old place and its bytes there, or needs a repair
// that `qvdrive repair` finishes with the bytes at the new place.
TEST(QVDriveOverlapMove, UpwardMoveCutAtItsWritesIsRepairedByTheDriver) {
    if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
    Quiet quiet;
    constexpr uint64_t kBlocks = 196608, kBase = 2048, kSize = 81920, kTo = 10240;
    TempDir dir;
    const std::string img = dir.path("c.img");
    makeDisk(img, kBlocks, Kind::gpt, {{kBase, kSize}});
    const std::vector<uint8_t> pristine = readFile(img);
    const uint64_t expected = expectedChecksum(1, kSize);
    auto commit = [&](PowerCutDisk& d) {
        auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(d.device);
        if (map->readPartitionMapWithDiskCache(d.cache.get()) != 0) return false;
        PartitionMoves m;
        m.bases[partitionAtBase(*map, kBase)->partitionID()] = kTo;
        auto op = GroupPartMoveOperation::groupMoveOperationForDevice(d.device, m);
        op->setPartitionMapBefore(PartMapValue::of(std::shared_ptr<PartitionMap>(map)));
        if (!op->moveData(*d.cache, *map)) return false;
        auto after = op->apply();
        return after && after->writePartitionMapWithDiskCache(d.cache.get()) && d.cache->flush();
    };
    uint64_t writes = 0;
    {
        PowerCutDisk d(pristine, 1, true);
        ASSERT_TRUE(commit(d));
        EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
        EXPECT_EQ(checksum(d.backend.durable, kTo, kSize), expected);
        writes = d.backend.writes;
    }
    ASSERT_GT(writes, 4u);
    unsigned before = 0, repaired = 0;
    for (uint64_t n = 0; n < writes; n += n < 48 ? 1 : 2) {
        SCOPED_TRACE("cut at write " + std::to_string(n) + " of " + std::to_string(writes));
        std::vector<uint8_t> cut;
        {
            PowerCutDisk d(pristine, n * 7919 + 3, true);
            d.backend.cutAtWrite = n;
            if (commit(d)) continue;
            EXPECT_EQ(d.backend.guardViolations, std::vector<std::string>{});
            cut = d.backend.durable;
        }
        writeFile(img, cut);
        std::string out;
        ASSERT_EQ(run(std::string(kDrive) + " show " + q(img) + " --json", &out, false), 0) << out;
        // A record made before the first step leaves the partition where it
        // was; a recorded middle is finished at the new place.
        const bool needsRepair = out.find("\"repairState\": 1") != std::string::npos;
        if (needsRepair) {
            ASSERT_EQ(run(std::string(kDrive) + " repair " + q(img), &out), 0) << out;
        }
        // A cut while the moved map is written may leave its backup copy
        // stale (the primary whole, the next map write mends it): sgdisk
        // then warns, and the listing is read from the primary.
        std::string report;
        auto parts = judged(img, Kind::gpt, &report);
        if (parts.empty() && !needsRepair) {
            parts = judged(img, Kind::gpt, &report, false);
            EXPECT_TRUE(parts.size() == 1 && parts.begin()->first == kTo) << "only the moved map may be stale";
        }
        ASSERT_EQ(parts.size(), 1u) << report;
        const uint64_t at = parts.begin()->first;
        EXPECT_TRUE(at == kBase || at == kTo) << at;
        EXPECT_EQ(parts.begin()->second, kSize);
        EXPECT_EQ(checksum(img, at, kSize), expected) << "partition at " << at << (needsRepair ? " after repair" : "");
        if (at == kBase) ++before;
        if (needsRepair && at == kTo) ++repaired;
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(repaired, 0u);
}
