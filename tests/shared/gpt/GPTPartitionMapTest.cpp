// The GUID map on images: read as sfdisk reports sgdisk's tables, written so
// that sgdisk -v finds no problem, recovered from the backup, grown, hybrid
// MBRs as gdisk reads them, and the faults a reader must not turn into
// lost entries.
#include <gtest/gtest.h>

#include <sstream>

#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/gpt/GPTTypes.h"
#include "testkit/Tools.h"

using namespace gpttest;

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    GPTLogHandler old;
    LogCapture() {
        old = gpt_set_log_handler([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { gpt_set_log_handler(old); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

std::shared_ptr<GPTPartitionMap> readMap(OpenImage& img, int* answer = nullptr) {
    auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(img.device);
    const int r = map->readPartitionMapWithDiskCache(img.cache.get());
    if (answer) *answer = r;
    return r == 0 ? map : nullptr;
}

std::string sgdiskVerify(const std::string& img) {
    std::string out;
    run("sgdisk -v " + q(img), &out);
    return out;
}

bool verifiedClean(const std::string& img) {
    return sgdiskVerify(img).find("No problems found") != std::string::npos;
}

std::vector<std::string> sfdiskPartitions(const std::string& img) {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "t=json.load(sys.stdin)['partitiontable']\n"
        "for p in t.get('partitions',[]):\n"
        "  print(p['node'][-1],p['start'],p['size'],p['type'].upper(),p.get('uuid','').upper(),p.get('attrs',''),'|'+p.get('name',''))\n";
    EXPECT_EQ(run("sfdisk --json " + q(img) + " | python3 -c " + q(py), &out, false), 0);
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

std::string attrText(const std::array<uint8_t, 8>& a) {
    const uint64_t v = gpt::get64(a.data());
    std::vector<std::string> parts;
    if (v & 1) parts.push_back("RequiredPartition");
    if (v & 2) parts.push_back("NoBlockIOProtocol");
    if (v & 4) parts.push_back("LegacyBIOSBootable");
    std::string guid;
    for (int b = 48; b < 64; b++)
        if (v >> b & 1) guid += (guid.empty() ? "" : ",") + std::to_string(b);
    if (!guid.empty()) parts.push_back("GUID:" + guid);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// The partitions of our map in the form of sfdiskPartitions().
std::vector<std::string> ourPartitions(const GPTPartitionMap& map) {
    std::vector<std::pair<uint32_t, std::string>> rows;
    for (const auto& p : map.partitions()) {
        auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
        if (!g || g->isReserved() || g->isTemporary()) continue;
        std::ostringstream s;
        s << g->mapIndex() + 1 << " " << g->base() << " " << g->size() << " "
          << gpt_types::guidOrTextForType(g->type())->description() << " " << (g->uuid() ? g->uuid()->description() : "") << " "
          << attrText(g->partitionAttributes().value_or(std::array<uint8_t, 8>{})) << " |"
          << g->storedName().value_or("");
        rows.emplace_back(g->mapIndex(), s.str());
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.second);
    return out;
}

// Changes both header copies of a 320 MiB image with sgdisk's layout and
// reseals their CRCs, so that both stay valid.
template <class Fn>
void patchBothHeaders(const std::string& img, Fn fn) {
    const uint64_t last = (320ull << 20) / 512 - 1;
    for (uint64_t lba : {uint64_t(1), last}) {
        auto hdr = readBytes(img, lba * 512, 92);
        fn(hdr);
        gpt::put32(&hdr[16], 0);
        gpt::put32(&hdr[16], gpt::crc32_of(hdr.data(), 92));
        writeBytes(img, lba * 512, hdr);
    }
}

const char* kLayout =
    "sgdisk -o -a 8 -n 1:40:409639 -t 1:EF00 -c 1:'EFI System Partition' "
    "-n 2:409640:+64M -t 2:AF00 -c 2:'Mac HD' -A 2:set:2 -A 2:set:60 "
    "-n 3:0:+32M -t 3:0700 -c 3:'Données' -A 3:set:0 "
    "-n 4:0:+8M -t 4:8300 -c 4:'linux' ";

class GPTMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("sgdisk") || !haveTool("sfdisk")) GTEST_SKIP() << "sgdisk/sfdisk are not installed";
        img = dir.path("g.img");
        makeImage(img, 320ull << 20);
        ASSERT_EQ(run(std::string(kLayout) + q(img)), 0);
    }
    TempDir dir;
    std::string img;
};

TEST_F(GPTMapTest, ReadsAsSfdiskAndRewritesCleanly) {
    const auto before = sfdiskPartitions(img);
    ASSERT_EQ(before.size(), 4u);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(ourPartitions(*map), before);
        EXPECT_EQ(map->status(), 3u);
        EXPECT_EQ(map->numEntries(), 128u);
        EXPECT_EQ(map->usableStart(), 34u);
        EXPECT_EQ(map->usableEnd(), (320ull << 20) / 512 - 34);
        // The EFI system partition 6 blocks after the usable start keeps
        // that gap reserved.
        auto efi = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(40));
        ASSERT_TRUE(efi);
        EXPECT_EQ(efi->type(), "EFI_System_Partition");
        EXPECT_TRUE(efi->reserveSpaceBefore());
        auto gap = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(34));
        ASSERT_TRUE(gap);
        EXPECT_TRUE(gap->isReserved());
        EXPECT_EQ(gap->size(), 6u);
        EXPECT_EQ(*map->partitionAt(409640)->bsdName(), img + "2");
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
    EXPECT_EQ(sfdiskPartitions(img), before);
}

TEST_F(GPTMapTest, AddsPartitionsIntoTheLowestFreeSlot) {
    ASSERT_EQ(run("sgdisk -d 2 " + q(img)), 0);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        auto p = map->createPartitionOfType("Linux_Filesystem", 409640, 2048, std::string("new"), -1, {});
        ASSERT_TRUE(p);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        EXPECT_EQ(std::dynamic_pointer_cast<GPTPartitionObj>(p)->mapIndex(), 1u);
        ASSERT_TRUE(o.close());
    }
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
    const auto rows = sfdiskPartitions(img);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].substr(0, 13), "2 409640 2048");
    EXPECT_NE(rows[1].find("|new"), std::string::npos);
}

TEST_F(GPTMapTest, RecoversFromTheBackup) {
    const auto before = sfdiskPartitions(img);
    struct Case {
        const char* what;
        uint64_t offset;
    } cases[] = {{"primary header", 512 + 20}, {"primary array", 1024 + 200}};
    for (const auto& c : cases) {
        const std::string copy = dir.path("r.img");
        std::filesystem::remove(copy);
        std::filesystem::copy_file(img, copy);
        writeBytes(copy, c.offset, {0x5A, 0xA5});
        LogCapture log;
        OpenImage o(copy);
        auto map = readMap(o);
        ASSERT_TRUE(map) << c.what;
        EXPECT_TRUE(log.has("Invalid primary GUID partition header")) << c.what;
        EXPECT_EQ(map->status(), 2u) << c.what;
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get())) << c.what;
        ASSERT_TRUE(o.close());
        EXPECT_TRUE(verifiedClean(copy)) << c.what << sgdiskVerify(copy);
        EXPECT_EQ(sfdiskPartitions(copy), before) << c.what;
    }
}

TEST_F(GPTMapTest, GrownImageMovesTheBackupToTheNewEnd) {
    std::filesystem::resize_file(img, 400ull << 20);
    EXPECT_FALSE(verifiedClean(img));
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        // No alternate at the end: the reader places it at the real end and
        // the usable area reaches it at once.
        EXPECT_EQ(map->status(), 1u);
        EXPECT_EQ(map->altHeaderArrayStart(), (400ull << 20) / 512 - 33);
        EXPECT_EQ(map->usableEnd(), (400ull << 20) / 512 - 34);
        EXPECT_FALSE(map->couldExpand());
        EXPECT_TRUE(map->freeZoneAt((400ull << 20) / 512 - 40));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
    const auto last = readBytes(img, (400ull << 20) - 512, 92);
    EXPECT_EQ(std::string(last.begin(), last.begin() + 8), "EFI PART");
    std::string out;
    run("sgdisk -p " + q(img), &out);
    EXPECT_NE(out.find("last usable sector is " + std::to_string((400ull << 20) / 512 - 34)), std::string::npos)
        << out;
}

// A usable area that ends before the alternate array grows up to it.
TEST_F(GPTMapTest, ExpandsTheUsableArea) {
    const uint64_t lastUsable = (320ull << 20) / 512 - 34;
    patchBothHeaders(img, [&](std::vector<uint8_t>& h) { gpt::put64(&h[48], lastUsable - 10000); });
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->usableEnd(), lastUsable - 10000);
        ASSERT_TRUE(map->couldExpand());
        ASSERT_TRUE(map->expand());
        EXPECT_FALSE(map->couldExpand());
        EXPECT_EQ(map->usableEnd(), lastUsable);
        EXPECT_TRUE(map->freeZoneAt(lastUsable));
        map->checkInvariants();
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
    EXPECT_EQ(gpt::get64(&readBytes(img, 512, 92)[48]), lastUsable);
}

// A hybrid MBR made by sgdisk reads back as Windows visibility.
TEST_F(GPTMapTest, ReadsSgdiskHybrids) {
    ASSERT_EQ(run("sgdisk -h 3 " + q(img)), 0);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    auto p3 = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(409640 + 131072));
    ASSERT_TRUE(p3);
    EXPECT_TRUE(p3->visibleInWindows());
    EXPECT_EQ(p3->mbrType(), 0x07);
    int visible = 0;
    for (const auto& p : map->partitions())
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g->visibleInWindows()) visible++;
    EXPECT_EQ(visible, 1);
}

TEST_F(GPTMapTest, EntriesThatCannotBePlacedAreNeverErased) {
    // Entry 4 made to overlap entry 3, in both copies with valid CRCs.
    const uint64_t b3 = 409640 + 131072;  // partition 3, after the 64 MiB one
    for (uint64_t arrayLBA : {uint64_t(2), uint64_t((320ull << 20) / 512 - 33)}) {
        auto arr = readBytes(img, arrayLBA * 512, 128 * 128);
        gpt::put64(&arr[3 * 128 + 32], b3 + 8);
        writeBytes(img, arrayLBA * 512, arr);
        const uint64_t hdrLBA = arrayLBA == 2 ? 1 : (320ull << 20) / 512 - 1;
        auto hdr = readBytes(img, hdrLBA * 512, 92);
        gpt::put32(&hdr[88], gpt::crc32_of(arr.data(), arr.size()));
        gpt::put32(&hdr[16], 0);
        gpt::put32(&hdr[16], gpt::crc32_of(hdr.data(), 92));
        writeBytes(img, hdrLBA * 512, hdr);
    }
    const auto before = readBytes(img, 0, 34 * 512);
    LogCapture log;
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    EXPECT_TRUE(log.has("Invalid GUID Partition at index 3"));
    EXPECT_EQ(map->unplacedSlots(), std::set<uint32_t>{3});
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(o.cache.get()));
    EXPECT_TRUE(log.has("GUID partition table not written"));
    o.close();
    EXPECT_EQ(readBytes(img, 0, 34 * 512), before);
}

TEST_F(GPTMapTest, BootCodeSurvivesARewrite) {
    GPT_REQUIRE_TOOL("cmp");
    std::vector<uint8_t> boot(446);
    for (size_t i = 0; i < boot.size(); i++) boot[i] = uint8_t(i * 7 + 3);
    writeBytes(img, 0, boot);
    const std::string before = dir.path("before.img");
    std::filesystem::copy_file(img, before);
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_TRUE(map->hasMBRBootCode());
        EXPECT_EQ(map->diskSignature(), gpt::get32(&boot[440]));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_EQ(run("cmp -n 440 " + q(before) + " " + q(img)), 0);
    EXPECT_EQ(readBytes(img, 440, 6), readBytes(before, 440, 6));
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);

    // Without 0x55 0xAA block 0 holds nothing worth keeping: no signature is
    // read and the sector is rebuilt from zeros.
    writeBytes(img, 510, {0, 0});
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->diskSignature(), 0u);
        EXPECT_FALSE(map->hasMBRBootCode());
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_EQ(readBytes(img, 0, 446), std::vector<uint8_t>(446, 0));
    EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
}

TEST_F(GPTMapTest, FailedWritesAreFailures) {
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    struct Case {
        const char* what;
        uint64_t failAt;
        const char* log;
    } cases[] = {
        {"protective MBR", 0, "failed to write PMBR"},
        {"primary array", 1024, "when trying to write partition array"},
        {"primary header", 512, "failed to write primary GPT"},
        {"alternate header", (320ull << 20) - 512, "whilst trying to write alternate GPT"},
    };
    for (const auto& c : cases) {
        FailingDiskCache failing(*o.cache);
        failing.failWritesAt = c.failAt;
        LogCapture log;
        auto copy = std::static_pointer_cast<GPTPartitionMap>(map->copy());
        EXPECT_FALSE(copy->writePartitionMapWithDiskCache(&failing)) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what;
    }
}

// A new map on 512- and 4096-byte images, with partitions added through the
// model's editing.
TEST(GPTNewMap, LayoutAndJudges) {
    GPT_REQUIRE_TOOL("sgdisk");
    GPT_REQUIRE_TOOL("fdisk");
    TempDir d;
    for (uint32_t bs : {512u, 4096u}) {
        const std::string img = d.path("n" + std::to_string(bs) + ".img");
        makeImage(img, 64ull << 20);
        {
            OpenImage o(img, bs);
            auto map = GPTPartitionMap::newMap(o.device);
            const uint64_t a = 128 * 128 / bs;
            const uint32_t r = bs / 512;
            EXPECT_EQ(map->numEntries(), 128u);
            EXPECT_EQ(map->usableStart(), (a + 2) * r);
            EXPECT_EQ(map->altHeaderArrayStart(), (64ull << 20) / bs - a - 1);
            EXPECT_EQ(map->usableEnd(), (map->altHeaderArrayStart() - 1) * r);
            ASSERT_TRUE(map->createPartitionOfType("MS_Data_Partition", 2048, 8192, std::string("data"), -1, {}));
            ASSERT_TRUE(map->createPartitionOfType("Linux_Filesystem", 10240, 16384, std::string("linux"), -1, {}));
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        const auto hdr = readBytes(img, bs, 92);
        EXPECT_EQ(gpt::get32(&hdr[12]), bs);  // header size: the whole block
        std::string out;
        if (bs == 512) {
            EXPECT_TRUE(verifiedClean(img)) << sgdiskVerify(img);
            run("sgdisk -p " + q(img), &out);
            EXPECT_NE(squeeze(out).find("1 2048 10239 4.0 MiB 0700 data"), std::string::npos) << out;
            EXPECT_NE(squeeze(out).find("2 10240 26623 8.0 MiB 8300 linux"), std::string::npos) << out;
            if (testkit::require_judge("parted", "gpt.txt")) {
                run("parted -m -s " + q(img) + " unit s print", &out);
                EXPECT_NE(out.find("2:10240s:26623s:16384s::linux:"), std::string::npos) << out;
            }
        } else {
            ASSERT_EQ(run("fdisk -b 4096 -l -o Device,Start,End,Sectors,Name " + q(img), &out, false), 0);
            EXPECT_NE(squeeze(out).find("n4096.img1 256 1279 1024 data"), std::string::npos) << out;
            EXPECT_NE(squeeze(out).find("n4096.img2 1280 3327 2048 linux"), std::string::npos) << out;
            if (testkit::require_judge("mmls", "gpt.txt")) {
                run("mmls -b 4096 -t gpt " + q(img), &out);
                EXPECT_NE(squeeze(out).find("0000000256 0000001279 0000001024 data"), std::string::npos) << out;
            }
            OpenImage o(img, bs);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            EXPECT_EQ(map->partitionAt(2048)->size(), 8192u);
        }
    }
}

}  // namespace
