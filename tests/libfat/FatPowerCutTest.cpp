// Power cuts during resizes: the disk keeps writes volatile until a sync
// and, at the cut, lands a random subset of them. Shrinks and grows of FAT16
// and FAT32 volumes (a grow whose FAT copies must grow shifts the data area)
// are cut at every write: fsck.fat must find no file whose chain ends early
// or that shares clusters, mtools must read every byte back, and the boot
// sector must hold the old or the new geometry; a grow cut while its data
// area shifts is finished from its record first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "FatFixture.h"
#include "FatJudges.h"
#include "libfat/fat_resize.h"
#include "libfat/fat_volume.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "shared/mover/PowerCutDevice.h"

using namespace fattest;

namespace {

struct Fixture {
    std::vector<uint8_t> image;
    std::map<std::string, std::vector<char>> files;  // mtools path -> bytes
    uint64_t new_size = 0;
};

// A volume whose files lie high: low small files (every other one deleted),
// a filler, then root entries that extend the root's chain (FAT32), folders,
// a folder of many entries spanning several clusters, long names, and a file
// fragmented through the low holes; the filler is deleted last.
void build(const TempDir& dir, bool fat32, Fixture* fx, uint64_t image_mib = 0) {
    const std::string image = dir.file("v.img");
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    const uint64_t mib = fat32 ? 44 : 8;
    // The volume fills `mib`; the image may hold room behind it to grow into.
    ASSERT_EQ(run("truncate -s " + std::to_string(std::max(mib, image_mib)) + "M " + quote(image)).status, 0);
    ASSERT_EQ(run(std::string("mkfs.fat -F ") + (fat32 ? "32" : "16") + " -s 1 -n CUT " + quote(image) + " " +
                  std::to_string(mib * 1024))
                  .status,
              0);
    const std::string at = "-i " + quote(image) + " ";
    auto put = [&](const std::string& name, uint64_t size, uint32_t seed, const std::string& to) {
        const std::string local = src + "/" + std::to_string(seed);
        write_pattern(local, size, seed);
        ASSERT_EQ(run("mcopy " + at + quote(local) + " " + quote(to)).status, 0);
        fx->files[to] = read_all(local);
        (void)name;
    };
    ASSERT_EQ(run("mmd " + at + "::/LOW ::/D1 ::/D1/SUB ::/D1/SUB/DEEP ::/MANY").status, 0);
    for (int i = 0; i < 8; ++i) put("", 1500 + 300 * uint64_t(i), uint32_t(100 + i), "::/LOW/L" + std::to_string(i) + ".BIN");
    // Behind a grow's room the files lie lower: the shift has fewer steps.
    const std::string filler = src + "/filler";
    const uint64_t filler_mib = image_mib ? (fat32 ? 8 : 3) : (fat32 ? 34 : 5);
    ASSERT_EQ(run("head -c " + std::to_string(filler_mib << 20) + " /dev/zero > " + quote(filler)).status, 0);
    ASSERT_EQ(run("mcopy " + at + quote(filler) + " ::/FILL.BIN").status, 0);
    // On FAT32 the root's chain grows past the filler: its tail moves.
    for (int i = 0; i < 10; ++i) put("", 900 + 50 * uint64_t(i), uint32_t(300 + i), "::/root file number " + std::to_string(i) + ".txt");
    put("", 40000, 1, "::/D1/A.BIN");
    put("", 7000, 2, "::/D1/SUB/B.BIN");
    put("", 3000, 3, "::/D1/SUB/DEEP/C.BIN");
    put("", 12345, 4, "::/A file with a long name.txt");
    for (int i = 0; i < 24; ++i) put("", 600 + 37 * uint64_t(i), uint32_t(200 + i), "::/MANY/entry number " + std::to_string(i) + ".dat");
    std::string del = "mdel " + at;
    for (int i = 1; i < 8; i += 2) {
        del += " ::/LOW/L" + std::to_string(i) + ".BIN";
        fx->files.erase("::/LOW/L" + std::to_string(i) + ".BIN");
    }
    ASSERT_EQ(run(del).status, 0);
    put("", 30000, 5, "::/D1/SUB/FRAG.BIN");
    ASSERT_EQ(run("mdel " + at + "::/FILL.BIN").status, 0);
    fx->image.resize(std::filesystem::file_size(image));
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(fx->image.data()), std::streamsize(fx->image.size()));
}

// Writes the image sparsely (it is mostly zeros).
void save(const std::vector<uint8_t>& bytes, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
    static const uint8_t zero[4096] = {};
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, bytes.size() - at);
        if (std::memcmp(bytes.data() + at, zero, n) != 0) {
            ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, off_t(at)), ssize_t(n));
        }
    }
    ::close(fd);
}

struct Outcome {
    bool ok = false;
    int error = 0;
    int phase = -1;        // the last phase the progress reported
    uint64_t writes = 0;   // writes that reached the (volatile) disk
    uint64_t syncs = 0;
    uint64_t since_sync = 0;     // of them, those after the last sync
    uint64_t phase0_writes = 0;  // writes before the first later phase began
};

struct Watch {
    movertest::PowerCutBackend* backend;
    Outcome* out;
    static void record(int phase, uint32_t, void* data) {
        auto* w = static_cast<Watch*>(data);
        if (phase != 0 && w->out->phase <= 0) w->out->phase0_writes = w->backend->writes;
        w->out->phase = phase;
    }
};

// Resizes the image's volume on a power-cut disk that fails at write `cut`.
Outcome resize_cut(std::vector<uint8_t>* image, uint64_t new_size, uint64_t cut, uint64_t seed) {
    movertest::PowerCutBackend backend(*image, seed, false);
    backend.cutAtWrite = cut;
    Outcome out;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    hv_fd* fd = hv_fd_create_with_backend(null_fd, &backend);
    cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    fat_volume* v = fat_fs_open(c, 0, image->size(), "w");
    if (v) {
        Watch w{&backend, &out};
        fat_volume* r = fat_fs_resize(v, new_size, Watch::record, &w);
        out.error = r ? 0 : fat_last_error();
        if (r) fat_fs_close(r);
        out.ok = r && cache_flush(c) == 0;
    }
    cache_close(c);
    hv_fd_release(fd);
    ::close(null_fd);
    out.writes = backend.writes;
    out.syncs = backend.syncs;
    for (const auto& e : backend.events) out.since_sync = e.kind == 's' ? 0 : out.since_sync + 1;
    *image = backend.durable;
    return out;
}

// fsck.fat lines that tell of a file whose chain ends before its size.
bool names_a_short_chain(const std::string& fsck) {
    for (const char* s : {"free cluster", "Truncating", "chain length is", "beyond end", "Cross-linked", "bad cluster"})
        if (fsck.find(s) != std::string::npos) return true;
    return false;
}

// "" when every file of the fixture reads back whole through mtools.
// The whole tree is copied out at once (mcopy -s) and every file compared.
std::string lost_bytes(const TempDir& dir, const std::string& image, const Fixture& fx) {
    const std::string out = dir.file("tree");
    std::filesystem::remove_all(out);
    if (!copy_tree_out(image, out)) return "mcopy -s failed";
    std::string problems;
    for (const auto& [path, bytes] : fx.files) {
        const std::string local = out + "/" + path.substr(3);  // "::/" off
        if (!std::filesystem::exists(local) || read_all(local) != bytes) problems += path + " ";
    }
    return problems;
}

uint64_t total_sectors_of_image(const std::vector<uint8_t>& image) {
    const uint32_t small = image[19] | uint32_t(image[20]) << 8;
    return small ? small : (image[32] | uint32_t(image[33]) << 8 | uint32_t(image[34]) << 16 | uint32_t(image[35]) << 24);
}

bool dirty_flag(const std::vector<uint8_t>& image, bool fat32) { return image[fat32 ? 0x41 : 0x25] & 1; }

// Finishes a resize the cut left with its record on the disk; whether one was.
bool finish_if_pending(const std::string& image) {
    Disk disk(image);
    if (!fat_fs_resize_pending(disk.get(), 0, file_size(image))) return false;
    EXPECT_EQ(fat_fs_finish_resize(disk.get(), 0, file_size(image), nullptr, nullptr), 0) << fat_last_message();
    EXPECT_EQ(disk.close(), 0);
    return true;
}

struct CutCase {
    bool fat32;
    bool grow;
};

class FatPowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FatPowerCut, CutAtEveryWriteKeepsEveryFile) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fsck.fat");
    mtools_accept_any_geometry();
    const bool fat32 = GetParam().fat32, grow = GetParam().grow;
    TempDir dir;
    Fixture fx;
    build(dir, fat32, &fx, grow ? (fat32 ? 96 : 20) : 0);
    if (HasFatalFailure()) return;
    const uint64_t old_total = total_sectors_of_image(fx.image);
    if (grow) {
        // Twice the clusters: the FAT copies must grow.
        fx.new_size = fx.image.size();
    } else {
        // Shrink to the smallest size: every file above the low ones moves.
        std::vector<uint8_t> copy = fx.image;
        movertest::PowerCutBackend backend(copy, 1, false);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        hv_fd* fd = hv_fd_create_with_backend(null_fd, &backend);
        cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
        fat_volume* v = fat_fs_open(c, 0, copy.size(), "r");
        ASSERT_NE(v, nullptr);
        fx.new_size = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
        fat_fs_free(v);
        cache_close(c);
        hv_fd_release(fd);
        ::close(null_fd);
        ASSERT_GT(fx.new_size, 0u);
    }

    // The whole resize, uncut: the reference count of writes.
    std::vector<uint8_t> whole = fx.image;
    const Outcome full = resize_cut(&whole, fx.new_size, UINT64_MAX, 1);
    ASSERT_TRUE(full.ok) << "error " << full.error;
    const std::string done = dir.file("done.img");
    save(whole, done);
    EXPECT_EQ(fsck_problems(done), "");
    EXPECT_EQ(lost_bytes(dir, done, fx), "");
    EXPECT_EQ(total_sectors_of_image(whole), fx.new_size / 512);
    EXPECT_FALSE(dirty_flag(whole, fat32));
    // A grow shifts the data area; a shrink moves clusters but no structure.
    EXPECT_EQ(full.phase == FAT_RESIZE_MOVING_DATA || full.phase == FAT_RESIZE_MOVING_FATS, grow) << full.phase;
    ASSERT_GT(full.writes, 5u);

    // The cache writes back in the background, merging a block's rewrites
    // or not: runs differ in their count of writes, so a run may end before
    // its cut, and several cuts may meet the same point of the resize.
    uint64_t cuts = 0, finished = 0, stale_backups = 0;
    std::set<uint64_t> stale_windows;  // the syncs before each cut that left the backup behind
    bool resized_after_check = false;
    for (uint64_t cut = 0; cut < full.writes + 4 && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut at write " + std::to_string(cut));
        std::vector<uint8_t> after = fx.image;
        const Outcome o = resize_cut(&after, fx.new_size, cut, 1000 + cut);
        if (o.ok) continue;  // the run wrote less than the cut
        SCOPED_TRACE("after " + std::to_string(o.syncs) + " syncs and " + std::to_string(o.since_sync) +
                     " writes more, phase " + std::to_string(o.phase));
        ++cuts;
        EXPECT_NE(o.error, FAT_ERROR_INCONSISTENT);
        const std::string img = dir.file("cut.img");
        save(after, img);
        if (finish_if_pending(img)) ++finished;
        const std::string fsck = run("fsck.fat -n " + quote(img)).out;
        EXPECT_FALSE(names_a_short_chain(fsck)) << fsck;
        EXPECT_EQ(lost_bytes(dir, img, fx), "");
        std::vector<uint8_t> now(after.size());
        std::ifstream(img, std::ios::binary).read(reinterpret_cast<char*>(now.data()), std::streamsize(now.size()));
        const uint64_t total = total_sectors_of_image(now);
        EXPECT_TRUE(total == old_total || total == fx.new_size / 512) << total;
        // A check only reclaims what the cut left unnamed: clean after it,
        // every file whole, and (once, in the old size) the resize runs again.
        run("fsck.fat -a " + quote(img));
        const std::string checked = fsck_problems(img);
        std::string left = checked;
        // A cut between the boot sector and its backup (FAT32) leaves the
        // backup one geometry behind, which a check reports and the next
        // write of the boot sector mends.
        bool only_backup = fat32 && left.find("differences between boot sector and its backup") != std::string::npos &&
                           !names_a_short_chain(left);
        for (const char* other : {"wrong", "Bad", "Invalid", "Fixing", "Dirty"})
            only_backup = only_backup && left.find(other) == std::string::npos;
        if (only_backup) {
            // Only in the one flush after the boot sector's, within a write
            // of it.
            ++stale_backups;
            stale_windows.insert(o.syncs);
            EXPECT_LE(o.since_sync, 1u) << left;
            EXPECT_EQ(total, fx.new_size / 512) << left;
            left.clear();
        }
        EXPECT_EQ(left, "");
        EXPECT_EQ(lost_bytes(dir, img, fx), "");
        if (!resized_after_check && total == old_total && cut >= full.writes / 2) {
            resized_after_check = true;
            std::vector<uint8_t> again(after.size());
            std::ifstream(img, std::ios::binary).read(reinterpret_cast<char*>(again.data()), std::streamsize(again.size()));
            EXPECT_TRUE(resize_cut(&again, fx.new_size, UINT64_MAX, 3).ok);
            save(again, img);
            EXPECT_EQ(fsck_problems(img), "");
            EXPECT_EQ(lost_bytes(dir, img, fx), "");
        }
        // QV_KEEP_CUT names a folder for the state a failing cut left and
        // what the judges said of it.
        if (HasFailure() && getenv("QV_KEEP_CUT")) {
            const std::string kept = std::string(getenv("QV_KEEP_CUT")) + "/" + (fat32 ? "fat32" : "fat16") +
                                     (grow ? "_grow" : "_shrink") + "_cut" + std::to_string(cut);
            save(after, kept + ".img");
            std::ofstream(kept + ".txt") << "cut after " << o.syncs << " syncs and " << o.since_sync
                                         << " writes more\nfsck.fat -n:\n" << fsck << "\nafter fsck.fat -a:\n" << checked;
        }
    }
    std::printf("%s %s: %llu cuts of %llu writes (%llu syncs), %llu finished from the record\n",
                fat32 ? "FAT32" : "FAT16", grow ? "grow" : "shrink", static_cast<unsigned long long>(cuts),
                static_cast<unsigned long long>(full.writes), static_cast<unsigned long long>(full.syncs),
                static_cast<unsigned long long>(finished));
    // (Runs merge their writes differently, so their counts vary a little.)
    EXPECT_GT(cuts, full.writes / 2);
    EXPECT_LE(stale_windows.size(), 1u) << stale_backups << " cuts left the backup behind";
    if (grow) {
        EXPECT_GT(finished, 0u);
    }
}

// A disk that fails from its first write: whatever the resize was about to
// do, nothing changed, and the failure keeps its ordinary code.
TEST(FatPowerCutAtStart, FailureBeforeAnyWriteIsNotDamage) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdel");
    TempDir dir;
    const std::string image = dir.file("v.img");
    // A 6 MiB volume in an 8 MiB image, a file lying high.
    ASSERT_EQ(run("truncate -s 8M " + quote(image) + " && mkfs.fat -F 16 -s 1 " + quote(image) + " 6144").status, 0);
    ASSERT_EQ(run("head -c 3000000 /dev/zero > " + quote(dir.file("z")) + " && head -c 9000 /dev/urandom > " +
                  quote(dir.file("r")) + " && mcopy -i " + quote(image) + " " + quote(dir.file("z")) + " ::/Z && mcopy -i " +
                  quote(image) + " " + quote(dir.file("r")) + " ::/R && mdel -i " + quote(image) + " ::/Z")
                  .status,
              0);
    std::vector<uint8_t> pristine(std::filesystem::file_size(image));
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(pristine.data()), std::streamsize(pristine.size()));
    const struct {
        const char* name;
        uint64_t new_size;
    } cases[] = {{"shrink that relocates", 2600ull << 10}, {"shrink within the free end", 5900ull << 10},
                 {"grow", 7ull << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> after = pristine;
        const Outcome o = resize_cut(&after, c.new_size, 0, 7);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, FAT_ERROR_IO);
        EXPECT_TRUE(after == pristine);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatPowerCut,
                         ::testing::Values(CutCase{false, false}, CutCase{true, false}, CutCase{false, true},
                                           CutCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.fat32 ? "fat32" : "fat16") +
                                    (info.param.grow ? "_grow" : "_shrink");
                         });

}  // namespace
