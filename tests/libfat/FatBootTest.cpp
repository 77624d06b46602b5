// Boot-sector parsing over byte buffers: geometry limits, FAT type
// thresholds, FSInfo and the write-back of parsed fields.
#include <cstring>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "libfat/fat_boot.h"
#include "libfat/fat_error.h"

namespace {

// Builds 512-byte boot sectors in memory from a few geometry numbers and checks what the parser
// accepts, refuses and writes back. make_boot lays out a sector whose sizes agree with each other,
// volume_bytes works out how many bytes that sector claims, and the tests hand both to
// fat_boot_parse, some after overwriting one field. The fat_bpb filled by a successful parse is
// then the input for fat_fsinfo_parse and fat_boot_store, so those tests assert the parse first.
// No disk image is involved.
struct Geometry {
    uint32_t bps = 512, spc = 1, reserved = 1, fats = 2, root_entries = 512;
    uint32_t clusters = 1000;
    bool fat32 = false;
    uint32_t fsinfo = 1, backup = 6;
};

std::vector<uint8_t> make_boot(const Geometry& g) {
    std::vector<uint8_t> b(512, 0);
    // The entry width follows the cluster count only below FAT32: 4084 clusters still get 12 bits
    // and 4085 get 16. FAT32 has to be asked for through the flag.
    const uint32_t width = g.fat32 ? 32 : g.clusters <= 4084 ? 12 : 16;
    // Counts bits, adds the two reserved entries at the start of the FAT and rounds up to whole
    // sectors. The default 1000 clusters need 1002 * 12 = 12024 bits, which is 3 sectors of 4096
    // bits.
    const uint32_t fat_size = uint32_t(((uint64_t(g.clusters) + 2) * width + 8 * g.bps - 1) / (8 * g.bps));
    const uint32_t root_secs = (g.root_entries * 32 + g.bps - 1) / g.bps;
    // With the defaults this is 1 + 2 * 3 + 32 + 1000 = 1039 sectors.
    const uint32_t total = g.reserved + g.fats * fat_size + root_secs + g.clusters * g.spc;
    b[0] = 0xEB;
    std::memcpy(&b[3], "TESTOEM ", 8);
    fat_put16(&b[11], g.bps);
    b[13] = uint8_t(g.spc);
    fat_put16(&b[14], g.reserved);
    b[16] = uint8_t(g.fats);
    fat_put16(&b[17], g.root_entries);
    // Only one of the two total fields is filled and the other stays zero. 65524 clusters of FAT16
    // come to 66069 sectors, too many for 16 bits, so that case uses the field at 32.
    if (total < 0x10000 && !g.fat32) fat_put16(&b[19], total); else fat_put32(&b[32], total);
    b[21] = 0xF8;
    if (g.fat32) {
        fat_put32(&b[36], fat_size);
        fat_put32(&b[44], 2);
        fat_put16(&b[48], g.fsinfo);
        fat_put16(&b[50], g.backup);
        b[66] = 0x29;
        // One copy fills two adjacent fields: 11 bytes of label, then 8 bytes of type name.
        std::memcpy(&b[71], "LABEL32    FAT32   ", 19);
    } else {
        fat_put16(&b[22], fat_size);
        b[38] = 0x29;
        std::memcpy(&b[43], "LABEL16    FAT16   ", 19);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// Reads the total as make_boot stored it: the 16-bit field if it is not zero, else the 32-bit one.
// The default geometry gives 1039 * 512 = 531968 bytes.
uint64_t volume_bytes(const std::vector<uint8_t>& b) {
    const uint32_t t16 = fat_get16(&b[19]);
    return uint64_t(t16 ? t16 : fat_get32(&b[32])) * fat_get16(&b[11]);
}

TEST(FatBoot, TypeFollowsClusterCountThresholds) {
    struct Case { uint32_t clusters; bool fat32; int type; } cases[] = {
        {4084, false, FAT12}, {4085, false, FAT16}, {65524, false, FAT16}, {65525, true, FAT32}};
    for (const Case& c : cases) {
        Geometry g;
        g.clusters = c.clusters;
        // FAT32 has no fixed root area, hence zero root entries. The 32 reserved sectors leave
        // room for the FSInfo sector 1 and the backup sector 6 before the first FAT.
        if (c.fat32) { g.fat32 = true; g.reserved = 32; g.root_entries = 0; }
        const auto b = make_boot(g);
        fat_bpb bpb;
        ASSERT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0) << c.clusters;
        EXPECT_EQ(bpb.cluster_count, c.clusters);
        EXPECT_EQ(fat_type_for_clusters(bpb.cluster_count), c.type) << c.clusters;
    }
}

TEST(FatBoot, GeometryLimits) {
    // The braces fill Geometry in field order (bytes per sector, sectors per cluster, reserved
    // sectors, FAT count), and the fields left out keep their defaults.
    struct Case { const char* what; Geometry g; bool opens; } cases[] = {
        {"4096 x 8 = 32 KiB clusters", {4096, 8}, true},
        {"4096 x 16 = 64 KiB clusters", {4096, 16}, false},
        {"520-byte sectors", {520}, false},
        {"3 sectors per cluster", {512, 3}, false},
        {"no reserved sectors", {512, 1, 0}, false},
        {"no FAT", {512, 1, 1, 0}, false},
    };
    for (const Case& c : cases) {
        auto b = make_boot(c.g);
        fat_bpb bpb;
        // The 4 GiB volume size is far above what these geometries need, so a refusal cannot come
        // from a volume that is too short.
        EXPECT_EQ(fat_boot_parse(b.data(), 1ull << 32, &bpb) == 0, c.opens) << c.what;
    }
}

TEST(FatBoot, RefusesDamagedFields) {
    Geometry g16;
    Geometry g32;
    // 70000 clusters need a FAT of 547 sectors. It starts at sector 32, so the pokes to 40 and 33
    // below land inside it.
    g32.fat32 = true; g32.reserved = 32; g32.root_entries = 0; g32.clusters = 70000;
    // Each poke changes one field of an otherwise consistent sector. A one-sector FAT, for
    // example, holds 341 entries of 12 bits where 1002 are needed.
    struct Case { const char* what; Geometry g; void (*poke)(std::vector<uint8_t>&); } cases[] = {
        {"FAT too small for its clusters", g16, [](std::vector<uint8_t>& b) { fat_put16(&b[22], 1); }},
        {"no FAT size", g16, [](std::vector<uint8_t>& b) { fat_put16(&b[22], 0); }},
        {"no total", g16, [](std::vector<uint8_t>& b) { fat_put16(&b[19], 0); }},
        {"FAT32 with a 16-bit FAT size", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[22], 1); }},
        {"FAT32 version 1", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[42], 1); }},
        {"FAT32 without FSInfo", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[48], 0); }},
        {"FAT32 FSInfo inside the FAT", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[48], 40); }},
        {"FAT32 backup inside the FAT", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[50], 33); }},
        {"FAT32 with root entries", g32, [](std::vector<uint8_t>& b) { fat_put16(&b[17], 16); }},
        {"data area beyond the end", g16, [](std::vector<uint8_t>& b) { fat_put16(&b[14], 0xFFF0); }},
    };
    for (const Case& c : cases) {
        auto b = make_boot(c.g);
        // The size is taken before the poke: several pokes change the fields it is computed from,
        // and clearing the total would make it zero.
        const uint64_t size = volume_bytes(b);
        c.poke(b);
        fat_bpb bpb;
        EXPECT_NE(fat_boot_parse(b.data(), size, &bpb), 0) << c.what;
    }
}

TEST(FatBoot, VolumeLargerThanItsPartitionIsRefused) {
    const auto b = make_boot(Geometry{});
    fat_bpb bpb;
    EXPECT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    // One sector less than the boot sector claims is already too small.
    EXPECT_NE(fat_boot_parse(b.data(), volume_bytes(b) - 512, &bpb), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
}

TEST(FatBoot, RootEntryCountMustFillWholeSectors) {
    Geometry g;
    // 17 entries take 544 bytes, one sector and 32 bytes. make_boot rounds that up to two sectors,
    // so the total still adds up and only the entry count is at odds.
    g.root_entries = 17;
    const auto b = make_boot(g);
    fat_bpb bpb;
    fattest::LogCapture log;
    EXPECT_NE(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_INCONSISTENT);
    EXPECT_EQ(log.last(), "FAT error: BPB_RootEntCnt is invalid for FAT12/FAT16 volume");
}

TEST(FatBoot, LabelOnlyUnderExtendedSignature) {
    auto b = make_boot(Geometry{});
    fat_bpb bpb;
    ASSERT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    // Label and type name keep their padding blanks, 11 and 8 characters before the NUL.
    EXPECT_STREQ(bpb.label, "LABEL16    ");
    EXPECT_STREQ(bpb.fs_type, "FAT16   ");
    // Clears the signature byte and leaves the label bytes in place, so the empty label below
    // comes from the missing signature alone.
    b[38] = 0;
    ASSERT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    EXPECT_STREQ(bpb.label, "");
    // Without the signature the write-back leaves the label bytes alone.
    std::memcpy(bpb.label, "CHANGED    ", 12);
    fat_boot_store(&bpb, b.data());
    EXPECT_EQ(std::memcmp(&b[43], "LABEL16    ", 11), 0);
}

TEST(FatBoot, FSInfoSignaturesAndFreeCount) {
    Geometry g;
    g.fat32 = true; g.reserved = 32; g.root_entries = 0; g.clusters = 70000;
    const auto b = make_boot(g);
    fat_bpb bpb;
    // The boot sector is parsed first because the free count is judged against the cluster count
    // held in bpb.
    ASSERT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    std::vector<uint8_t> f(512, 0);
    fat_put32(&f[0], 0x41615252);
    fat_put32(&f[484], 0x61417272);
    fat_put32(&f[508], 0xAA550000);
    fat_put32(&f[488], 1234);
    fat_put32(&f[492], 77);
    ASSERT_EQ(fat_fsinfo_parse(f.data(), &bpb), 0);
    EXPECT_EQ(bpb.free_count, 1234u);
    EXPECT_EQ(bpb.next_free, 77u);
    fat_put32(&f[488], 70000);  // not below the cluster count: unset
    ASSERT_EQ(fat_fsinfo_parse(f.data(), &bpb), 0);
    EXPECT_EQ(bpb.free_count, FAT_UNSET);
    // Breaks the last byte of the signature at 508, which is stored low byte first and so ends in
    // 0xAA.
    f[511] = 0;
    EXPECT_NE(fat_fsinfo_parse(f.data(), &bpb), 0);
}

TEST(FatBoot, StoreKeepsUnparsedBytesAndRoundTrips) {
    auto b = make_boot(Geometry{});
    b[39] = 0x12;  // serial number: not parsed
    b[100] = 0x77; // boot code
    fat_bpb bpb;
    ASSERT_EQ(fat_boot_parse(b.data(), volume_bytes(b), &bpb), 0);
    auto copy = b;
    fat_boot_store(&bpb, copy.data());
    // Storing freshly parsed fields over the same sector must not change a single byte.
    EXPECT_EQ(copy, b);
    // Now one parsed field changes: it must reach offset 28, while the two unparsed bytes set
    // above stay as they were.
    bpb.hidden_sectors = 2048;
    fat_boot_store(&bpb, copy.data());
    EXPECT_EQ(fat_get32(&copy[28]), 2048u);
    EXPECT_EQ(copy[39], 0x12);
    EXPECT_EQ(copy[100], 0x77);
}

}  // namespace
