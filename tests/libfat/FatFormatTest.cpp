// New volumes: the geometry chosen for a size, and volumes written into
// images, judged by fsck.fat and mtools and read back by the engine.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "FatJudges.h"
#include "libfat/fat_file.h"
#include "libfat/fat_format.h"
#include "libfat/fat_volume.h"

using namespace fattest;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

struct GeometryCase {
    uint64_t size;
    uint32_t bytes_per_sector_in;
    int type;
    uint32_t cluster_bytes;
    uint32_t bytes_per_sector;
};

TEST(FatFormatParameters, ClusterSizeAndTypeFollowTheSize) {
    const GeometryCase cases[] = {
        {32 * MiB, 512, FAT16, 1024, 512},   {64 * MiB, 512, FAT32, 512, 512},
        {300 * MiB, 512, FAT32, 512, 512},   {8 * GiB, 512, FAT32, 4096, 512},
        {64 * GiB, 512, FAT32, 32768, 512},  {32 * MiB, 520, FAT16, 1024, 512},
        {512 * MiB, 8192, FAT32, 4096, 4096}, {16 * MiB, 0, FAT16, 1024, 512},
        {1 * GiB, 512, FAT32, 512, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fat_format_parameters p{};
        p.bytes_per_sector = c.bytes_per_sector_in;
        ASSERT_EQ(fat_fs_compute_format_parameters(c.size, &p), 0);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.bytes_per_sector, c.bytes_per_sector);
        EXPECT_EQ(p.sectors_per_cluster * p.bytes_per_sector, c.cluster_bytes);
        EXPECT_EQ(p.fat_count, 2u);
        EXPECT_STREQ(p.oem_name, "MSWIN4.1");
        EXPECT_EQ(p.reserved_sectors, c.type == FAT32 ? 32u : 1u);
        EXPECT_EQ(p.root_dir_sectors, c.type == FAT32 ? 0u : 16384u / p.bytes_per_sector);
        EXPECT_EQ(p.free_clusters, c.type == FAT32 ? p.cluster_count - 1 : p.cluster_count);
        EXPECT_EQ(fat_type_for_clusters(p.cluster_count), c.type);
        // The layout fits the partition and the table covers every cluster.
        const uint64_t entry_bytes = c.type == FAT32 ? 4 : 2;
        EXPECT_GE(uint64_t(p.fat_size) * p.bytes_per_sector, (uint64_t(p.cluster_count) + 2) * entry_bytes);
        EXPECT_EQ(p.data_offset,
                  (uint64_t(p.reserved_sectors) + p.root_dir_sectors + 2ull * p.fat_size) * p.bytes_per_sector);
        EXPECT_LE(p.data_offset + uint64_t(p.cluster_count) * p.sectors_per_cluster * p.bytes_per_sector, c.size);
    }
    for (const uint64_t small : {uint64_t(0), uint64_t(512 * 1024), 3 * MiB}) {
        fat_format_parameters p{};
        EXPECT_EQ(fat_fs_compute_format_parameters(small, &p), -1) << small;
    }
}

TEST(FatFormatParameters, ClusterCountIsTheLargestTheTableCanHold) {
    for (const int type : {FAT16, FAT32}) {
        fat_format_parameters p{};
        p.type = type;
        p.bytes_per_sector = 512;
        p.fat_count = 2;
        p.reserved_sectors = type == FAT32 ? 32 : 1;
        p.root_dir_sectors = type == FAT32 ? 0 : 32;
        p.sectors_per_cluster = type == FAT32 ? 1 : 4;
        for (uint64_t total = type == FAT32 ? 66581 : 20000; total < (type == FAT32 ? 70000u : 24000u); total += 97) {
            p.total_sectors = total;
            ASSERT_EQ(fat_fs_compute_clusters(&p), 0) << total;
            const uint64_t e = type == FAT32 ? 4 : 2;
            const uint64_t data = total - p.reserved_sectors - p.root_dir_sectors;
            EXPECT_GE(uint64_t(p.fat_size) * 512, (uint64_t(p.cluster_count) + 2) * e);
            EXPECT_LE(2ull * p.fat_size + uint64_t(p.cluster_count) * p.sectors_per_cluster, data);
            // One cluster more would not fit beside its table.
            const uint64_t more = uint64_t(p.cluster_count) + 1;
            const uint64_t fat_more = ((more + 2) * e + 511) / 512;
            EXPECT_GT(2 * fat_more + more * p.sectors_per_cluster, data) << total;
        }
    }
}

struct FormatCase {
    uint64_t offset_blocks;
    uint64_t size_blocks;
    uint32_t bytes_per_sector;
    int type;
};

class FatFormatGrid : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FatFormatGrid, JudgesAcceptTheVolumeAndItsFiles) {
    REQUIRE_TOOLS("fsck.fat", "minfo", "mcopy");
    mtools_accept_any_geometry();
    const FormatCase c = GetParam();
    TempDir dir;
    const std::string disk_path = dir.file("disk.img");
    const uint64_t offset = c.offset_blocks * 512, size = c.size_blocks * 512;
    { std::ofstream(disk_path).flush(); }
    ASSERT_EQ(truncate(disk_path.c_str(), off_t(offset + size + 4096)), 0);

    fat_format_parameters p{};
    std::memcpy(p.label, "GRID VOLUME", 11);
    p.bytes_per_sector = c.bytes_per_sector;
    {
        Disk disk(disk_path);
        ASSERT_NE(disk.get(), nullptr);
        fat_volume* v = fat_fs_create(disk.get(), offset, size, &p);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(p.type, c.type);
        fat_fs_close(v);
        ASSERT_EQ(disk.flush(), 0);
    }
    // The engine opens it again with the same geometry.
    {
        Disk disk(disk_path);
        fat_volume* v = fat_fs_open(disk.get(), offset, size, "r");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(fat_fs_type(v), c.type);
        EXPECT_EQ(fat_fs_cluster_count(v), p.cluster_count);
        EXPECT_EQ(fat_fs_data_offset(v), p.data_offset);
        EXPECT_STREQ(fat_fs_get_bpb(v)->label, "GRID VOLUME");
        if (c.type == FAT32) {
            EXPECT_EQ(fat_fs_get_bpb(v)->free_count, p.cluster_count - 1);
        }
        fat_format_parameters back{};
        fat_fs_get_format_parameters(v, &back);
        EXPECT_EQ(back.fat_size, p.fat_size);
        EXPECT_EQ(back.total_sectors, p.total_sectors);
        fat_fs_free(v);
    }
    // The judges see the partition alone.
    const std::string part = dir.file("part.img");
    ASSERT_EQ(run("dd if=" + quote(disk_path) + " of=" + quote(part) + " bs=512 skip=" +
                  std::to_string(c.offset_blocks) + " count=" + std::to_string(c.size_blocks) +
                  " conv=sparse status=none")
                  .status,
              0);
    EXPECT_EQ(fsck_problems(part), "");
    const auto info = minfo_fields(run("minfo -i " + quote(part) + " ::").out);
    EXPECT_EQ(info.at("sector size"), std::to_string(p.bytes_per_sector) + " bytes");
    EXPECT_EQ(info.at("cluster size"), std::to_string(p.sectors_per_cluster) + " sectors");
    EXPECT_EQ(info.at("reserved (boot) sectors"), std::to_string(p.reserved_sectors));
    EXPECT_EQ(info.at("fats"), "2");
    const std::string total = p.total_sectors >= 0x10000 || c.type == FAT32 ? info.at("big size") : info.at("small size");
    EXPECT_EQ(total, std::to_string(p.total_sectors) + " sectors");
    if (c.type == FAT32) {
        EXPECT_EQ(info.at("Big fatlen"), std::to_string(p.fat_size));
        EXPECT_EQ(info.at("disk type"), "FAT32   ");
    } else {
        EXPECT_EQ(info.at("sectors per fat"), std::to_string(p.fat_size));
        EXPECT_EQ(info.at("max available root directory slots"), "512");
    }
    EXPECT_EQ(info.at("disk label"), "GRID VOLUME");

    // Files copied in by mtools read back, through mtools and the engine.
    const std::string src = dir.file("src.bin"), back = dir.file("back.bin");
    write_pattern(src, 300000, 7);
    const std::string at = quote(disk_path) + "@@" + std::to_string(offset);
    ASSERT_EQ(run("mmd -i " + at + " ::/DIR").status, 0);
    ASSERT_EQ(run("mcopy -i " + at + " " + quote(src) + " ::/DIR/FILE.BIN").status, 0);
    ASSERT_EQ(run("mcopy -n -i " + at + " ::/DIR/FILE.BIN " + quote(back)).status, 0);
    EXPECT_EQ(read_all(back), read_all(src));
    Disk disk(disk_path);
    fat_volume* v = fat_fs_open(disk.get(), offset, size, "r");
    ASSERT_NE(v, nullptr);
    fat_file* f = fat_file_open(v, "DIR/FILE.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<char> got(300000);
    EXPECT_EQ(fat_file_read(f, 0, got.data(), uint32_t(got.size())), 300000);
    EXPECT_EQ(got, read_all(src));
    fat_file_close(f);
    fat_fs_free(v);
}

INSTANTIATE_TEST_SUITE_P(SizesAndTypes, FatFormatGrid,
                         ::testing::Values(FormatCase{0, 9000, 512, FAT16}, FormatCase{2048, 32768, 512, FAT16},
                                           FormatCase{0, 65536, 512, FAT16}, FormatCase{0, 66581, 512, FAT32},
                                           FormatCase{2048, 131072, 512, FAT32},
                                           FormatCase{0, 614400, 512, FAT32}, FormatCase{0, 131072, 4096, FAT16},
                                           FormatCase{63, 1048576, 4096, FAT32}),
                         [](const auto& info) {
                             return "At" + std::to_string(info.param.offset_blocks) + "Size" +
                                    std::to_string(info.param.size_blocks) + "Sector" +
                                    std::to_string(info.param.bytes_per_sector);
                         });

TEST(FatFormat, RefusesWhatDoesNotFitAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("small.img");
    { std::ofstream(path).flush(); }
    ASSERT_EQ(truncate(path.c_str(), 4 * 1024 * 1024), 0);
    Disk disk(path);
    fat_format_parameters p{};
    EXPECT_EQ(fat_fs_create(disk.get(), 0, 3 * MiB, &p), nullptr);
    EXPECT_EQ(fat_fs_create(nullptr, 0, 64 * MiB, &p), nullptr);
    EXPECT_EQ(fat_last_error(), FAT_ERROR_INVALID);
    EXPECT_EQ(fat_fs_create(disk.get(), 0, 64 * MiB, nullptr), nullptr);
    disk.close();
    const auto bytes = read_all(path);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }));
}

}  // namespace
