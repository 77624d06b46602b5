// The PC map on images: read as sfdisk reports its own tables (512- and
// 4096-byte sectors), written so that sfdisk --verify, sfdisk --dump, mmls
// and parted accept every logical partition, the EBR layout rules, and the
// damaged chains and records a reader must neither loop on nor erase.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <sstream>

#include "shared/pc/PCPartitionMap.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCTestSupport.h"
#include "testkit/Tools.h"

using namespace pctest;
using gpttest::fileSize;
using gpttest::haveTool;
using gpttest::makeImage;
using gpttest::q;
using gpttest::readBytes;
using gpttest::run;
using gpttest::writeBytes;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

const char* kPrimaries =
    "label: dos\nlabel-id: 0x1234abcd\n"
    "start=2048, size=8192, type=c, bootable\nstart=10240, size=8192, type=7\n"
    "start=18432, size=4096, type=83\nstart=22528, size=4096, type=82\n";
const char* kLogicals =
    "label: dos\nlabel-id: 0x1234abcd\n"
    "start=2048, size=8192, type=c, bootable\nstart=10240, size=8192, type=7\n"
    "start=18432, size=40960, type=f\nstart=20480, size=4096, type=83\n"
    "start=26624, size=4096, type=b\nstart=32768, size=2048, type=2a\nstart=36864, size=8192, type=a5\n";
const char* kOddTypes =
    "label: dos\nstart=2048, size=2048, type=44\nstart=4096, size=2048, type=da\n"
    "start=6144, size=20480, type=5\nstart=8192, size=2048, type=fe\nstart=12288, size=2048, type=1\n";

// Lines of sfdisk --dump naming a partition.
int dumpedPartitions(const std::string& path, std::string* out) {
    run("sfdisk --dump " + q(path), out, false);
    int n = 0;
    for (size_t at = 0; (at = out->find(": start=", at)) != std::string::npos; at++) n++;
    return n;
}

// A block number as mmls prints it.
std::string pad10(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(v));
    return buf;
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

bool create(PCPartitionMap& m, const char* type, uint64_t base, uint64_t size) {
    return m.createPartitionOfType(type, base, size, std::nullopt, -1, {}) != nullptr;
}

// Reading agrees with sfdisk on its own tables; an unchanged rewrite keeps
// every partition and passes sfdisk --verify.
TEST(PCMapRead, SfdiskImagesReadAsSfdiskListsThem) {
    PC_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* name;
        const char* script;
        int logicals;
    } cases[] = {{"primaries", kPrimaries, 0}, {"logicals", kLogicals, 4}, {"odd types", kOddTypes, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string img = d.path("s.img");
        makeImage(img, 64 * kMiB);
        ASSERT_EQ(sfdiskScript(img, c.script), 0);
        const PartList expected = sfdiskPartitions(img);
        {
            OpenImage o(img);
            auto map = readMap(o);
            ASSERT_TRUE(map);
            EXPECT_EQ(ourPartitions(*map), expected);
            EXPECT_TRUE(map->unplacedRecords().empty());
            if (std::string(c.script).find("0x1234abcd") != std::string::npos) {
                EXPECT_EQ(map->diskSignature(), 0x1234abcdu);
            }
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        std::string out;
        EXPECT_TRUE(sfdiskVerifyClean(img, &out)) << out;
        EXPECT_EQ(sfdiskPartitions(img), expected);
        if (testkit::require_judge("mmls", "pcmap.txt")) {
            run("mmls -t dos " + q(img), &out);
            EXPECT_EQ(count(out, "Extended Table"), c.logicals) << out;
        }
    }
}

// The four primaries of a disk fill the MBR slots, with no EBR.
TEST(PCMapRead, FourPrimariesFillTheMBRSlots) {
    PC_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("p.img");
    makeImage(img, 16 * kMiB);
    ASSERT_EQ(sfdiskScript(img, kPrimaries), 0);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    const auto slots = map->mbrPartitions();
    EXPECT_EQ(slots, map->oldMBRPartitions());
    std::vector<uint64_t> bases;
    for (int32_t id : slots) bases.push_back(map->partitionByID(id)->base());
    EXPECT_EQ(bases, (std::vector<uint64_t>{2048, 10240, 18432, 22528}));
    int records = 0;
    for (const auto& p : map->partitions())
        if (std::static_pointer_cast<PCPartitionObj>(p)->isBootRecord()) records++;
    EXPECT_EQ(records, 1);
    EXPECT_TRUE(std::static_pointer_cast<PCPartitionObj>(map->partitionByID(slots[0]))->isActive());
}

// A 4096-byte-sector disk partitioned by sfdisk on a loop device reads in
// device blocks; the map we write after adding a partition is judged on the
// same device.
TEST(PCMapRead, FourKSectorDiskPartitionedBySfdisk) {
    PC_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("k.img");
    makeImage(img, 64 * kMiB);
    {
        LoopDevice loop(img, 4096);
        PC_REQUIRE_LOOP(loop);
        ASSERT_EQ(sfdiskScript(loop.path(),
                               "label: dos\nstart=256, size=1024, type=c\nstart=1280, size=4096, type=f\n"
                               "start=1536, size=512, type=83\nstart=2304, size=512, type=7\n"
                               "start=3072, size=512, type=b\n"),
                  0);
        const PartList expected = sfdiskPartitions(loop.path());
        ASSERT_EQ(expected.size(), 5u);
        OpenImage o(img, 4096);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->realBlockSize(), 4096u);
        EXPECT_EQ(ourPartitions(*map), expected);
        ASSERT_TRUE(create(*map, "Linux_Swap", 8 * 4096, 8 * 512));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    OpenImage o(img, 4096);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    const PartList ours = ourPartitions(*map);
    EXPECT_NE(std::find(ours.begin(), ours.end(), "4096 512 82"), ours.end());
    LoopDevice loop(img, 4096);
    ASSERT_FALSE(loop.path().empty());
    std::string out;
    EXPECT_TRUE(sfdiskVerifyClean(loop.path(), &out)) << out;
    EXPECT_EQ(sfdiskPartitions(loop.path()), ours);
}

// Maps we make with many logical partitions, at 512 and 4096 bytes a
// sector, as sfdisk, mmls and parted read them.
TEST(PCMapWrite, LogicalPartitionsJudgedBySfdiskMmlsAndParted) {
    PC_REQUIRE_TOOL("sfdisk");
    for (uint32_t bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        const uint64_t r = bs / 512;
        TempDir d;
        const std::string img = d.path("w.img");
        makeImage(img, 64 * kMiB);
        PartList ours;
        {
            OpenImage o(img, bs);
            auto map = PCPartitionMap::newMap(o.device);
            const char* types[] = {"Windows_FAT_32", "Windows_NTFS", "Linux_Ext2FS", "Linux_Swap",
                                   "PC_2a",          "DOS_FAT_16",   "Linux_LVM"};
            for (int i = 0; i < 7; i++) ASSERT_TRUE(create(*map, types[i], 2048 + 6144 * i, 4096)) << i;
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
            OpenImage again(img, bs);
            auto back = readMap(again);
            ASSERT_TRUE(back);
            ours = ourPartitions(*back);
            EXPECT_EQ(ours, ourPartitions(*map));
        }
        EXPECT_EQ(ours.size(), 8u);  // seven partitions and the extended record
        std::string out;
        if (testkit::require_judge("mmls", "pcmap.txt")) {
            run("mmls -b " + std::to_string(bs) + " -t dos " + q(img), &out);
            EXPECT_EQ(count(out, "Extended Table"), 4) << out;
            for (int i = 3; i < 7; i++)
                EXPECT_NE(out.find(pad10((2048 + 6144 * i) / r)), std::string::npos) << out;
        }
        std::string dev = img;
        LoopDevice loop(img, bs);
        if (bs != 512) {
            // sfdisk and parted need a 4096-byte device.
            if (loop.path().empty()) {
                if (geteuid() != 0)
                    testkit::skip_part(loop.why());
                else
                    ADD_FAILURE() << loop.why();
                continue;
            }
            dev = loop.path();
        }
        EXPECT_TRUE(sfdiskVerifyClean(dev, &out)) << out;
        EXPECT_EQ(dumpedPartitions(dev, &out), 8) << out;
        EXPECT_EQ(sfdiskPartitions(dev), ours);
        if (testkit::require_judge("parted", "pcmap.txt")) {
            run("parted -m -s " + q(dev) + " unit s print", &out, false);
            for (int i = 0; i < 7; i++) {
                const uint64_t s = (2048 + 6144 * i) / r;
                EXPECT_NE(out.find(":" + std::to_string(s) + "s:" + std::to_string(s + 4096 / r - 1) + "s:"),
                          std::string::npos)
                    << out;
            }
        }
    }
}

// Three primaries below block 2047, logicals at 2048-4095 and 6144-8191
// (scaled by the sector size): the MBR's extended record and both EBRs
// byte for byte, in device blocks.
TEST(PCMapWrite, ChainLayoutInDeviceBlocks) {
    for (uint32_t bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        const uint64_t r = bs / 512;
        TempDir d;
        const std::string img = d.path("c.img");
        makeImage(img, 64 * kMiB);
        chs_triple geometry;
        {
            OpenImage o(img, bs);
            auto map = PCPartitionMap::newMap(o.device);
            geometry = map->ourGeometry();
            ASSERT_TRUE(create(*map, "Windows_FAT_32", 64 * r, 512 * r));
            ASSERT_TRUE(create(*map, "Windows_FAT_32", 576 * r, 512 * r));
            ASSERT_TRUE(create(*map, "Windows_FAT_32", 1088 * r, 512 * r));
            ASSERT_TRUE(create(*map, "Linux_Ext2FS", 2048 * r, 2048 * r));
            ASSERT_TRUE(create(*map, "Linux_Ext2FS", 6144 * r, 2048 * r));
            ASSERT_NE(map->partitionAt(2047 * r), nullptr);
            EXPECT_TRUE(std::static_pointer_cast<PCPartitionObj>(map->partitionAt(6143 * r))->isBootRecord());
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
        }
        auto rec = [&](uint64_t deviceBlock, int k) {
            const auto b = readBytes(img, deviceBlock * bs + 446 + 16 * k, 16);
            auto u32 = [&](int at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24); };
            return std::to_string(b[4]) + " " + std::to_string(u32(8)) + " " + std::to_string(u32(12));
        };
        EXPECT_EQ(rec(0, 3), "15 2047 6145");
        EXPECT_EQ(rec(2047, 0), "131 1 2048");
        EXPECT_EQ(rec(2047, 1), "15 4096 2049");
        EXPECT_EQ(rec(6143, 0), "131 1 2048");
        EXPECT_EQ(rec(6143, 1), "0 0 0");
        EXPECT_EQ(readBytes(img, 2047ull * bs + 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
        // CHS fields are absolute disk addresses, in EBRs too.
        auto chs = [&](uint64_t deviceBlock, int k, int at) {
            const auto b = readBytes(img, deviceBlock * bs + 446 + 16 * k + at, 3);
            return chs_bytes{b[0], b[1], b[2]};
        };
        EXPECT_EQ(chs(6143, 0, 1), chs_encode(lba_to_chs(6144, geometry)));
        EXPECT_EQ(chs(6143, 0, 5), chs_encode(lba_to_chs(8191, geometry)));
        EXPECT_EQ(chs(2047, 1, 1), chs_encode(lba_to_chs(6143, geometry)));
        EXPECT_EQ(chs(0, 3, 5), chs_encode(lba_to_chs(8191, geometry)));
        EXPECT_EQ(readBytes(img, 2047ull * bs, 446), std::vector<uint8_t>(446, 0));  // no boot code in an EBR
    }
}

// A fifth partition makes the fourth by position logical; new sizes leave
// room for the EBRs they bring.
TEST(PCMapLayout, FifthPartitionMakesTheFourthLogical) {
    TempDir d;
    const std::string img = d.path("f.img");
    makeImage(img, 16 * kMiB);
    OpenImage o(img);
    auto map = PCPartitionMap::newMap(o.device);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(create(*map, "Windows_FAT_32", 2048 + 4096 * i, 2048));
    EXPECT_EQ(map->partitions().size(), 5u);  // the MBR and four primaries
    uint64_t base = 20480, size = 2048;
    EXPECT_TRUE(map->adjustBase(&base, &size, "Windows_FAT_32"));
    EXPECT_EQ(base, 20480u);
    EXPECT_EQ(size, 2046u);
    ASSERT_TRUE(create(*map, "Windows_FAT_32", base, size));
    const auto slots = map->mbrPartitions();
    auto ext = std::static_pointer_cast<PCPartitionObj>(map->partitionByID(slots[3]));
    ASSERT_TRUE(ext && ext->isBootRecord());
    EXPECT_EQ(ext->base(), 2048u + 4096 * 3 - 1);
    EXPECT_EQ(map->partitionByID(ext->bootRecordPartitionIDs()[0])->base(), 2048u + 4096 * 3);
    auto second = std::static_pointer_cast<PCPartitionObj>(map->partitionByID(ext->bootRecordPartitionIDs()[1]));
    ASSERT_TRUE(second && second->isBootRecord());
    EXPECT_EQ(second->base(), 20479u);
    size = 2048;
    map->adjustBase(&base, &size, "Windows_FAT_32");
    EXPECT_EQ(size, 2047u);
    // No free block before a logical partition: refused, the map unchanged.
    const std::string before = map->description();
    EXPECT_FALSE(create(*map, "Windows_FAT_32", 20480 + 2046, 1024));
    EXPECT_EQ(map->description(), before);
    map->checkInvariants();
}

// Editing never leaves a partition without its EBR block, and destroying
// partitions turns logicals back into primaries.
TEST(PCMapLayout, DestroyAndResizeRecomputeTheChain) {
    TempDir d;
    const std::string img = d.path("e.img");
    makeImage(img, 16 * kMiB);
    OpenImage o(img);
    auto map = PCPartitionMap::newMap(o.device);
    for (int i = 0; i < 6; i++) ASSERT_TRUE(create(*map, "Linux_Ext2FS", 2048 + 4096 * i, 2048));
    const int32_t first = map->mbrPartitions()[0];
    ASSERT_TRUE(map->destroyPartition(map->indexFromID(first)));
    ASSERT_TRUE(map->destroyPartition(map->indexFromID(map->mbrPartitions()[0])));
    int records = 0;
    for (const auto& p : map->partitions())
        if (std::static_pointer_cast<PCPartitionObj>(p)->isBootRecord()) records++;
    EXPECT_EQ(records, 1);
    for (int32_t id : map->mbrPartitions()) ASSERT_NE(map->partitionByID(id), nullptr);
    EXPECT_TRUE(map->resizePartitionWithID(map->mbrPartitions()[3], 3072));
    map->checkInvariants();
}

// The kernel's view of a written map numbers every record as sfdisk reads
// the disk: the MBR's slots as written, the extended one included, whether
// it comes last or a primary follows it; logicals from 5 in chain order.
TEST(PCMapKernel, NumberedAsSfdiskReadsTheWrittenDisk) {
    PC_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* name;
        const char* script;  // null: a new map of six partitions
    } cases[] = {
        {"primary after the logicals",
         "label: dos\nstart=2048,size=4096,type=83\nstart=6144,size=4096,type=83\n"
         "start=10240,size=16384,type=5\nstart=28672,size=4096,type=83\n"
         "start=12288,size=4096,type=83\nstart=18432,size=4096,type=83\n"},
        {"extended last", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string img = d.path("k.img");
        makeImage(img, 16 * kMiB);
        if (c.script) {
            ASSERT_EQ(sfdiskScript(img, c.script), 0);
        }
        std::optional<std::vector<PartitionMapKernelEntry>> kernel;
        {
            OpenImage o(img);
            std::shared_ptr<PCPartitionMap> map;
            if (c.script) {
                map = readMap(o);
                ASSERT_TRUE(map);
                // An edit lays the chain out again before the write.
                int32_t logical = -1;
                for (const auto& p : map->partitions())
                    if (p->base() == 12288) logical = p->partitionID();
                ASSERT_TRUE(map->resizePartitionWithID(logical, 2048));
            } else {
                map = PCPartitionMap::newMap(o.device);
                for (int i = 0; i < 6; i++) ASSERT_TRUE(create(*map, "Linux_Ext2FS", 2048 + 4096 * i, 2048));
            }
            ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
            ASSERT_TRUE(o.close());
            kernel = map->kernelPartitions();
        }
        ASSERT_TRUE(kernel);
        std::string out;
        ASSERT_EQ(run("sfdisk -d " + q(img), &out, false), 0);
        size_t records = 0;
        bool sawExtended = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(" : start=");
            if (colon == std::string::npos) continue;
            size_t digits = colon;
            while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1]))) digits--;
            const unsigned n = static_cast<unsigned>(std::stoul(line.substr(digits, colon - digits)));
            const uint64_t start = std::stoull(line.substr(line.find("start=") + 6));
            const uint64_t size = std::stoull(line.substr(line.find("size=") + 5));
            const std::string type = line.substr(line.find("type=") + 5, 2);
            const bool extended = type == "5," || type == "f," || type == "5" || type == "f";
            records++;
            const PartitionMapKernelEntry* k = nullptr;
            for (const auto& e : *kernel)
                if (e.number == n) k = &e;
            ASSERT_NE(k, nullptr) << "no kernel entry " << n << "\n" << out;
            EXPECT_EQ(k->start, start) << n << "\n" << out;
            if (extended) {
                sawExtended = true;
                EXPECT_LE(n, 4u);
                EXPECT_GE(k->size, 1u);
                EXPECT_LE(k->size, 2u);
            } else {
                EXPECT_EQ(k->size, size) << n << "\n" << out;
            }
        }
        EXPECT_TRUE(sawExtended) << out;
        EXPECT_EQ(records, kernel->size()) << out;
    }
}

// Status bytes other than 0 and 0x80 reject an MBR but not an EBR.
TEST(PCMapRead, StatusByteOnlyMattersInTheMBR) {
    PC_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string img = d.path("s.img");
    makeImage(img, 64 * kMiB);
    ASSERT_EQ(sfdiskScript(img, kLogicals), 0);
    writeBytes(img, 18432ull * 512 + 446, {0x01});
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(ourPartitions(*map).size(), 7u);
    }
    writeBytes(img, 446 + 16, {0x01});
    OpenImage o(img);
    int answer = -1;
    EXPECT_FALSE(readMap(o, &answer));
    EXPECT_EQ(answer, 1);
}

// Damaged chains end with an answer: loops, links past the end and a
// missing signature keep the partitions read before the damage in a map
// that is shown but not written (its image unchanged by a write); an
// unreadable EBR is a read error.
TEST(PCMapRead, DamagedChainsEndWithAnAnswer) {
    PC_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* name;
        uint64_t sector;  // the boot sector patched (512-byte blocks)
        int k;
        uint32_t start;  // of the link record
        int answer;
        const char* log;
    } cases[] = {
        {"link to itself", 18432, 1, 0, 0, "linked more than once"},
        {"second EBR back to the first", 24576, 1, 0, 0, "linked more than once"},
        {"MBR extended record to block 0", 0, 2, 0, 0, "linked more than once"},
        {"link past the end", 18432, 1, 0xFFFFFF00u, 0, "beyond the end of the disk"},
        {"link to a block without signature", 18432, 1, 100, 0, "has no signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string img = d.path("l.img");
        makeImage(img, 64 * kMiB);
        ASSERT_EQ(sfdiskScript(img, kLogicals), 0);
        patchRecord(img, c.sector * 512, c.k, 0, 0x05, c.start, 100);
        const auto before = gpttest::readBytes(img, 0, 64 * kMiB);
        OpenImage o(img);
        LogCapture log;
        int answer = -1;
        auto map = readMap(o, &answer);
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(log.has(c.log));
        ASSERT_TRUE(map);
        EXPECT_GE(map->realPartitionCount(), 3u);  // the MBR, the primary, at least one more
        EXPECT_NE(map->chainDefect().find(c.log), std::string::npos) << map->chainDefect();
        EXPECT_FALSE(map->isWritable());
        EXPECT_FALSE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
        EXPECT_TRUE(gpttest::readBytes(img, 0, before.size()) == before);
    }
    TempDir d;
    const std::string img = d.path("io.img");
    makeImage(img, 64 * kMiB);
    ASSERT_EQ(sfdiskScript(img, kLogicals), 0);
    OpenImage o(img);
    gpttest::FailingDiskCache failing(*o.cache);
    failing.failReadsAt = 24576ull * 512 + 100;
    auto map = PartitionMap::makeWithDevice<PCPartitionMap>(o.device);
    LogCapture log;
    EXPECT_EQ(map->readPartitionMapWithDiskCache(&failing), 2);
}

// A chain of n EBRs at blocks 2 + 4i, each with a two-block logical right
// behind it and a link to the next.
void writeLongChain(const std::string& img, uint32_t n) {
    writeBytes(img, 510, {0x55, 0xAA});
    patchRecord(img, 0, 0, 0, 0x0F, 2, 4 * n);
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t ebr = 2 + 4ull * i;
        writeBytes(img, ebr * 512 + 510, {0x55, 0xAA});
        patchRecord(img, ebr * 512, 0, 0, 0x83, 1, 2);
        if (i + 1 < n) patchRecord(img, ebr * 512, 1, 0, 0x05, 4 * (i + 1), 4);
    }
}

// Long chains read to their end; one past the limit is followed up to the
// limit only, and that map is not written.
TEST(PCMapRead, LongChainsAndTheirLimit) {
    struct Case {
        uint32_t ebrs;
        bool whole;
    } cases[] = {{200, true}, {uint32_t(PCPartitionMap::kMaxBootRecords) + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ebrs);
        TempDir d;
        const std::string img = d.path("long.img");
        makeImage(img, 8 * kMiB);
        writeLongChain(img, c.ebrs);
        OpenImage o(img);
        LogCapture log;
        int answer = -1;
        auto map = readMap(o, &answer);
        EXPECT_EQ(answer, 0);
        ASSERT_TRUE(map);
        EXPECT_TRUE(map->unplacedRecords().empty());
        EXPECT_EQ(map->isWritable(), c.whole);
        if (c.whole) {
            EXPECT_EQ(map->realPartitionCount(), 2 * c.ebrs + 1);
        } else {
            EXPECT_TRUE(log.has("More than"));
            // The MBR, the EBRs the reader follows with their logicals, and
            // the record of the first EBR past the limit.
            EXPECT_EQ(map->realPartitionCount(), 2 * (PCPartitionMap::kMaxBootRecords - 1) + 2);
        }
    }
}

// A record the reader cannot place (overlapping, past the disk) keeps the
// map from being written, so that it is never erased.
TEST(PCMapRead, UnplacedRecordsAreNeverErased) {
    PC_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* name;
        uint64_t sector;
        int k;
        uint8_t type;
        uint32_t start, count;
    } cases[] = {
        {"logical over the next EBR", 24576, 0, 0x83, 4096, 8192},
        {"primary over another", 0, 3, 0x83, 4096, 8192},
        {"primary past the end", 0, 3, 0x83, 120000, 40000},
        {"empty-length record", 0, 3, 0x83, 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string img = d.path("u.img");
        makeImage(img, 64 * kMiB);
        ASSERT_EQ(sfdiskScript(img, kLogicals), 0);
        patchRecord(img, c.sector * 512, c.k, 0, c.type, c.start, c.count);
        const auto before = readBytes(img, 0, 48 * 1024 * 512);
        OpenImage o(img);
        LogCapture log;
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_TRUE(log.has("Failed to add partition"));
        EXPECT_FALSE(map->unplacedRecords().empty());
        EXPECT_FALSE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
        EXPECT_EQ(readBytes(img, 0, before.size()), before);
    }
}

// Writes go EBRs first: a failed EBR write leaves block 0 as it was.
TEST(PCMapWrite, FailedEBRWriteLeavesTheMBR) {
    TempDir d;
    const std::string img = d.path("f.img");
    makeImage(img, 16 * kMiB);
    {
        OpenImage o(img);
        auto map = PCPartitionMap::newMap(o.device);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    const auto block0 = readBytes(img, 0, 512);
    OpenImage o(img);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(create(*map, "Linux_Ext2FS", 2048 + 4096 * i, 2048));
    gpttest::FailingDiskCache failing(*o.cache);
    failing.failWritesAt = (2048 + 4096 * 4 - 1) * 512ull;
    LogCapture log;
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(&failing));
    EXPECT_TRUE(log.has("Failed to write PC table at 18431"));
    ASSERT_TRUE(o.close());
    EXPECT_EQ(readBytes(img, 0, 512), block0);
}

// A map the records cannot express is refused before any sector changes:
// a partition no boot record lists, a size that ends inside a device block.
TEST(PCMapWrite, RefusedBeforeAnySectorChanges) {
    TempDir d;
    const std::string img = d.path("r.img");
    makeImage(img, 64 * kMiB);
    {
        OpenImage o(img, 4096);
        auto map = PCPartitionMap::newMap(o.device);
        for (int i = 0; i < 5; i++) ASSERT_TRUE(create(*map, "Linux_Ext2FS", 2048 + 8192 * i, 4096));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    const auto before = readBytes(img, 0, 48 * 8192 * 512 / 8);
    OpenImage o(img, 4096);
    auto map = readMap(o);
    ASSERT_TRUE(map);
    LogCapture log;
    // Placed without the boot records recomputed.
    ASSERT_TRUE(map->reserveSpaceForPartition(
        std::make_shared<PCPartitionObj>(45056, 4096, "Linux_Swap", std::nullopt, -1)));
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(o.cache.get()));
    EXPECT_TRUE(log.has("has no record"));
    ASSERT_TRUE(map->recomputeSystemPartitions());
    const int32_t last = map->mbrPartitions()[0];
    // A size off the 4096-byte grid is refused by the edit, and the writer
    // refuses it too when it gets into the map some other way.
    EXPECT_FALSE(map->resizePartitionWithID(last, 4095));
    map->partitionByID(last)->setSize(4095);
    EXPECT_FALSE(map->isWritable());
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(o.cache.get()));
    EXPECT_TRUE(log.has("does not lie on whole 4096-byte device blocks"));
    ASSERT_TRUE(o.close());
    EXPECT_EQ(readBytes(img, 0, before.size()), before);
}

// Boot code, disk signature and bytes 444-445 survive a rewrite;
// invalidation keeps them but the disk no longer reads as PC.
TEST(PCMapWrite, BootCodeKeptAndInvalidation) {
    TempDir d;
    const std::string img = d.path("b.img");
    makeImage(img, 16 * kMiB);
    std::vector<uint8_t> head(446);
    for (size_t i = 0; i < head.size(); i++) head[i] = uint8_t(i * 7 + 1);
    writeBytes(img, 0, head);
    writeBytes(img, 510, {0x55, 0xAA});
    {
        OpenImage o(img);
        auto map = readMap(o);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->diskSignature(), uint32_t(head[440] | head[441] << 8 | head[442] << 16 | head[443] << 24));
        ASSERT_TRUE(create(*map, "Windows_FAT_16", 2048, 4096));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(o.cache.get()));
        ASSERT_TRUE(map->invalidateWithDiskCache(o.cache.get()));
        ASSERT_TRUE(o.close());
    }
    EXPECT_EQ(readBytes(img, 0, 446), head);
    EXPECT_EQ(readBytes(img, 446 + 4, 1), std::vector<uint8_t>{0x0E});
    OpenImage o(img);
    int answer = -1;
    EXPECT_FALSE(readMap(o, &answer));
    EXPECT_EQ(answer, 1);
    if (testkit::require_judge("sfdisk", "pcmap.txt")) {
        std::string out;
        EXPECT_NE(run("sfdisk --dump " + q(img), &out), 0) << out;
    }
}

// The detector asks the GUID scheme before the PC scheme.
TEST(PCMapRead, DetectorOrder) {
    PC_REQUIRE_TOOL("sfdisk");
    TempDir d;
    const std::string pc = d.path("pc.img"), gpt = d.path("gpt.img");
    makeImage(pc, 16 * kMiB);
    makeImage(gpt, 16 * kMiB);
    ASSERT_EQ(sfdiskScript(pc, "label: dos\nstart=2048, size=4096, type=83\n"), 0);
    ASSERT_EQ(sfdiskScript(gpt, "label: gpt\nstart=2048, size=4096\n"), 0);
    auto& detector = PartitionMapDetector::sharedPartitionMapDetector();
    auto schemes = detector.schemes();
    ASSERT_GE(schemes.size(), 2u);
    EXPECT_EQ(schemes.back(), &PCPartitionMap::classObject());
    OpenImage a(pc), b(gpt);
    auto ra = detector.detectPartitionMap(a.cache.get(), a.device);
    auto rb = detector.detectPartitionMap(b.cache.get(), b.device);
    ASSERT_TRUE(ra.isMap() && rb.isMap());
    EXPECT_EQ(ra.map->mapClass().className(), "PCPartitionMap");
    EXPECT_EQ(rb.map->mapClass().className(), "GPTPartitionMap");
}

}  // namespace
