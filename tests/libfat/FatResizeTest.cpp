// Growing and shrinking volumes made and filled by mtools: the judges
// (fsck.fat, mcopy -s with diff -r, minfo) check every result, and failures
// must leave the image either untouched, or intact in its old size, or be
// reported as damage.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "FatJudges.h"
#include "libfat/fat_file.h"
#include "libfat/fat_format.h"
#include "libfat/fat_resize.h"
#include "libfat/fat_volume.h"

using namespace fattest;

namespace {

std::string names(const std::string& dir, const std::vector<std::string>& files) {
    std::string s;
    for (const auto& f : files) s += " " + quote(dir + "/" + f);
    return s;
}

// A volume filled by mtools and fragmented: many files in nested folders,
// a late folder (high clusters) with small files and long names, every
// other file deleted, then larger files copied into the holes.
struct FragmentedSpec {
    bool fat32;
    uint64_t image_mib;
    const char* mkfs;
    int files;
    uint64_t file_size;
    uint64_t big_sizes[2];
};

const FragmentedSpec kFat16{false, 48, "-F 16 -s 4", 90, 150000, {2500000, 1500000}};
const FragmentedSpec kFat32{true, 300, "-F 32 -s 1", 120, 400000, {12000000, 8000000}};

void build_fragmented(const TempDir& dir, const std::string& image, const FragmentedSpec& s) {
    ASSERT_EQ(run("truncate -s " + std::to_string(s.image_mib) + "M " + quote(image)).status, 0);
    ASSERT_EQ(run(std::string("mkfs.fat ") + s.mkfs + " -n FRAG " + quote(image)).status, 0);
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    const std::string at = "-i " + quote(image) + " ";
    const char* folders[3] = {"::/", "::/D1/", s.fat32 ? "::/D2/A/B/" : "::/D1/SUB/"};
    ASSERT_EQ(run("mmd " + at + (s.fat32 ? "::/D1 ::/D2 ::/D2/A ::/D2/A/B" : "::/D1 ::/D1/SUB")).status, 0);
    std::vector<std::string> per[3], doomed;
    for (int i = 1; i <= s.files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.BIN", i);
        write_pattern(src + "/" + name, s.file_size + uint64_t(i) * 517, uint32_t(i));
        per[i % 3].push_back(name);
        if (i % 2) doomed.push_back(std::string(folders[i % 3]) + name);
    }
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(run("mcopy " + at + names(src, per[k]) + " " + folders[k]).status, 0);
    ASSERT_EQ(run("mmd " + at + "::/LATE ::/LATE/X").status, 0);
    std::vector<std::string> late;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "late file " + std::to_string(i) + ".txt";
        write_pattern(src + "/" + name, 3000 + uint64_t(i) * 1111, uint32_t(5000 + i));
        late.push_back(name);
    }
    ASSERT_EQ(run("mcopy " + at + names(src, late) + " ::/LATE/X/").status, 0);
    std::string del = "mdel " + at;
    for (const auto& d : doomed) del += " " + d;
    ASSERT_EQ(run(del).status, 0);
    write_pattern(src + "/BIG1.BIN", s.big_sizes[0], 1001);
    write_pattern(src + "/BIG2.BIN", s.big_sizes[1], 1002);
    ASSERT_EQ(run("mcopy " + at + quote(src + "/BIG1.BIN") + " " + folders[2]).status, 0);
    ASSERT_EQ(run("mcopy " + at + quote(src + "/BIG2.BIN") + " ::/D1/").status, 0);
}

struct Progress {
    std::vector<std::pair<int, uint32_t>> calls;
    static void record(int phase, uint32_t value, void* data) {
        static_cast<Progress*>(data)->calls.emplace_back(phase, value);
    }
    // Each phase opens with 0 and never goes back; values stay within 10000.
    bool well_formed() const {
        for (size_t i = 0; i < calls.size(); ++i) {
            const bool opens = i == 0 || calls[i - 1].first != calls[i].first;
            if (calls[i].second > 10000) return false;
            if (opens && calls[i].second != 0) return false;
            if (!opens && calls[i].second < calls[i - 1].second) return false;
        }
        return true;
    }
    bool saw(int phase) const {
        for (const auto& c : calls)
            if (c.first == phase && c.second > 0) return true;
        return false;
    }
};

// Resizes the image's volume to `bytes`; answers the engine's error code
// (0 on success).
int resize_image(const std::string& image, uint64_t bytes, Progress* progress = nullptr) {
    Disk disk(image);
    fat_volume* v = fat_fs_open(disk.get(), 0, std::max<uint64_t>(file_size(image), bytes), "w");
    if (!v) return -1;
    fat_volume* r = fat_fs_resize(v, bytes, progress ? Progress::record : nullptr, progress);
    if (!r) return fat_last_error();
    fat_fs_close(r);
    return disk.flush() == 0 ? 0 : -1;
}

uint64_t minimum_of(const std::string& image) {
    Disk disk(image);
    fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "r");
    if (!v) return 0;
    const uint64_t m = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    fat_fs_free(v);
    return m;
}

uint64_t total_sectors_of(const std::string& image) {
    const auto info = minfo_fields(run("minfo -i " + quote(image) + " ::").out);
    const std::string big = info.count("big size") ? info.at("big size") : "0";
    const std::string small = info.count("small size") ? info.at("small size") : "0";
    return std::stoull(small) ? std::stoull(small) : std::stoull(big);
}

class FatResizeFragmented : public ::testing::TestWithParam<bool> {};

TEST_P(FatResizeFragmented, ShrinkToMinimumAndGrowBackKeepTreeAndBytes) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "mdel", "mmd", "minfo", "diff");
    mtools_accept_any_geometry();
    const FragmentedSpec& spec = GetParam() ? kFat32 : kFat16;
    TempDir dir;
    const std::string image = dir.file("frag.img");
    build_fragmented(dir, image, spec);
    ASSERT_EQ(fsck_problems(image), "");
    ASSERT_TRUE(copy_tree_out(image, dir.file("before")));
    const uint64_t original = spec.image_mib << 20;

    const uint64_t minimum = minimum_of(image);
    ASSERT_GT(minimum, 0u);
    ASSERT_LT(minimum, original / 2);
    Progress shrink;
    ASSERT_EQ(resize_image(image, minimum, &shrink), 0);
    EXPECT_EQ(fsck_problems(image), "");
    EXPECT_EQ(total_sectors_of(image), minimum / 512);
    ASSERT_TRUE(copy_tree_out(image, dir.file("small")));
    EXPECT_EQ(tree_differences(dir.file("before"), dir.file("small")), "");
    EXPECT_TRUE(shrink.saw(FAT_RESIZE_RELOCATING)) << "the fixture must need relocation";
    // The FAT copies keep their size: the data area stays where it is.
    EXPECT_FALSE(shrink.saw(FAT_RESIZE_MOVING_DATA));
    EXPECT_FALSE(shrink.saw(FAT_RESIZE_MOVING_FATS));
    EXPECT_TRUE(shrink.well_formed());
    // A shrunk volume is full to its minimum: its minimum is its size.
    EXPECT_EQ(minimum_of(image), minimum);

    Progress grow;
    ASSERT_EQ(resize_image(image, original, &grow), 0);
    EXPECT_EQ(fsck_problems(image), "");
    EXPECT_EQ(total_sectors_of(image), original / 512);
    ASSERT_TRUE(copy_tree_out(image, dir.file("grown")));
    EXPECT_EQ(tree_differences(dir.file("before"), dir.file("grown")), "");
    EXPECT_TRUE(grow.saw(FAT_RESIZE_CLEARING));
    EXPECT_TRUE(grow.well_formed());
    EXPECT_FALSE(grow.saw(FAT_RESIZE_RELOCATING));
    // Back at its old size the copies index it all: nothing moved.
    EXPECT_FALSE(grow.saw(FAT_RESIZE_MOVING_DATA));

    // Twice the old size needs larger FAT copies: the data area shifts.
    ASSERT_EQ(run("truncate -s " + std::to_string(2 * original) + " " + quote(image)).status, 0);
    Progress shift;
    ASSERT_EQ(resize_image(image, 2 * original, &shift), 0);
    EXPECT_EQ(fsck_problems(image), "");
    EXPECT_EQ(total_sectors_of(image), 2 * original / 512);
    ASSERT_TRUE(copy_tree_out(image, dir.file("doubled")));
    EXPECT_EQ(tree_differences(dir.file("before"), dir.file("doubled")), "");
    EXPECT_TRUE(shift.saw(FAT_RESIZE_MOVING_DATA));
    EXPECT_TRUE(shift.well_formed());
    Disk disk(image);
    EXPECT_FALSE(fat_fs_resize_pending(disk.get(), 0, file_size(image)));
}

INSTANTIATE_TEST_SUITE_P(Types, FatResizeFragmented, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FAT32" : "FAT16"; });

TEST(FatResize, LimitsFollowTheUsedClustersAndTheType) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy");
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_EQ(run("truncate -s 40M " + quote(image) + " && mkfs.fat -F 16 -s 2 " + quote(image)).status, 0);
    Disk disk(image);
    fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "r");
    ASSERT_NE(v, nullptr);
    const fat_bpb* b = fat_fs_get_bpb(v);
    // Nearly empty: the floor of 4101 clusters, behind FAT copies that keep
    // their size.
    EXPECT_EQ(fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr),
              512ull * (b->reserved_sectors + b->root_dir_sectors + 2ull * b->fat_size + 4101ull * 2));
    const uint64_t max_fat = ((65508 + 2) * 2 + 511) / 512;
    EXPECT_EQ(fat_fs_compute_maximum_size(v),
              512ull * (b->reserved_sectors + b->root_dir_sectors + 2 * max_fat + 65508ull * 2));
    fat_fs_free(v);
}

// Bytes of the image outside the boot sector, its backup and FSInfo.
std::vector<char> without_boot_sectors(const std::string& image) {
    auto bytes = read_all(image);
    for (const size_t sector : {0, 1, 6})
        if (bytes.size() >= (sector + 1) * 512) std::fill_n(bytes.begin() + long(sector * 512), 512, 0);
    return bytes;
}

TEST(FatResize, SameClusterCountOnlyChangesTheTotal) {
    REQUIRE_TOOLS("minfo", "fsck.fat");
    mtools_accept_any_geometry();
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_EQ(run("truncate -s 17M " + quote(image)).status, 0);
    {
        // Our own volumes have tables of the smallest size, as the resize
        // computes them.
        Disk disk(image);
        fat_format_parameters p{};
        std::memcpy(p.label, "SAME       ", 11);
        fat_volume* v = fat_fs_create(disk.get(), 0, 16ull << 20, &p);
        ASSERT_NE(v, nullptr);
        fat_fs_close(v);
    }
    const uint64_t total = total_sectors_of(image);
    const auto before = read_all(image);
    // Unchanged size: nothing at all is written.
    ASSERT_EQ(resize_image(image, total * 512), 0);
    EXPECT_TRUE(read_all(image) == before);
    // Less than one cluster more or fewer: only the total changes.
    Disk probe(image);
    fat_volume* v = fat_fs_open(probe.get(), 0, file_size(image), "r");
    ASSERT_NE(v, nullptr);
    const fat_bpb* b = fat_fs_get_bpb(v);
    const uint64_t spare = (b->total_sectors - b->first_data_sector) % b->sectors_per_cluster;
    const uint32_t clusters = b->cluster_count;
    fat_fs_free(v);
    probe.close();
    const uint64_t target = spare ? total - 1 : total + 1;
    const auto rest = without_boot_sectors(image);
    ASSERT_EQ(resize_image(image, target * 512), 0);
    EXPECT_EQ(total_sectors_of(image), target);
    EXPECT_TRUE(without_boot_sectors(image) == rest);
    EXPECT_EQ(fsck_problems(image), "");
    const auto info = run("fsck.fat -n " + quote(image)).out;
    EXPECT_NE(info.find("/" + std::to_string(clusters) + " clusters"), std::string::npos) << info;
}

struct Refusal {
    const char* name;
    const char* make;  // shell line making v.img
    uint64_t new_size_kib;
    int code;
    const char* message;
    bool stale_fsinfo;
};

TEST(FatResize, RefusalsLeaveTheImageUnchanged) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy");
    const Refusal cases[] = {
        {"fat12", "truncate -s 4M v.img && mkfs.fat -F 12 v.img", 2048, FAT_ERROR_INVALID, "FAT12", false},
        {"too small", "truncate -s 16M v.img && mkfs.fat -F 16 -s 2 v.img && head -c 10000000 /dev/zero > z && mcopy -i v.img z ::/Z",
         9000, FAT_ERROR_TOO_SMALL, "resize too small", false},
        {"below the type", "truncate -s 16M v.img && mkfs.fat -F 16 -s 2 v.img", 4000, FAT_ERROR_TOO_SMALL,
         "resize too small", false},
        {"beyond the type", "truncate -s 16M v.img && mkfs.fat -F 16 -s 2 v.img", 200000, FAT_ERROR_INVALID, "",
         false},
        {"beyond the device", "truncate -s 16M v.img && mkfs.fat -F 16 -s 2 v.img", 30000, FAT_ERROR_INVALID,
         "the device is smaller than the new size", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_EQ(run("cd " + quote(dir.file("")) + " && " + c.make).status, 0);
        if (c.stale_fsinfo) {
            // FSInfo says 5 clusters fewer are free than the table shows.
            auto bytes = read_all(image);
            uint32_t free_count;
            std::memcpy(&free_count, bytes.data() + 512 + 488, 4);
            free_count -= 5;
            std::memcpy(bytes.data() + 512 + 488, &free_count, 4);
            std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        }
        const auto before = read_all(image);
        LogCapture log;
        EXPECT_EQ(resize_image(image, c.new_size_kib * 1024), c.code);
        EXPECT_NE(log.last().find(c.message), std::string::npos) << log.last();
        EXPECT_TRUE(read_all(image) == before);
    }
}

// FSInfo's free count is advisory: a stale one is recounted from the table,
// the correction logged, and the resize goes on (shrink and grow).
TEST(FatResize, StaleFreeCountIsRecountedAndLogged) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "fsck.fat");
    struct Case {
        const char* name;
        uint64_t new_size_kib;
        int32_t skew;  // added to the recorded free count
    } cases[] = {{"shrink, too few recorded", 36000, -5}, {"grow, too many recorded", 48000, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_EQ(run("cd " + quote(dir.file("")) + " && truncate -s 41000K v.img && mkfs.fat -F 32 -s 1 v.img && "
                      "truncate -s 48M v.img && head -c 300000 /dev/urandom > r && mcopy -i v.img r ::/R.BIN")
                      .status,
                  0);
        auto bytes = read_all(image);
        uint32_t free_count;
        std::memcpy(&free_count, bytes.data() + 512 + 488, 4);
        free_count = uint32_t(int64_t(free_count) + c.skew);
        std::memcpy(bytes.data() + 512 + 488, &free_count, 4);
        std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        const auto file = read_all(dir.file("r"));
        LogCapture log;
        ASSERT_EQ(resize_image(image, c.new_size_kib * 1024), 0);
        bool logged = false;
        for (const auto& line : log.lines) logged = logged || line.find("free cluster count corrected") != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_EQ(total_sectors_of(image), c.new_size_kib * 2);
        // -V also compares FSInfo's count with the table ("wrong").
        EXPECT_EQ(fsck_problems(image), "");
        ASSERT_EQ(run("mcopy -n -i " + quote(image) + " ::/R.BIN " + quote(dir.file("out"))).status, 0);
        EXPECT_TRUE(read_all(dir.file("out")) == file);
    }
}

// The walk is bounded by depth, not path length: a legal deep tree whose
// paths pass 129 characters shrinks and stays whole; a tree nested deeper
// than the bound is refused with its own code before anything is written.
TEST(FatResize, DeepTreesShrinkUpToTheDepthBound) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fsck.fat", "diff");
    mtools_accept_any_geometry();
    struct Case {
        const char* name;
        int levels;
        const char* folder;
        int code;
    } cases[] = {{"20 levels, 180-character paths", 20, "FOLDER08", 0},
                 {"deeper than the bound", int(FAT_MAX_DIRECTORY_DEPTH) + 2, "D", FAT_ERROR_TOO_DEEP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        const std::string at = "-i " + quote(image) + " ";
        ASSERT_EQ(run("truncate -s 16M " + quote(image) + " && mkfs.fat -F 16 -s 1 " + quote(image)).status, 0);
        // The folders lie beyond the filler, so every one of them moves.
        ASSERT_EQ(run("head -c 6000000 /dev/zero > " + quote(dir.file("z")) + " && mcopy " + at + quote(dir.file("z")) +
                      " ::/Z")
                      .status,
                  0);
        std::string mmd = "mmd " + at, path = "::";
        for (int i = 0; i < c.levels; ++i) {
            path += std::string("/") + c.folder;
            mmd += " " + path;
        }
        ASSERT_EQ(run(mmd).status, 0);
        write_pattern(dir.file("leaf"), 5000, 77);
        ASSERT_EQ(run("mcopy " + at + quote(dir.file("leaf")) + " " + quote(path + "/LEAF.BIN")).status, 0);
        ASSERT_EQ(run("mdel " + at + "::/Z").status, 0);
        ASSERT_TRUE(copy_tree_out(image, dir.file("before")));
        const auto before = read_all(image);
        LogCapture log;
        EXPECT_EQ(resize_image(image, 4ull << 20), c.code) << log.last();
        if (c.code != 0) {
            EXPECT_TRUE(read_all(image) == before);
            continue;
        }
        EXPECT_EQ(fsck_problems(image), "");
        ASSERT_TRUE(copy_tree_out(image, dir.file("after")));
        EXPECT_EQ(tree_differences(dir.file("before"), dir.file("after")), "");
    }
}

// Writes a FAT16 entry into every FAT copy of the image.
void patch_fat16(const std::string& image, uint32_t cluster, uint16_t value) {
    auto bytes = read_all(image);
    const uint32_t reserved = uint8_t(bytes[14]) | uint8_t(bytes[15]) << 8;
    const uint32_t fat_size = uint8_t(bytes[22]) | uint8_t(bytes[23]) << 8;
    for (uint32_t copy = 0; copy < uint8_t(bytes[16]); ++copy) {
        const size_t at = (size_t(reserved) + size_t(copy) * fat_size) * 512 + size_t(cluster) * 2;
        bytes[at] = char(value & 0xFF);
        bytes[at + 1] = char(value >> 8);
    }
    std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(FatResize, DamagedTreesFailBeforeAnythingIsWritten) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel");
    TempDir dir;
    const std::string pristine = dir.file("pristine.img");
    // X.BIN (three clusters) and Y.BIN lie far beyond the smallest size; the
    // 16 MiB volume has 4 MiB behind it to grow into.
    write_pattern(dir.file("FILL.BIN"), 6000000, 1);
    write_pattern(dir.file("X.BIN"), 3000, 2);
    write_pattern(dir.file("Y.BIN"), 5000, 3);
    ASSERT_EQ(run("truncate -s 20M " + quote(pristine) + " && mkfs.fat -F 16 -s 2 " + quote(pristine) +
                  " 16384 && mcopy -i " + quote(pristine) + " " + quote(dir.file("FILL.BIN")) + " " +
                  quote(dir.file("X.BIN")) + " " + quote(dir.file("Y.BIN")) + " ::/ && mdel -i " + quote(pristine) +
                  " ::/FILL.BIN")
                  .status,
              0);
    uint32_t first = 0, last = 0, other = 0;
    {
        Disk disk(pristine);
        fat_volume* v = fat_fs_open(disk.get(), 0, file_size(pristine), "r");
        ASSERT_NE(v, nullptr);
        fat_file* f = fat_file_open(v, "X.BIN", "r");
        ASSERT_NE(f, nullptr);
        first = f->entry.first_cluster;
        last = fat_fs_cluster_count(v) + 1;
        fat_file_close(f);
        f = fat_file_open(v, "Y.BIN", "r");
        ASSERT_NE(f, nullptr);
        other = f->entry.first_cluster;
        fat_file_close(f);
        fat_fs_free(v);
    }
    ASSERT_GT(first, 4101u + 2);
    const uint64_t minimum = minimum_of(pristine);
    struct Case {
        const char* name;
        uint32_t cluster;
        uint16_t value;
        const char* message;
        bool grow;  // a grow finds it too
    } cases[] = {
        {"lost cluster beyond the end", last, 0xFFFF, "volume inconsistencies detected whilst relocating data", false},
        {"loop", first + 2, uint16_t(first), "is linked twice", true},
        {"short chain", first, 0xFFFF, "size mismatch detected whilst compacting", true},
        {"free cluster inside a chain", first + 1, 0, "Found FAT entry OOR", true},
        {"cross-link", first + 2, uint16_t(other), "is linked twice", true},
    };
    for (const auto& c : cases) {
        for (const uint64_t size : {minimum, uint64_t(20) << 20}) {
            if (size != minimum && !c.grow) continue;
            SCOPED_TRACE(std::string(c.name) + (size == minimum ? ", shrink" : ", grow"));
            const std::string image = dir.file("damaged.img");
            std::filesystem::remove(image);
            std::filesystem::copy_file(pristine, image);
            patch_fat16(image, c.cluster, c.value);
            const auto before = read_all(image);
            LogCapture log;
            EXPECT_EQ(resize_image(image, size), FAT_ERROR_INCONSISTENT);
            EXPECT_NE(log.last().find(c.message), std::string::npos) << log.last();
            EXPECT_TRUE(read_all(image) == before);
        }
    }
}

// A block cache that hands everything to another one and fails one chosen
// move, recording the block size of every move.
struct FailingCache : cache {
    cache* inner = nullptr;
    int fail_at = 0;
    int moves = 0;
    std::vector<uint32_t> block_sizes;

    explicit FailingCache(cache* c) : inner(c) { fns = &kFns; }
    static FailingCache* of(cache* c) { return static_cast<FailingCache*>(c); }

    static int close(cache*) { return 0; }
    static int flush(cache* c) { return cache_flush(of(c)->inner); }
    static void invalidate(cache* c) { cache_invalidate(of(c)->inner); }
    static int read(cache* c, uint64_t o, void* b, uint32_t n) { return cache_read(of(c)->inner, o, b, n); }
    static int write(cache* c, uint64_t o, const void* b, uint32_t n) { return cache_write(of(c)->inner, o, b, n); }
    static int flush_range(cache* c, uint64_t o, uint32_t n) { return cache_flush_range(of(c)->inner, o, n); }
    static int invalidate_range(cache* c, uint64_t o, uint32_t n) {
        return cache_invalidate_range(of(c)->inner, o, n);
    }
    static uint32_t sector_size(cache* c) { return cache_sector_size(of(c)->inner); }
    static int move(cache* c, uint32_t bs, uint64_t s, uint64_t d, uint64_t n, int flags, block_move_extent_fn e,
                    void* ed, block_move_progress_fn p, void* pd) {
        FailingCache* f = of(c);
        f->block_sizes.push_back(bs);
        if (++f->moves == f->fail_at) {
            errno = EIO;
            return -1;
        }
        return cache_move(f->inner, bs, s, d, n, flags, e, ed, p, pd);
    }
    static int sync(cache* c) { return cache_sync(of(c)->inner); }
    static uint64_t window_end(cache* c) { return cache_window_end(of(c)->inner); }
    static uint64_t window_start(cache* c) { return cache_window_start(of(c)->inner); }
    static constexpr cache_fns kFns = {close, flush, invalidate, read, write, flush_range, invalidate_range,
                                       sector_size, move, sync, window_end, window_start};
};

// Resizes through a FailingCache; answers the error code (0 on success)
// and the block sizes of the moves tried.
int resize_failing(const std::string& image, uint64_t bytes, int fail_at, std::vector<uint32_t>* sizes) {
    Disk disk(image);
    FailingCache failing(disk.get());
    failing.fail_at = fail_at;
    fat_volume* v = fat_fs_open(&failing, 0, file_size(image), "w");
    if (!v) return -1;
    fat_volume* r = fat_fs_resize(v, bytes, nullptr, nullptr);
    int code = 0;
    if (r)
        fat_fs_close(r);
    else
        code = fat_last_error();
    if (sizes) *sizes = failing.block_sizes;
    disk.flush();
    return code;
}

// A move that fails: while clusters are relocated for a shrink, the volume
// stays intact in its old size; while the data area shifts for a grow whose
// FAT copies must grow, the failure is damage, and finishing the resize from
// its record leaves the grown volume sound with every file.
TEST(FatResize, FailedMovesSayWhetherTheVolumeIsIntact) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "mdel", "mmd", "minfo", "diff");
    mtools_accept_any_geometry();
    TempDir dir;
    const std::string pristine = dir.file("pristine.img");
    build_fragmented(dir, pristine, kFat16);
    ASSERT_TRUE(copy_tree_out(pristine, dir.file("before")));
    const uint64_t minimum = minimum_of(pristine);
    const uint64_t total = total_sectors_of(pristine);
    const uint64_t grown = 2 * (kFat16.image_mib << 20);
    ASSERT_EQ(run("truncate -s " + std::to_string(grown) + " " + quote(pristine)).status, 0);

    // Runs that fail nothing count the moves: a shrink's relocations
    // (cluster-sized blocks) and a grow's shift (sectors).
    std::vector<uint32_t> shrink_sizes, grow_sizes;
    for (auto* sizes : {&shrink_sizes, &grow_sizes}) {
        const std::string probe = dir.file("probe.img");
        std::filesystem::remove(probe);
        std::filesystem::copy_file(pristine, probe);
        ASSERT_EQ(resize_failing(probe, sizes == &shrink_sizes ? minimum : grown, 0, sizes), 0);
        EXPECT_EQ(fsck_problems(probe), "");
    }
    ASSERT_GT(shrink_sizes.size(), 1u) << "the fixture must need relocation";
    EXPECT_EQ(std::count(shrink_sizes.begin(), shrink_sizes.end(), 512u), 0) << "a shrink moves no structure";
    ASSERT_GT(grow_sizes.size(), 1u) << "the grow must shift the data area";

    struct Case {
        const char* name;
        uint64_t size;
        int fail_at;
        int code;
    } cases[] = {
        {"first relocation", minimum, 1, FAT_ERROR_IO},
        {"last relocation", minimum, int(shrink_sizes.size()), FAT_ERROR_IO},
        {"first step of the shift", grown, 1, FAT_ERROR_DAMAGED},
        {"last step of the shift", grown, int(grow_sizes.size()), FAT_ERROR_DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file(std::string("case-") + std::to_string(c.fail_at) + ".img");
        std::filesystem::remove(image);
        std::filesystem::copy_file(pristine, image);
        EXPECT_EQ(resize_failing(image, c.size, c.fail_at, nullptr), c.code);
        // A damaged volume carries the dirty flag, so that it is checked.
        EXPECT_EQ(read_all(image)[37] & 1, c.code == FAT_ERROR_DAMAGED ? 1 : 0);
        const std::string out = dir.file(std::string("out-") + std::to_string(c.fail_at));
        if (c.code == FAT_ERROR_DAMAGED) {
            Disk disk(image);
            EXPECT_TRUE(fat_fs_resize_pending(disk.get(), 0, file_size(image)));
            EXPECT_EQ(fat_fs_finish_resize(disk.get(), 0, file_size(image), nullptr, nullptr), 0);
            EXPECT_FALSE(fat_fs_resize_pending(disk.get(), 0, file_size(image)));
            disk.close();
            EXPECT_EQ(fsck_problems(image), "");
            EXPECT_EQ(total_sectors_of(image), grown / 512);
            ASSERT_TRUE(copy_tree_out(image, out));
            EXPECT_EQ(tree_differences(dir.file("before"), out), "");
            continue;
        }
        // Intact in its old size, its data partly compacted below the new end.
        EXPECT_EQ(fsck_problems(image), "");
        EXPECT_EQ(total_sectors_of(image), total);
        ASSERT_TRUE(copy_tree_out(image, out));
        EXPECT_EQ(tree_differences(dir.file("before"), out), "");
        // And it can still be resized.
        EXPECT_EQ(resize_image(image, minimum), 0);
        EXPECT_EQ(fsck_problems(image), "");
    }
}

TEST(FatResize, ShrinkEndingOnASectorBoundaryKeepsTheFatCopiesAndRoot) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "diff");
    mtools_accept_any_geometry();
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_EQ(run("truncate -s 30M " + quote(image) + " && mkfs.fat -F 16 -s 1 " + quote(image)).status, 0);
    // Files in the root's first sectors, and data near the end.
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back("R" + std::to_string(i) + ".BIN");
        write_pattern(src + "/" + files.back(), 2000 + uint64_t(i) * 300, uint32_t(i));
    }
    ASSERT_EQ(run("mcopy -i " + quote(image) + names(src, files) + " ::/").status, 0);
    ASSERT_TRUE(copy_tree_out(image, dir.file("before")));

    // A size whose table ends exactly on a sector boundary.
    Disk disk(image);
    fat_volume* v = fat_fs_open(disk.get(), 0, file_size(image), "r");
    ASSERT_NE(v, nullptr);
    fat_format_parameters p{};
    fat_fs_get_format_parameters(v, &p);
    const uint64_t old_total = p.total_sectors;
    fat_fs_free(v);
    disk.close();
    uint64_t target = 0;
    for (uint64_t t = old_total - 1000; t > 20000 && !target; --t) {
        p.total_sectors = t;
        if (fat_fs_compute_clusters(&p) == 0 && (p.cluster_count + 2) % 256 == 0 &&
            uint64_t(p.cluster_count + 2) * 2 == uint64_t(p.fat_size) * 512)
            target = t;
    }
    ASSERT_NE(target, 0u);
    ASSERT_EQ(resize_image(image, target * 512), 0);
    EXPECT_EQ(fsck_problems(image), "");
    ASSERT_TRUE(copy_tree_out(image, dir.file("after")));
    EXPECT_EQ(tree_differences(dir.file("before"), dir.file("after")), "");
}

}  // namespace
