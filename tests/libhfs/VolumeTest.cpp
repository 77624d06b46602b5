// The volume handle: header checks of damaged disks, header bytes kept
// through parse and write, the recursive lock, catalog node IDs, clocks.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "base/HVException.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

namespace {

struct VolumeDeleter {
    void operator()(hfs_volume* v) const { hfs_volume_free(v); }
};
using Volume = std::unique_ptr<hfs_volume, VolumeDeleter>;

Volume new_volume() { return Volume(hfs_volume_alloc()); }

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// A sound HFS+ header: 4096-byte blocks, 256 of them, catalog at block 10.
std::vector<uint8_t> plus_header(uint16_t sig = 0x482B, uint16_t version = 4) {
    std::vector<uint8_t> h(512, 0);
    put16(&h[0], sig);
    put16(&h[2], version);
    put32(&h[40], 4096);
    put32(&h[44], 256);
    put32(&h[48], 100);
    put32(&h[272 + 16], 10);  // catalog extent 0
    put32(&h[272 + 20], 4);
    return h;
}

// A sound MDB: 512-byte blocks, 1000 of them from sector 5, the bitmap in
// sector 3.
std::vector<uint8_t> mdb_header() {
    std::vector<uint8_t> h(512, 0);
    put16(&h[0], 0x4244);
    put16(&h[14], 3);
    put16(&h[18], 1000);
    put32(&h[20], 512);
    put16(&h[28], 5);
    put16(&h[150], 20);  // catalog extent 0
    put16(&h[152], 10);
    return h;
}

struct QuietLog {
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
};

struct ParseCase {
    const char* what;
    std::vector<uint8_t> header;
    uint64_t size;
    uint32_t error;  // 0: accepted
    std::vector<uint64_t> args;
};

std::vector<uint8_t> with(std::vector<uint8_t> h, void (*edit)(uint8_t*)) {
    edit(h.data());
    return h;
}

TEST(HfsHeaderParse, DamagedHeadersAreRefusedWithTheirErrors) {
    QuietLog quiet;
    const uint64_t plus_size = 256ull * 4096;
    const uint64_t hfs_size = 1000ull * 512 + 7 * 512;
    const std::vector<ParseCase> cases = {
        {"HFS+", plus_header(), plus_size, 0, {}},
        {"HFSX", plus_header(0x4858, 5), plus_size, 0, {}},
        {"HFS", mdb_header(), hfs_size, 0, {}},
        {"unknown signature", plus_header(0x4A4B), plus_size, 5, {0x4A4B}},
        {"zeros", std::vector<uint8_t>(512, 0), plus_size, 5, {0}},
        {"H+ version 5", plus_header(0x482B, 5), plus_size, 6, {0x482B, 5}},
        {"HX version 4", plus_header(0x4858, 4), plus_size, 6, {0x4858, 4}},
        {"block size 0", with(plus_header(), [](uint8_t* h) { put32(h + 40, 0); }), plus_size, 29, {}},
        {"block size 3000", with(plus_header(), [](uint8_t* h) { put32(h + 40, 3000); }), plus_size, 29, {}},
        {"block size 256", with(plus_header(), [](uint8_t* h) { put32(h + 40, 256); }), plus_size, 29, {}},
        {"HFS+ block size 1536", with(plus_header(), [](uint8_t* h) { put32(h + 40, 1536); }), plus_size, 29, {}},
        {"HFS block size 1536", with(mdb_header(), [](uint8_t* h) { put32(h + 20, 1536); }), 1000ull * 1536 + 3584, 0, {}},
        {"HFS block size 1000", with(mdb_header(), [](uint8_t* h) { put32(h + 20, 1000); }), 1ull << 30, 29, {}},
        {"HFS block size 0", with(mdb_header(), [](uint8_t* h) { put32(h + 20, 0); }), hfs_size, 29, {}},
        {"no blocks", with(plus_header(), [](uint8_t* h) { put32(h + 44, 0); }), plus_size, 29, {}},
        {"HFS no blocks", with(mdb_header(), [](uint8_t* h) { put16(h + 18, 0); }), hfs_size, 29, {}},
        {"HFS+ one byte short", plus_header(), plus_size - 1, 7, {plus_size - 1, plus_size}},
        {"HFS one byte short", mdb_header(), hfs_size - 1, 7, {hfs_size - 1, hfs_size}},
        {"computed size past 32 bits",
         with(plus_header(), [](uint8_t* h) { put32(h + 44, 0xFFFFFFFF); put32(h + 40, 65536); }), 1ull << 40, 7,
         {1ull << 40, 0xFFFFFFFFull * 65536}},
        {"catalog extent past the end", with(plus_header(), [](uint8_t* h) { put32(h + 272 + 16, 253); }),
         plus_size, 29, {}},
        {"allocation extent start past the end",
         with(plus_header(), [](uint8_t* h) { put32(h + 112 + 16 + 56, 0xFFFFFFFF); put32(h + 112 + 20 + 56, 2); }),
         plus_size, 29, {}},
        {"HFS catalog extent past the end", with(mdb_header(), [](uint8_t* h) { put16(h + 152, 981); }), hfs_size,
         29, {}},
        {"HFS bitmap over the MDB", with(mdb_header(), [](uint8_t* h) { put16(h + 14, 2); }), hfs_size, 29, {}},
        {"HFS bitmap running into the allocation blocks", with(mdb_header(), [](uint8_t* h) { put16(h + 14, 5); }),
         hfs_size, 29, {}},
        {"HFS bitmap inside file data", with(mdb_header(), [](uint8_t* h) { put16(h + 14, 265); }), hfs_size, 29,
         {}},
        {"HFS bitmap ending where the blocks begin",
         with(mdb_header(), [](uint8_t* h) { put16(h + 14, 4); }), hfs_size, 0, {}},
        {"wrapper whose embedded volume fits",
         with(mdb_header(), [](uint8_t* h) { put16(h + 124, 0x482B); put16(h + 126, 100); put16(h + 128, 900); }),
         hfs_size, 0, {}},
        {"wrapper whose embedded volume runs past it",
         with(mdb_header(), [](uint8_t* h) { put16(h + 124, 0x482B); put16(h + 126, 100); put16(h + 128, 901); }),
         hfs_size, 29, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v = new_volume();
        std::memcpy(v->header, c.header.data(), 512);
        hfs_clear_errors();
        const int ok = hfs_parse_volume_header(v.get(), 0, c.size);
        if (c.error == 0) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(hfs_error_ring()[hfs_error_ring_index()].code, 0u);
            continue;
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(hfs_last_error(), c.error);
        for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(hfs_last_error_args()[i], c.args[i]) << i;
    }
}

TEST(HfsHeaderParse, FieldsLandInTheHandleAndHfsFieldsAreWidened) {
    std::vector<uint8_t> h = mdb_header();
    put32(&h[2], 0xC0000001);    // drCrDate
    put16(&h[10], 0x8100);       // drAtrb
    put16(&h[16], 999);          // drAllocPtr
    put16(&h[18], 0xFFFF);       // drNmAlBlks
    put16(&h[28], 19);           // drAlBlSt, after a bitmap of 16 sectors
    put32(&h[24], 0x4000);       // drClpSiz
    put16(&h[34], 0xFFF0);       // drFreeBks
    put32(&h[146], 0x5000);      // drCTFlSize
    put16(&h[124], 0x482B);
    put16(&h[126], 0xFFFE);
    put16(&h[128], 1);
    Volume v = new_volume();
    std::memcpy(v->header, h.data(), 512);
    ASSERT_EQ(hfs_parse_volume_header(v.get(), 4096, 1ull << 30), 1);
    EXPECT_EQ(v->createDate, 0xC0000001u);
    EXPECT_EQ(v->attributes, 0x8100u);
    EXPECT_EQ(v->totalBlocks, 0xFFFFu);
    EXPECT_EQ(v->freeBlocks, 0xFFF0u);
    EXPECT_EQ(v->nextAllocation, 999u);
    EXPECT_EQ(v->dataClumpSize, 0x4000u);
    EXPECT_EQ(v->rsrcClumpSize, 0x4000u);
    EXPECT_EQ(v->firstBlockSector, 19u);
    EXPECT_EQ(v->extentsPerRecord, 3u);
    EXPECT_EQ(v->catalogFile.dataFork.logicalSize, 0x5000u);
    EXPECT_EQ(v->catalogFile.dataFork.totalBlocks, 0x5000u / 512);
    EXPECT_EQ(v->catalogFile.dataFork.extents[0].startBlock, 20u);
    EXPECT_EQ(v->offset, 4096u);
    EXPECT_EQ(hfs_is_wrapped(v.get()), 1);
    EXPECT_EQ(hfs_is_hfs_plus(v.get()), 0);
    EXPECT_EQ(hfs_embedded_extent(v.get()).startBlock, 0xFFFEu);
    EXPECT_EQ(hfs_embedded_extent(v.get()).blockCount, 1u);
}

// Random bytes everywhere the engine does not look, sound values where it
// does: parse then encode must give the sector back byte for byte.
TEST(HfsHeaderWrite, ParseThenEncodeKeepsEveryByte) {
    std::mt19937 rng(28);
    for (int round = 0; round < 200; ++round) {
        const bool hfs = round % 2 == 1;
        std::vector<uint8_t> h(512);
        for (auto& b : h) b = uint8_t(rng());
        if (hfs) {
            put16(&h[0], 0x4244);
            put16(&h[18], 1 + rng() % 0xFFFF);
            put32(&h[20], 512 * (1 + rng() % 64));
            for (int i = 0; i < 12; ++i) put16(&h[134 + 2 * i], rng() % 2 ? 0 : rng() % 50);
            for (int i = 0; i < 12; ++i) put16(&h[150 + 2 * i], rng() % 2 ? 0 : rng() % 50);
            put16(&h[124], rng() % 2 ? 0x482B : 0);
            put16(&h[126], 0);
            put16(&h[128], 1);
            if (hfstest::be16(&h[18]) < 100) put16(&h[18], 100);
            // The bitmap from sector 3 up to the first allocation block.
            const uint32_t bitmapSectors = ((hfstest::be16(&h[18]) + 7) / 8 + 511) / 512;
            put16(&h[14], 3);
            put16(&h[28], 3 + bitmapSectors + rng() % 8);
        } else {
            put16(&h[0], rng() % 2 ? 0x482B : 0x4858);
            put16(&h[2], hfstest::be16(&h[0]) == 0x482B ? 4 : 5);
            put32(&h[40], 512u << (rng() % 8));
            put32(&h[44], 100 + rng() % 100000);
            for (int f = 0; f < 5; ++f)
                for (int i = 0; i < 8; ++i) {
                    put32(&h[112 + 80 * f + 16 + 8 * i], rng() % 50);
                    put32(&h[112 + 80 * f + 20 + 8 * i], rng() % 50);
                }
        }
        Volume v = new_volume();
        std::memcpy(v->header, h.data(), 512);
        ASSERT_EQ(hfs_parse_volume_header(v.get(), 0, ~0ull), 1) << round;
        hfs_encode_volume_header(v.get());
        ASSERT_EQ(std::memcmp(v->header, h.data(), 512), 0) << "round " << round;
    }
}

TEST(HfsHeaderWrite, HandleFieldsReachTheirPlacesAndHfsKeepsItsLowBits) {
    Volume v = new_volume();
    std::vector<uint8_t> h = mdb_header();
    std::memcpy(v->header, h.data(), 512);
    ASSERT_EQ(hfs_parse_volume_header(v.get(), 0, 1ull << 30), 1);
    v->freeBlocks = 0x12345;
    v->attributes = 0x10100;
    v->fileCount = 77;
    v->catalogFile.dataFork.extents[2] = {0x10007, 0x10003};
    v->catalogFile.dataFork.logicalSize = 0x100000200ull;
    hfs_encode_volume_header(v.get());
    EXPECT_EQ(hfstest::be16(v->header + 34), 0x2345u);
    EXPECT_EQ(hfstest::be16(v->header + 10), 0x0100u);
    EXPECT_EQ(hfstest::be32(v->header + 84), 77u);
    EXPECT_EQ(hfstest::be16(v->header + 158), 7u);
    EXPECT_EQ(hfstest::be16(v->header + 160), 3u);
    EXPECT_EQ(hfstest::be32(v->header + 146), 0x200u);

    Volume p = new_volume();
    std::vector<uint8_t> ph = plus_header();
    std::memcpy(p->header, ph.data(), 512);
    ASSERT_EQ(hfs_parse_volume_header(p.get(), 0, 1ull << 30), 1);
    p->lastMountedVersion = 0x51763031;  // "Qv01"
    p->attributesFile.dataFork.logicalSize = 0x123456789ull;
    p->startupFile.dataFork.extents[7] = {9, 8};
    hfs_encode_volume_header(p.get());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->header + 8), 4), "Qv01");
    EXPECT_EQ(hfstest::be32(p->header + 352), 1u);
    EXPECT_EQ(hfstest::be32(p->header + 356), 0x23456789u);
    EXPECT_EQ(hfstest::be32(p->header + 432 + 16 + 56), 9u);
    EXPECT_EQ(hfstest::be32(p->header + 432 + 20 + 56), 8u);
}

TEST(HfsHeaderWrite, FlushWriteCountsAndResetsAHintInsideTheReservedEnd) {
    struct Case {
        uint32_t blockSize, totalBlocks, nextAllocation, expected;
    };
    const Case cases[] = {
        {4096, 256, 255, 0},   // the last block holds the alternate header
        {4096, 256, 254, 254},
        {512, 256, 254, 0},    // two 512-byte blocks are reserved
        {512, 256, 253, 253},
        {512, 256, 9999, 0},
    };
    for (const Case& c : cases) {
        Volume v = new_volume();
        std::vector<uint8_t> h = plus_header();
        put32(&h[40], c.blockSize);
        put32(&h[44], c.totalBlocks);
        put32(&h[52], c.nextAllocation);
        put32(&h[68], 41);
        std::memcpy(v->header, h.data(), 512);
        ASSERT_EQ(hfs_parse_volume_header(v.get(), 0, 1ull << 30), 1);
        hfs_build_volume_header(v.get());
        EXPECT_EQ(v->nextAllocation, c.expected);
        EXPECT_EQ(hfstest::be32(v->header + 52), c.expected);
        EXPECT_EQ(hfstest::be32(v->header + 68), 42u);
    }
}

TEST(HfsVolume, EndReservedBlocksCoverTheLastTwoSectors) {
    struct Case {
        uint32_t sector, block, expected;
    };
    for (const Case& c : {Case{512, 4096, 1}, Case{512, 512, 2}, Case{512, 1024, 1}, Case{4096, 512, 16},
                          Case{4096, 4096, 2}, Case{2048, 5120, 1}}) {
        Volume v = new_volume();
        v->sectorSize = c.sector;
        v->blockSize = c.block;
        EXPECT_EQ(hfs_end_reserved_blocks(v.get()), c.expected) << c.sector << "/" << c.block;
    }
}

TEST(HfsVolume, LockIsRecursiveAndOtherThreadsOnlyTry) {
    Volume v = new_volume();
    hfs_fs_lock(v.get());
    hfs_fs_lock(v.get());
    EXPECT_EQ(v->lockCount, 2u);
    EXPECT_EQ(hfs_fs_trylock(v.get()), 1);
    int other = -1;
    std::thread([&] { other = hfs_fs_trylock(v.get()); }).join();
    EXPECT_EQ(other, 0);
    hfs_fs_unlock(v.get());
    hfs_fs_unlock(v.get());
    hfs_fs_unlock(v.get());
    EXPECT_EQ(v->lockCount, 0u);
    std::thread([&] {
        other = hfs_fs_trylock(v.get());
        if (other) hfs_fs_unlock(v.get());
    }).join();
    EXPECT_EQ(other, 1);
    try {
        hfs_fs_unlock(v.get());
        ADD_FAILURE() << "unlocking an unlocked volume passed";
    } catch (const HVException& e) {
        EXPECT_NE(e.reason().find("Assertion volume->lockcount failed"), std::string::npos) << e.reason();
    }
}

TEST(HfsVolume, CatalogNodeIDsSkipTheReservedAndWrapOnlyOnHfsPlus) {
    QuietLog quiet;
    struct Case {
        uint16_t signature;
        uint32_t next;
        uint32_t expected, after, attributes, error;
    };
    const Case cases[] = {
        {0x482B, 5, 16, 17, 0, 0},
        {0x482B, 0, 16, 17, 0, 0},
        {0x482B, 100, 100, 101, 0, 0},
        {0x482B, 0xFFFFFFFF, 16, 17, hfsCatalogNodeIDsReused, 0},
        {0x4858, 0xFFFFFFFF, 16, 17, hfsCatalogNodeIDsReused, 0},
        {0x4244, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0},
        {0x4244, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 32},
    };
    for (const Case& c : cases) {
        Volume v = new_volume();
        v->signature = c.signature;
        v->nextCatalogID = c.next;
        hfs_clear_errors();
        EXPECT_EQ(hfs_next_cnid(v.get()), c.expected);
        EXPECT_EQ(v->nextCatalogID, c.after);
        EXPECT_EQ(v->attributes, c.attributes);
        EXPECT_EQ(v->lockCount, 0u);
        EXPECT_EQ(hfs_error_ring()[hfs_error_ring_index()].code, c.error);
    }
}

TEST(HfsVolume, ClocksCountFrom1904) {
    const uint32_t before = uint32_t(uint64_t(std::time(nullptr)) + 2082844800u);
    const uint32_t now = hfs_time_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
    struct Zone {
        const char* tz;
        int64_t offset;  // in December
    };
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    for (const Zone z : {Zone{"UTC0", 0}, Zone{"Europe/Berlin", 3600}, Zone{"America/New_York", -5 * 3600},
                         Zone{"Asia/Kolkata", 19800}}) {
        setenv("TZ", z.tz, 1);
        tzset();
        const time_t t = std::time(nullptr);
        struct tm local {};
        localtime_r(&t, &local);
        const int64_t expected = int64_t(hfs_time_now()) + local.tm_gmtoff;
        const int64_t got = hfs_local_time_now();
        EXPECT_LE(std::llabs(got - expected), 2) << z.tz;
        if (z.offset == 0) {
            EXPECT_LE(std::llabs(got - int64_t(hfs_time_now())), 2);
        }
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HfsVolume, FreshHandleHoldsTheSpecialFiles) {
    Volume v = new_volume();
    struct Case {
        const hfs_file* f;
        uint32_t cnid;
        const char* name;
    };
    const Case cases[] = {
        {&v->allocationFile, 6, ":/Allocation File/:"}, {&v->extentsFile, 3, ":/Extents File/:"},
        {&v->catalogFile, 4, ":/Catalog File/:"},       {&v->attributesFile, 8, ":/Attributes File/:"},
        {&v->startupFile, 7, ":/Startup File/:"},       {&v->badBlockFile, 5, ":/Bad Block File/:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.f->fileID, c.cnid);
        EXPECT_EQ(c.f->parentID, 1u);
        EXPECT_STREQ(c.f->name, c.name);
        EXPECT_EQ(c.f->volume, v.get());
    }
    EXPECT_EQ(v->sectorSize, 512u);
    EXPECT_EQ(v->lockCount, 0u);
    hfs_set_option_flags(HFSOF_ALLOW_LARGE_WRAPPER);
    hfs_set_option_flags(HFSOF_ALLOW_LARGE_HFS);
    EXPECT_EQ(hfs_option_flags.load(), HFSOF_ALLOW_LARGE_HFS | HFSOF_ALLOW_LARGE_WRAPPER);
}

}  // namespace
