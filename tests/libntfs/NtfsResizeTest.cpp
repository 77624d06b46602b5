// NTFS resize: fragmented volumes (one with a large sparse stream, one whose
// $MFT must move) shrunk near their minimum and grown again, judged by
// ntfsresize, ntfscluster, ntfscat and our own check; a fault injected at
// each write and move of a resize; the boot sector, filler bits and $BadClus
// after the edge cases.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NtfsFixture.h"
#include "NtfsFixtures.h"
#include "NtfsHandEdits.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/resize.h"

using namespace ntfstest;

namespace {

const std::string kDrive = QVDRIVE_PATH;

// A block cache over the real one that fails one chosen write or move
// (both counted in one sequence) and passes everything else on.
struct FaultCache {
    cache base;
    cache* inner = nullptr;
    int64_t fail_at = -1;
    int64_t calls = 0;
};
FaultCache* fc(cache* c) { return reinterpret_cast<FaultCache*>(c); }
bool fail_now(cache* c) { return fc(c)->calls++ == fc(c)->fail_at; }
const cache_fns kFaultFns = {
    [](cache*) { return 0; },
    [](cache* c) { return cache_flush(fc(c)->inner); },
    [](cache* c) { cache_invalidate(fc(c)->inner); },
    [](cache* c, uint64_t o, void* b, uint32_t n) { return cache_read(fc(c)->inner, o, b, n); },
    [](cache* c, uint64_t o, const void* b, uint32_t n) {
        return fail_now(c) ? (errno = EIO, -1) : cache_write(fc(c)->inner, o, b, n);
    },
    [](cache* c, uint64_t o, uint32_t n) { return cache_flush_range(fc(c)->inner, o, n); },
    [](cache* c, uint64_t o, uint32_t n) { return cache_invalidate_range(fc(c)->inner, o, n); },
    [](cache* c) { return cache_sector_size(fc(c)->inner); },
    [](cache* c, uint32_t bs, uint64_t s, uint64_t d, uint64_t n, int f, block_move_extent_fn e, void* ed,
       block_move_progress_fn p, void* pd) {
        return fail_now(c) ? (errno = EIO, -1) : cache_move(fc(c)->inner, bs, s, d, n, f, e, ed, p, pd);
    },
    [](cache* c) { return cache_sync(fc(c)->inner); },
    [](cache* c) { return cache_window_end(fc(c)->inner); },
    [](cache* c) { return cache_window_start(fc(c)->inner); },
};

bool judges_clean(const std::string& image, std::string* out) {
    const RunResult check = run("ntfsresize --check --force " + quote(image));
    const RunResult info = run("ntfsresize --info --force " + quote(image));
    *out = check.out + info.out;
    return check.status == 0 && info.status == 0;
}

// A resized volume is marked for Windows to check: the judges see a copy
// with that mark cleared.
std::string cleared_copy(const TempDir& dir, const std::string& image) {
    const std::string copy = dir.file("judged.img");
    EXPECT_EQ(run("cp --sparse=always " + quote(image) + " " + quote(copy)).status, 0);
    const RunResult r = run("ntfsfix -d " + quote(copy));
    EXPECT_EQ(r.status, 0) << r.out;
    return copy;
}

uint64_t json_number(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size() + 4));
}

// Size and hash of every $DATA stream outside the system files (every
// `every`th), as ntfscat reads it (a volume marked for a check too),
// through one shell loop.
std::map<std::string, std::string> contents(const std::string& image, size_t every = 1) {
    std::vector<std::string> streams = fls_data_streams(image);
    // fls gives some files (a sparse one among them) no attribute number.
    for (const std::string& line : lines(run("fls -r -p -f ntfs " + quote(image), false).out)) {
        const size_t tab = line.find('\t');
        if (line.rfind("r/r ", 0) == 0 && tab != std::string::npos && line.find('*') > tab &&
            line.substr(4, tab - 4).find('-') == std::string::npos)
            streams.push_back(line.substr(tab + 1));
    }
    std::string script;
    std::vector<std::string> names;
    size_t i = 0;
    for (const std::string& s : streams) {
        if (s[0] == '$' || i++ % every) continue;  // system files change with the size
        const size_t colon = s.find(':');
        const std::string options = colon == std::string::npos ? "" : "-a 0x80 -n " + quote(s.substr(colon + 1)) + " ";
        script += "ntfscat -f " + options + quote(image) + " " + quote("/" + s.substr(0, colon)) + " | wc -c; ntfscat -f " +
                  options + quote(image) + " " + quote("/" + s.substr(0, colon)) + " | md5sum; ";
        names.push_back(s);
    }
    const std::vector<std::string> out = lines(run("{ " + script + "} 2>/dev/null", false).out);
    std::map<std::string, std::string> result;
    for (size_t k = 0; k < names.size(); ++k)
        result[names[k]] = 2 * k + 1 < out.size() ? out[2 * k] + ":" + out[2 * k + 1].substr(0, 32) : "missing";
    return result;
}

uint64_t boot_total_sectors(const std::string& image) {
    const std::string boot = peek(image, 0, 512);
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = (t << 8) | uint8_t(boot[40 + i]);
    return t;
}

struct Shape {
    const char* name;
    bool our_format;  // our format puts $MFT at a third of the volume: a shrink moves it
    uint32_t size_mib;
};

// Fragmented files, a compressed file, a named stream and a sparse stream
// of 600 MiB (several times the volume) whose real clusters lie in the middle and at the end.
bool build(const Shape& s, const TempDir& dir, const std::string& image) {
    std::filesystem::remove(image);
    RunResult r = run("truncate -s " + std::to_string(s.size_mib) + "M " + quote(image));
    if (s.our_format)
        r = run(quote(kDrive) + " ntfs format " + quote(image) + " --size " + std::to_string(s.size_mib * 2048) +
                " --name Moving");
    else
        r = run("mkntfs -F -Q -L Sparse " + quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status != 0) return false;
    FuseMount m(image, dir.file("mnt"));
    if (!m.ok()) return false;
    std::filesystem::create_directories(m.path("d"));
    for (int i = 0; i < 400; ++i) write_file(m.path("d/f" + std::to_string(i)), noise(size_t(i) * 97 + 1, uint64_t(i)));
    write_file(m.path("big.bin"), noise(12 << 20, 1));
    for (int i = 0; i < 400; i += 2) std::filesystem::remove(m.path("d/f" + std::to_string(i)));
    write_file(m.path("late.bin"), noise(3 << 20, 2));
    {
        std::ofstream sp(m.path("sparse.bin"), std::ios::binary);
        sp.seekp(300 << 20);
        sp << noise(40000, 3);
        sp.seekp((600ll << 20) - 5);
        sp << "tail";
    }
    std::filesystem::create_directories(m.path("zip"));
    r = run("python3 -c \"import os; os.setxattr('" + m.path("zip") + "', 'system.ntfs_attrib_be', bytes([0,0,8,0]))\"");
    EXPECT_EQ(r.status, 0) << r.out;
    write_file(m.path("zip/text.txt"), text(400000, 4));
    write_file(m.path("named.txt"), "main");
    r = run("python3 -c \"import os; os.setxattr('" + m.path("named.txt") + "', 'user.side', b'z' * 20000)\"");
    EXPECT_EQ(r.status, 0) << r.out;
    m.unmount();
    return true;
}

// Our check on a fresh open.
void expect_our_check(const std::string& image) {
    Volume v(image, "r");
    ASSERT_TRUE(v.ok()) << "error " << v.error();
    EXPECT_EQ(ntfs_volume_check(v.get(), 0), 0);
}

TEST(NtfsResize, FragmentedVolumesShrinkNearTheirMinimumAndGrowBack) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfscat", "ntfsresize", "ntfsfix", "ntfscluster", "ntfsinfo", "fls");
    for (const Shape& shape : {Shape{"sparse stream", false, 96}, Shape{"moving $MFT", true, 80}}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_TRUE(build(shape, dir, image));
        const auto before = contents(image);
        ASSERT_GT(before.size(), 200u);
        ASSERT_EQ(before.count("sparse.bin"), 1u);
        EXPECT_EQ(before.at("sparse.bin").rfind(std::to_string((size_t(600) << 20) - 1) + ":", 0), 0u);
        const std::string mft_before = run("ntfsinfo -m " + quote(image)).out;

        const RunResult limits = run(quote(kDrive) + " ntfs limits " + quote(image), false);
        ASSERT_EQ(limits.status, 0) << limits.out;
        const uint64_t minimum = json_number(limits.out, "minimum_blocks");
        const uint64_t old_total = boot_total_sectors(image);
        ASSERT_GT(minimum, 0u);
        ASSERT_LT(minimum, old_total / 2);
        const uint64_t target = minimum + minimum / 50 + 64;
        RunResult r = run(quote(kDrive) + " ntfs resize " + quote(image) + " --size " + std::to_string(target));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("relocating data: 100%"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("resizing volume"), std::string::npos) << r.out;

        const uint64_t new_total = boot_total_sectors(image);
        EXPECT_EQ(new_total, (target - 1) / 8 * 8);
        EXPECT_EQ(peek(image, 0, 512), peek(image, (target - 1) * 512, 512)) << "backup boot sector";
        expect_our_check(image);
        {
            const std::string judged = cleared_copy(dir, image);
            std::string out;
            EXPECT_TRUE(judges_clean(judged, &out)) << out;
            const uint64_t new_clusters = new_total / 8;
            r = run("ntfscluster -c " + std::to_string(new_clusters) + "-" + std::to_string(old_total / 8 - 1) + " " +
                    quote(judged));
            EXPECT_NE(r.out.find("no inode found"), std::string::npos) << r.out;
            EXPECT_EQ(contents(judged), before);
            const std::string info = run("ntfsinfo -m " + quote(judged)).out;
            if (shape.our_format) {
                EXPECT_NE(info.substr(info.find("FILE_MFT:"), 30), mft_before.substr(mft_before.find("FILE_MFT:"), 30))
                    << "the $MFT did not move";
            }
        }

        r = run(quote(kDrive) + " ntfs resize " + quote(image) + " --size " + std::to_string(shape.size_mib * 2048));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(boot_total_sectors(image), old_total / 8 * 8);
        expect_our_check(image);
        const std::string judged = cleared_copy(dir, image);
        std::string out;
        EXPECT_TRUE(judges_clean(judged, &out)) << out;
        EXPECT_EQ(contents(judged), before);
        // The space freed is usable again.
        write_file(dir.file("fill.bin"), noise(40 << 20, 9));
        r = run("ntfscp -f " + quote(judged) + " " + quote(dir.file("fill.bin")) + " /fill.bin");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ntfscat(judged, "fill.bin").out, read_file(dir.file("fill.bin")));
    }
}

// The judges of a resized volume in an image as large as its partition:
// ntfs-3g opens it read-write, ntfsfix finds $MFTMirr equal to $MFT and the
// backup boot sector in place, ntfsresize finds it consistent.
void expect_judged_sound(const std::string& image) {
    RunResult r = run("ntfs-3g.probe --readwrite " + quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("ntfsfix -n " + quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Processing of $MFT and $MFTMirr completed successfully"), std::string::npos) << r.out;
    // --check: a volume shrunk to its minimum is full, which --info calls
    // an error.
    r = run("ntfsresize --check --force " + quote(image));
    EXPECT_EQ(r.status, 0) << r.out;
}

// Clusters above 4 KiB keep a cluster's worth of records in $MFTMirr (8 at
// 8 KiB, 64 at 64 KiB), every one of which ntfs-3g compares: a shrink that
// moves $MFTMirr and a file, then a grow, each change records they hold.
// Also a resize to exactly the minimum `limits` reports, and a grow of a
// volume filled to the last cluster.
TEST(NtfsResize, LargeClustersTheExactMinimumAndAFullVolume) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfs-3g.probe", "ntfscat", "ntfsresize", "ntfsfix");
    const auto resize_to = [](const std::string& image, uint64_t blocks) {
        // The image is the partition: as large as the volume's new size.
        if (blocks * 512 > std::filesystem::file_size(image)) std::filesystem::resize_file(image, blocks * 512);
        const RunResult r = run(quote(kDrive) + " ntfs resize " + quote(image) + " --size " + std::to_string(blocks));
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status == 0) std::filesystem::resize_file(image, blocks * 512);
        return r.status == 0;
    };
    const auto minimum = [](const std::string& image) {
        const RunResult r = run(quote(kDrive) + " ntfs limits " + quote(image), false);
        EXPECT_EQ(r.status, 0) << r.out;
        return json_number(r.out, "minimum_blocks");
    };
    struct Row {
        const char* name;
        uint32_t cluster;
        bool full;  // filled to the last cluster through the driver, then grown
    } rows[] = {{"8 KiB clusters", 8192, false}, {"64 KiB clusters", 65536, false}, {"a full volume", 4096, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_TRUE(make_volume(image, row.full ? 24 : 96, "-c " + std::to_string(row.cluster) + " -L Big"));
        {
            FuseMount m(image, dir.file("mnt"));
            ASSERT_TRUE(m.ok());
            // A file past the middle, where mkntfs put $MFTMirr, once the
            // one before it is gone.
            write_file(m.path("first.bin"), noise(row.full ? 4 << 20 : 30 << 20, 1));
            write_file(m.path("second.bin"), noise(row.full ? 4 << 20 : 20 << 20, 2));
            for (int i = 0; i < 30; ++i) write_file(m.path("f" + std::to_string(i)), noise(size_t(i) * 3000 + 1, uint64_t(i)));
            std::filesystem::remove(m.path("first.bin"));
            if (row.full) {
                const int fd = ::open(m.path("ballast.bin").c_str(), O_WRONLY | O_CREAT, 0644);
                const std::string block = noise(4096, 3);
                while (fd >= 0 && ::write(fd, block.data(), block.size()) == ssize_t(block.size())) {
                }
                if (fd >= 0) ::close(fd);
            }
            m.unmount();
        }
        // sleuthkit lists folders of large-cluster volumes only in part:
        // the files are named here.
        std::vector<std::string> names{"second.bin"};
        for (int i = 0; i < 30; ++i) names.push_back("f" + std::to_string(i));
        if (row.full) names.push_back("ballast.bin");
        const auto digests = [&] {
            std::string out;
            for (const std::string& n : names) out += n + " " + run("ntfscat -f " + quote(image) + " /" + n + " | md5sum").out;
            return out;
        };
        const std::string before = digests();
        ASSERT_EQ(before.find("ERROR"), std::string::npos) << before;
        const uint64_t blocks = std::filesystem::file_size(image) / 512;
        if (row.full) {
            // Not a cluster is free: $Bitmap's growth takes added ones.
            const RunResult info = run("ntfsresize --info --force " + quote(image));
            EXPECT_NE(info.out.find("Volume is full"), std::string::npos) << info.out;
            ASSERT_TRUE(resize_to(image, blocks * 64 + 1));
        } else {
            const uint64_t least = minimum(image);
            ASSERT_LT(least, blocks / 2);
            ASSERT_TRUE(resize_to(image, least));
            expect_judged_sound(image);
            EXPECT_EQ(digests(), before);
            ASSERT_TRUE(resize_to(image, blocks * 2 + 1));
        }
        expect_judged_sound(image);
        expect_our_check(image);
        EXPECT_EQ(digests(), before);
        // The volume took what it was given.
        const RunResult info = run("ntfsresize --info --force --no-action " + quote(image));
        EXPECT_NE(info.out.find("Current volume size: " + std::to_string(std::filesystem::file_size(image))), std::string::npos)
            << info.out;
    }
}

// Resizes a copy of `pristine` through a cache that fails call `fail_at`;
// answers the resize's result and the calls made.
int faulty_resize(const std::string& pristine, const std::string& image, uint64_t size, int64_t fail_at,
                  int64_t* calls, int* code) {
    EXPECT_EQ(run("cp --sparse=always " + quote(pristine) + " " + quote(image)).status, 0);
    Disk disk(image);
    FaultCache f;
    f.base.fns = &kFaultFns;
    f.inner = disk.get();
    f.fail_at = fail_at;
    ntfs_volume* v = ntfs_volume_alloc();
    EXPECT_EQ(ntfs_volume_open(v, &f.base, 0, disk.size(), "w"), 0);
    const int rc = ntfs_volume_resize(v, size, nullptr, nullptr);
    *code = ntfs_volume_last_error(v);
    *calls = f.calls;
    f.fail_at = -1;
    ntfs_volume_close(v);
    return rc;
}

TEST(NtfsResize, AFailureAtAnyStepLeavesTheOldVolume) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfscat", "ntfsresize", "ntfsfix", "fls");
    TempDir dir;
    const std::string pristine = dir.file("pristine.img"), image = dir.file("v.img");
    ASSERT_TRUE(build(Shape{"moving $MFT", true, 48}, dir, pristine));
    const auto before = contents(pristine, 7);
    const RunResult limits = run(quote(kDrive) + " ntfs limits " + quote(pristine), false);
    const uint64_t target = (json_number(limits.out, "minimum_blocks") + 2048) * 512;
    const uint64_t grown = 64ull << 20;
    for (const uint64_t size : {grown, target}) {
        SCOPED_TRACE(size == grown ? "grow" : "shrink");
        int64_t total = 0;
        int code = 0;
        if (size == grown) {
            ASSERT_EQ(run("cp --sparse=always " + quote(pristine) + " " + quote(dir.file("g.img")) +
                                         " && truncate -s 64M " + quote(dir.file("g.img"))).status, 0);
        }
        const std::string source = size == grown ? dir.file("g.img") : pristine;
        ASSERT_EQ(faulty_resize(source, image, size, -1, &total, &code), 0) << code;
        ASSERT_GT(total, 4);
        // Every call near the start and the end (where $BadClus, the volume
        // flags and $Bitmap change), and a spread between.
        std::vector<int64_t> points;
        for (int64_t i = 0; i < total; ++i)
            if (i < 6 || i >= total - 24 || i % std::max<int64_t>(1, total / 12) == 0) points.push_back(i);
        for (const int64_t at : points) {
            SCOPED_TRACE("failing call " + std::to_string(at) + " of " + std::to_string(total));
            int64_t calls = 0;
            EXPECT_EQ(faulty_resize(source, image, size, at, &calls, &code), -1);
            EXPECT_TRUE(code == kNTFSErrorIO || code == kNTFSErrorTooFragmented || code == kNTFSErrorShortRead ||
                        code == kNTFSErrorCorrupt) << code;
            EXPECT_EQ(boot_total_sectors(image), boot_total_sectors(source)) << "the volume keeps its size";
            expect_our_check(image);
            std::string out;
            EXPECT_TRUE(judges_clean(image, &out)) << out;
            if (at % 5 == 0) {
                EXPECT_EQ(contents(image, 7), before);
            }
        }
    }
}

// $BadClus:$Bad: one sparse run covering the volume.
void expect_bad_clusters(ntfs_volume* v) {
    ntfs_stream* s = ntfs_stream_open(v, 8, 0, 0x80, "$Bad");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ntfs_stream_size(s), ntfs_volume_num_clusters(v) * ntfs_volume_cluster_size(v));
    ntfs_runs* it = ntfs_runs_open(s, 0);
    ASSERT_NE(it, nullptr);
    const ntfs_run* r = ntfs_runs_next(it);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lcn, kNTFSSparseLCN);
    EXPECT_EQ(r->count, ntfs_volume_num_clusters(v));
    EXPECT_EQ(ntfs_runs_next(it), nullptr);
    ntfs_runs_free(it);
    ntfs_stream_close(s);
}

bool bit(const std::string& bitmap, uint64_t c) { return c / 8 < bitmap.size() && (uint8_t(bitmap[c / 8]) >> (c % 8)) & 1; }

TEST(NtfsResize, EdgeCases) {
    REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsresize", "ntfsfix", "icat");
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    ASSERT_TRUE(fill_with_ntfscp(dir, image));
    const uint64_t clusters = boot_total_sectors(image) / 8;
    const std::string bitmap_before = run("icat -f ntfs " + quote(image) + " 6", false).out;

    {  // Too small, or no room for a cluster: refused before any write.
        const std::string bytes = read_file(image);
        {
            Volume v(image, "w");
            ASSERT_TRUE(v.ok());
            EXPECT_EQ(ntfs_volume_resize(v.get(), 1 << 20, nullptr, nullptr), -1);
            EXPECT_EQ(v.error(), kNTFSErrorTooFragmented);
            EXPECT_EQ(ntfs_volume_resize(v.get(), 512, nullptr, nullptr), -1);
            EXPECT_EQ(ntfs_volume_num_clusters(v.get()), clusters);
        }
        EXPECT_EQ(read_file(image), bytes);
    }
    {  // The same cluster count: only the boot sector and the dirty flag change.
        {
            Volume v(image, "w");
            ASSERT_TRUE(v.ok());
            ASSERT_EQ(ntfs_volume_resize(v.get(), 16 << 20, nullptr, nullptr), 0);
            EXPECT_EQ(ntfs_volume_num_clusters(v.get()), clusters);
            EXPECT_EQ(ntfs_volume_get_flags(v.get()) & 1, 1u);
            expect_bad_clusters(v.get());
            ntfs_volume_flush(v.get());
        }
        EXPECT_EQ(boot_total_sectors(image), clusters * 8);
        EXPECT_EQ(run("icat -f ntfs " + quote(image) + " 6", false).out, bitmap_before);
    }
    {  // Growing by a count that is no multiple of 64: old filler bits
       // become free clusters, new ones are set behind the new end.
        const uint64_t grown = clusters + 100;
        ASSERT_EQ(run("truncate -s 17M " + quote(image)).status, 0);
        {
            Volume v(image, "w");
            ASSERT_TRUE(v.ok());
            ASSERT_EQ(ntfs_volume_resize(v.get(), grown * 4096 + 512, nullptr, nullptr), 0);
            expect_bad_clusters(v.get());
            ntfs_volume_flush(v.get());
        }
        EXPECT_EQ(boot_total_sectors(image), grown * 8);
        EXPECT_EQ(peek(image, grown * 4096, 512), peek(image, 0, 512)) << "the backup boot sector in the last sector";
        const std::string bitmap = run("icat -f ntfs " + quote(image) + " 6", false).out;
        EXPECT_EQ(bitmap.size(), (grown + 63) / 64 * 8);
        for (uint64_t c = clusters; c < grown; ++c) EXPECT_FALSE(bit(bitmap, c)) << c;
        for (uint64_t c = grown; c < bitmap.size() * 8; ++c) EXPECT_TRUE(bit(bitmap, c)) << c;
        expect_our_check(image);
        const std::string judged = cleared_copy(dir, image);
        std::string out;
        EXPECT_TRUE(judges_clean(judged, &out)) << out;
    }
    {  // Shrinking past the middle moves $MFTMirr; the boot sector follows
       // it and $Bad shrinks in its mapping pairs only.
        {
            Volume v(image, "w");
            ASSERT_TRUE(v.ok());
            ASSERT_EQ(ntfs_volume_resize(v.get(), 1500 * 4096 + 512, nullptr, nullptr), 0);
            expect_bad_clusters(v.get());
            ntfs_volume_flush(v.get());
        }
        const std::string boot = peek(image, 0, 512);
        EXPECT_LT(uint8_t(boot[56]) | (uint8_t(boot[57]) << 8), 1500);
        expect_our_check(image);
        const std::string judged = cleared_copy(dir, image);
        std::string out;
        EXPECT_TRUE(judges_clean(judged, &out)) << out;
        for (const char* name : {"large.bin", "medium.bin", "small.txt"})
            EXPECT_EQ(ntfscat(judged, name).out, read_file(dir.file(name))) << name;
    }
}

}  // namespace

namespace {

TEST(NtfsResize, QVDriveRefusesWhatCannotFinishAndChangesNothing) {
    REQUIRE_TOOLS("mkntfs", "ntfscp");
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    ASSERT_TRUE(fill_with_ntfscp(dir, image));
    const auto digest = [&] { return run("md5sum < " + quote(image) + " && stat -c %s " + quote(image)).out; };
    const std::string bytes = digest();
    const struct {
        std::string args, message;
    } cases[] = {
        {"resize " + quote(image) + " --size 2048", "defragment the volume or choose a larger size"},
        {"resize " + quote(image) + " --size 1", "the new size is not possible"},
        {"resize " + quote(image) + " --size 4096 --offset 100000", "offset beyond the end"},
        {"resize " + quote(image) + " --size 4096 --offset 8", "no NTFS volume at block 8"},
        {"format " + quote(image) + " --size 4096 --offset 40000", "format failed (error 12)"},
        {"format " + quote(image) + " --size 8192", "format failed (error 12)"},
        {"resize " + quote(image), "usage"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(quote(kDrive) + " ntfs " + c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
        EXPECT_EQ(digest(), bytes) << c.args;
    }
}

}  // namespace
