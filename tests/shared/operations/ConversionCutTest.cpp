// Scheme conversions cut at every write: the power fails there on a disk
// whose writes stay volatile until a sync (a random part of the unsynced
// ones lands). Whatever is left, `qvdrive show` and the independent judge of
// the scheme it reads (sfdisk --verify, sgdisk -v, parted and mmls) find
// every partition at its place, directly or after `qvdrive repair`, which
// finishes the conversion from the record it saved beside the disk; every
// partition's bytes are unchanged.
#include <gtest/gtest.h>

#include "disk/DiskCache.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/mover/PowerCutDevice.h"
#include "shared/operations/DiskOpsTestSupport.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/pc/PCPartitionMap.h"

using namespace gpttest;
using namespace diskopstest;
using movertest::writeFile;

namespace {

constexpr uint64_t kBlocks = 131072;
const std::vector<Extent> kParts = {{2048, 4096}, {8192, 8192}, {20480, 16384}, {40960, 20000}};

// The image with kParts in a map of `scheme`, made by that scheme's own tool.
std::vector<uint8_t> sourceImage(const TempDir& dir, const std::string& scheme) {
    const std::string img = dir.path("src.img");
    makeImage(img, kBlocks * 512);
    std::string cmd;
    if (scheme == "gpt") {
        cmd = "sgdisk";
        for (size_t i = 0; i < kParts.size(); i++)
            cmd += " -n " + std::to_string(i + 1) + ":" + std::to_string(kParts[i].base) + ":" +
                   std::to_string(kParts[i].base + kParts[i].size - 1) + " -t " + std::to_string(i + 1) + ":AF00";
        cmd += " " + q(img);
    } else if (scheme == "pc") {
        std::string lines;
        for (const Extent& e : kParts)
            lines += "start=" + std::to_string(e.base) + ",size=" + std::to_string(e.size) + ",type=af\\n";
        cmd = "printf '" + lines + "' | sfdisk -q " + q(img);
    } else {
        cmd = "parted -s " + q(img) + " mklabel mac";
        for (const Extent& e : kParts)
            cmd += " mkpart p hfs+ " + std::to_string(e.base) + "s " + std::to_string(e.base + e.size - 1) + "s";
    }
    EXPECT_EQ(run(cmd + " >/dev/null"), 0) << cmd;
    fillRandom(img, kParts);
    return readBytes(img, 0, kBlocks * 512);
}

const PartitionMapClass& schemeClass(const std::string& s) {
    if (s == "gpt") return GPTPartitionMap::classObject();
    if (s == "pc") return PCPartitionMap::classObject();
    return ApplePartitionMap::classObject();
}

// Converts the image on a power-cut disk failing at write `cut`; the disk's
// bytes afterwards and the writes made.
struct Outcome {
    std::vector<uint8_t> image;
    uint64_t writes = 0;
    bool ok = false;
};
Outcome convert(const std::vector<uint8_t>& image, const std::string& target, uint64_t cut) {
    movertest::PowerCutDisk disk(image, 7000 + cut, false, "/dev/qvcut0");
    disk.backend.cutAtWrite = cut;
    Outcome out;
    {
        auto read = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(disk.cache.get(), disk.device);
        EXPECT_TRUE(read.isMap());
        if (read.isMap()) {
            auto controller = PartMapController::make();
            controller->setPartitionMap(PartMapValue::of(read.map), disk.device);
            auto op = PartMapConvertOperation::partMapConvertOperationForDevice(disk.device, schemeClass(target));
            op->setPartitionMapBefore(controller->partitionMapForDevice(disk.device));
            out.ok = op->commitWithDiskCache(*disk.cache, *controller);
            if (!out.ok) disk.cache->flush();
        }
    }
    out.writes = disk.backend.writes;
    out.image = disk.backend.durable;
    return out;
}

// The scheme `qvdrive show` reads and its repair state.
std::pair<std::string, int> shown(const std::string& img) {
    std::string out;
    run(std::string(QVDRIVE_PATH) + " show " + q(img) + " 2>/dev/null | head -2", &out, false);
    std::string scheme;
    if (out.rfind("scheme ", 0) == 0) scheme = out.substr(7, out.find(',') - 7);
    const auto at = out.find("repair state ");
    return {scheme, at == std::string::npos ? -1 : std::stoi(out.substr(at + 13))};
}

const char* judgeLabel(const std::string& scheme) {
    return scheme == "gpt" ? "gpt" : scheme == "pc" ? "dos" : "mac";
}

// The state folder of the process and the drivers it starts, for the life
// of a test: the records the cut conversions leave go with it.
struct StateFolder {
    TempDir dir;
    std::string was;
    bool had = std::getenv("XDG_STATE_HOME") != nullptr;
    StateFolder() {
        if (had) was = std::getenv("XDG_STATE_HOME");
        ::setenv("XDG_STATE_HOME", dir.path("state").c_str(), 1);
    }
    ~StateFolder() { had ? (void)::setenv("XDG_STATE_HOME", was.c_str(), 1) : (void)::unsetenv("XDG_STATE_HOME"); }
};

TEST(ConversionCut, EveryWriteOfEveryConversionLeavesEveryPartitionReadable) {
    requireTools({"sgdisk", "sfdisk", "parted", "mmls", "md5sum", "python3"});
    StateFolder state;
    const struct {
        const char* from;
        const char* to;
    } conversions[] = {{"pc", "gpt"}, {"apple", "gpt"}, {"pc", "apple"}, {"gpt", "apple"}, {"gpt", "pc"}, {"apple", "pc"}};
    for (const auto& c : conversions) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        TempDir tmp;
        const std::vector<uint8_t> source = sourceImage(tmp, c.from);
        const std::string img = tmp.path("d.img");
        writeFile(img, source);
        const std::vector<std::string> sums = partitionSums(img, kParts);

        const Outcome whole = convert(source, c.to, UINT64_MAX);
        ASSERT_TRUE(whole.ok);
        ASSERT_GT(whole.writes, 1u);
        writeFile(img, whole.image);
        EXPECT_EQ(shown(img), std::make_pair(std::string(c.to), 0));
        EXPECT_TRUE(judgeAccepts(img, judgeLabel(c.to)));
        EXPECT_EQ(judgedExtents(img, judgeLabel(c.to)), kParts);

        uint64_t repaired = 0;
        for (uint64_t cut = 0; cut < whole.writes; cut++) {
            SCOPED_TRACE("cut at write " + std::to_string(cut));
            // (A cut at one of the last writes may fall after the commit,
            // as the cache is closed.)
            const Outcome o = convert(source, c.to, cut);
            writeFile(img, o.image);
            auto [scheme, state] = shown(img);
            if (state == 1) {
                EXPECT_EQ(scheme, c.to);
                std::string out;
                EXPECT_EQ(qvdrive("repair " + q(img), &out), 0) << out;
                std::tie(scheme, state) = shown(img);
                repaired++;
            }
            EXPECT_EQ(state, 0);
            ASSERT_TRUE(scheme == c.from || scheme == c.to) << scheme;
            EXPECT_TRUE(judgeAccepts(img, judgeLabel(scheme))) << scheme;
            EXPECT_EQ(judgedExtents(img, judgeLabel(scheme)), kParts) << scheme;
            EXPECT_EQ(partitionSums(img, kParts), sums);
        }
        std::printf("%s to %s: %llu writes, %llu cuts repaired\n", c.from, c.to,
                    static_cast<unsigned long long>(whole.writes), static_cast<unsigned long long>(repaired));
    }
}

}  // namespace
