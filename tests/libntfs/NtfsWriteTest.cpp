// The write side: the used-cluster map and $Bitmap against sleuthkit's
// view, the allocator's zone policy, files rewritten and resized judged by
// ntfscat and ntfsresize --check, sparse streams resized in their mapping
// pairs only, and the consistency check on clean and hand-damaged volumes.
#include <cstring>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "NtfsFixtures.h"
#include "NtfsHandEdits.h"
#include "base/HVUsedBitmap.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/runs.h"

using namespace ntfstest;

namespace {

const std::string kDrive = QVDRIVE_PATH;

// Used clusters by ntfsinfo's account: the total less the free count, each read as the digits
// behind its label. EXPECT_NE does not leave the function, so the explicit return keeps a missing
// label from being turned into an offset.
uint64_t judged_used(const std::string& image) {
    const std::string out = run("ntfsinfo -m " + quote(image)).out;
    const std::string t = "Volume Size in Clusters: ", f = "Free Clusters: ";
    const size_t a = out.find(t), b = out.find(f);
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    if (a == std::string::npos || b == std::string::npos) return 0;
    return std::stoull(out.substr(a + t.size())) - std::stoull(out.substr(b + f.size()));
}

// $Bitmap is MFT record 6; its content comes back byte for byte, the lowest bit of each byte
// standing for the lowest cluster.
std::string raw_bitmap(const std::string& image) { return run("icat -f ntfs " + quote(image) + " 6", false).out; }

// ntfsresize's verdict: --check, and --info, whose cluster accounting is
// the part of the check that finds bitmap and overlap damage.
bool resize_check_clean(const std::string& image, std::string* out) {
    const RunResult check = run("ntfsresize --check --force " + quote(image));
    const RunResult info = run("ntfsresize --info --force " + quote(image));
    *out = check.out + info.out;
    return check.status == 0 && info.status == 0;
}

// Reads a whole stream of a path through a fresh open.
std::string engine_read(const std::string& image, const std::string& path) {
    Volume v(image);
    std::string data;
    const int64_t ref = v.ok() ? lookup_path(v.get(), path) : -1;
    // A failed open and an unknown path both leave ref at -1, which keeps read_stream from being
    // called. The failure is recorded, and the caller goes on with whatever data was read.
    if (ref < 0 || !read_stream(v.get(), uint64_t(ref), "", &data)) ADD_FAILURE() << "cannot read " << path;
    return data;
}

// For each geometry the library's used map is compared with $Bitmap, then 37 clusters are marked
// and freed again, with $Bitmap read by outside tools after each step. The volume is closed before
// those later reads, so they see what reached the disk.
TEST(NtfsBitmap, UsedMapAndMarkingAgreeWithSleuthkit) {
    REQUIRE_TOOLS("mkntfs", "ntfscp", "icat", "ntfsinfo");
    TempDir dir;
    for (const char* options : {"-c 4096", "-s 4096 -c 4096", "-c 1024"}) {
        SCOPED_TRACE(options);
        const std::string image = dir.file("vol.img");
        ASSERT_TRUE(make_volume(image, 12, options));
        ASSERT_TRUE(fill_with_ntfscp(dir, image));
        const std::string before = raw_bitmap(image);
        const uint64_t judged_before = judged_used(image);
        ntfs_run taken{};
        {
            Volume vol(image, "w");
            ASSERT_TRUE(vol.ok());
            ntfs_volume* v = vol.get();
            used_bitmap bits{};
            ASSERT_EQ(ntfs_volume_get_used_bitmap(v, &bits), 0);
            EXPECT_EQ(bits.length, v->num_clusters);
            EXPECT_EQ(bits.length - bits.free, judged_used(image));
            // Rounded up to whole bytes, and $Bitmap may be longer. The loop below depends on this
            // to stay inside before.
            ASSERT_GE(before.size(), (bits.length + 7) / 8);
            uint64_t mismatches = 0;
            for (uint64_t c = 0; c < bits.length; ++c) {
                // The two maps number their bits in opposite directions. Cluster 10 is in byte 1
                // of both, but under mask 0x20 here and 0x04 in $Bitmap.
                const bool ours = bits.bitmap[c / 8] & (0x80 >> (c % 8));
                const bool theirs = uint8_t(before[c / 8]) & (1 << (c % 8));
                mismatches += ours != theirs;
            }
            EXPECT_EQ(mismatches, 0u);
            std::free(bits.bitmap);

            // A request for 37 clusters; ntfs_cluster_find fills in the place. As 37 is no
            // multiple of 8, the run covers at least one $Bitmap byte only in part, and the other
            // bits of that byte have to survive.
            taken = {0, 37};
            ASSERT_EQ(ntfs_cluster_find(v, &taken), 0);
            EXPECT_GE(taken.lcn, v->mft_zone_start + v->mft_zone_length) << "allocation inside the MFT zone";
            const uint64_t used = v->used_clusters;
            ASSERT_EQ(ntfs_bitmap_mark_used(v, &taken), 0);
            EXPECT_EQ(v->used_clusters, used + 37);
        }
        const std::string marked = raw_bitmap(image);
        for (uint64_t c = 0; c < marked.size() * 8; ++c) {
            const bool in_run = c >= taken.lcn && c < taken.lcn + taken.count;
            const bool was = uint8_t(before[c / 8]) & (1 << (c % 8)), is = uint8_t(marked[c / 8]) & (1 << (c % 8));
            ASSERT_EQ(is, was || in_run) << "cluster " << c;
        }
        EXPECT_EQ(judged_used(image), judged_before + 37);
        {
            Volume vol(image, "w");
            ASSERT_TRUE(vol.ok());
            ASSERT_EQ(ntfs_bitmap_mark_free(vol.get(), &taken), 0);
        }
        EXPECT_TRUE(raw_bitmap(image) == before) << "$Bitmap not restored byte for byte";

        // qvdrive ntfs used: the ranges of set bits of $Bitmap.
        std::string ranges;
        const uint64_t clusters = Volume(image).get()->num_clusters;
        // Turns the set bits into start+length pairs: bits 0 to 2 and 5 give 0+3 5+1. The inner
        // loop leaves c on the first clear bit or at the end, so no cluster is counted twice.
        for (uint64_t c = 0; c < clusters;) {
            if (!(uint8_t(before[c / 8]) & (1 << (c % 8)))) {
                ++c;
                continue;
            }
            const uint64_t start = c;
            while (c < clusters && (uint8_t(before[c / 8]) & (1 << (c % 8)))) ++c;
            ranges += std::to_string(start) + "+" + std::to_string(c - start) + " ";
        }
        const RunResult used = run(quote(kDrive) + " ntfs used " + quote(image), false);
        ASSERT_EQ(used.status, 0);
        std::string ours;
        const std::regex pair(R"(\[\s*([0-9]+),\s*([0-9]+)\s*\])");
        for (auto it = std::sregex_iterator(used.out.begin(), used.out.end(), pair); it != std::sregex_iterator(); ++it)
            ours += (*it)[1].str() + "+" + (*it)[2].str() + " ";
        EXPECT_EQ(ours, ranges);
    }
}

// Uses up the space behind the MFT zone except for two holes of known size, so that the place and
// length of each allocation can be foretold. The later steps rely on what the earlier ones took or
// left free.
TEST(NtfsBitmap, AllocatorTakesTheLongestRunsAndTheZoneLast) {
    REQUIRE_TOOLS("mkntfs");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    Volume vol(image, "w");
    ASSERT_TRUE(vol.ok());
    ntfs_volume* v = vol.get();
    const uint64_t zone_end = v->mft_zone_start + v->mft_zone_length;
    ASSERT_GT(zone_end, 0u);
    // Everything behind the zone used but two holes of 60 and 45 clusters.
    ntfs_run probe{0, 1};
    const ntfs_range behind{zone_end, v->num_clusters - zone_end};
    std::vector<ntfs_run> marked;
    // Each round asks for as many clusters as the whole volume has and marks what it gets, until
    // nothing is found. probe is set anew every time because the search overwrites it with its
    // result; the range keeps the zone itself free.
    for (;;) {
        probe = {0, v->num_clusters};
        if (ntfs_bitmap_find_free(v, &probe, &behind) < 0 || probe.count == 0) break;
        ASSERT_EQ(ntfs_bitmap_mark_used(v, &probe), 0);
        marked.push_back(probe);
    }
    // Freed again out of space that is wholly used, so each hole has exactly this length. Used
    // clusters lie between them, from zone_end + 560 to zone_end + 899.
    const ntfs_run holes[] = {{zone_end + 500, 60}, {zone_end + 900, 45}};
    for (const ntfs_run& h : holes) ASSERT_EQ(ntfs_bitmap_mark_free(v, &h), 0);
    // Nothing free before the zone either (it starts at 0 on this volume).
    ASSERT_EQ(v->mft_zone_start, 0u);

    ntfs_run r{0, 100};
    // 1 means a shorter run than asked for: the longest hole gives 60 of the 100.
    EXPECT_EQ(ntfs_cluster_find(v, &r), 1);
    EXPECT_EQ(r.lcn, holes[0].lcn);
    EXPECT_EQ(r.count, 60u);

    ntfs_run one[1] = {{0, 100}};
    // One run cannot hold 100 clusters, so nothing is allocated. The next call finds both holes
    // still whole, which shows that the failed one marked nothing.
    EXPECT_EQ(ntfs_cluster_alloc_runs(v, one, 1), 0);
    ntfs_run two[2] = {{0, 100}};
    // 60 clusters from the larger hole and the missing 40 from the other, which leaves 5 free at
    // its end.
    ASSERT_EQ(ntfs_cluster_alloc_runs(v, two, 2), 2);
    EXPECT_EQ(two[0].lcn, holes[0].lcn);
    EXPECT_EQ(two[0].count, 60u);
    EXPECT_EQ(two[1].lcn, holes[1].lcn);
    EXPECT_EQ(two[1].count, 40u);

    // With no space outside the zone, the zone's second half goes first.
    ntfs_run last{0, 5};
    // Takes the 5 clusters left in the second hole, after which free space exists only inside the
    // zone.
    ntfs_run rest{holes[1].lcn + 40, 5};
    ASSERT_EQ(ntfs_bitmap_mark_used(v, &rest), 0);
    const uint64_t zone_length = v->mft_zone_length;
    ASSERT_EQ(ntfs_cluster_alloc(v, &last), 0);
    EXPECT_GE(last.lcn, zone_length / 2);
    EXPECT_LT(last.lcn, zone_length);
}

// The free space is cut into small holes first, so that growing t.bin must cross many runs. Each
// step then starts from the size the one before it left, and its result is judged by ntfscat, the
// library's own reading and both consistency checks.
TEST(NtfsWrite, RewrittenFilesReadBackAndLeaveTheVolumeClean) {
    REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfs-3g", "ntfscat", "ntfsresize", "istat");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 24, "-c 4096 -L Writes"));
    write_file(dir.file("t.bin"), noise(10000, 1));
    ASSERT_EQ(run("ntfscp " + quote(image) + " " + quote(dir.file("t.bin")) + " /t.bin").status, 0);
    {
        // Free space in one-cluster holes only.
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        std::filesystem::create_directories(m.path("holes"));
        for (int i = 0; i < 400; ++i) write_file(m.path("holes/h" + std::to_string(i)), noise(4096, i));
        const int ballast = ::open(m.path("ballast.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block = noise(4096, 7);
        // Fills the volume until a write comes up short. A failed open leaves ballast at -1, and
        // both the loop and the close are skipped.
        while (ballast >= 0 && ::write(ballast, block.data(), block.size()) == ssize_t(block.size())) {
        }
        if (ballast >= 0) ::close(ballast);
        // Every other one-cluster file goes, which frees 200 clusters; the largest step needs 151
        // (150 full ones and 123 bytes).
        for (int i = 1; i < 400; i += 2) std::filesystem::remove(m.path("holes/h" + std::to_string(i)));
    }
    // In sizes: 614523 bytes, 0, 286720 and 285720. The last two both take 70 clusters, so the
    // final step changes the size without a change in the cluster count.
    const struct {
        const char* what;
        const char* path;
        std::string data;
    } steps[] = {
        {"grown across holes", "/t.bin", noise(150 * 4096 + 123, 2)},
        {"shrunk to zero", "/t.bin", ""},
        {"grown again", "/t.bin", noise(70 * 4096, 3)},
        {"shrunk inside a cluster", "/t.bin", noise(70 * 4096 - 1000, 4)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        write_file(dir.file("src"), s.data);
        const RunResult put = run(quote(kDrive) + " ntfs put " + quote(image) + " " + s.path + " " + quote(dir.file("src")));
        ASSERT_EQ(put.status, 0) << put.out;
        // s.path + 1 drops the leading slash, which qvdrive is given but ntfscat and engine_read
        // are not.
        EXPECT_TRUE(ntfscat(image, s.path + 1).out == s.data);
        EXPECT_TRUE(engine_read(image, s.path + 1) == s.data);
        std::string judge;
        EXPECT_TRUE(resize_check_clean(image, &judge)) << judge;
        const RunResult ours = run(quote(kDrive) + " ntfs check " + quote(image));
        EXPECT_EQ(ours.status, 0) << ours.out;
        EXPECT_NE(ours.out.find("\"used_clusters\": " + std::to_string(judged_used(image))), std::string::npos)
            << ours.out;
        const std::string listing = run("ntfsls -l " + quote(image)).out;
        EXPECT_NE(listing.find(std::to_string(s.data.size()) + " "), std::string::npos) << "directory entry size";
    }
    Volume vol(image);
    ASSERT_TRUE(vol.ok());
    const int64_t t = lookup_path(vol.get(), "t.bin");
    // istat prints one line with Starting for each run, and grep counts them. The 70 clusters now
    // in the file must lie in more than 20 runs, or the holes were never put to use.
    const RunResult runs = run("istat -r -f ntfs " + quote(image) + " " + std::to_string(t & 0xFFFFFFFFFFFF) +
                               " | grep -c Starting");
    EXPECT_GT(std::stoi(runs.out), 20) << "the growth did not cross fragments";
}

TEST(NtfsWrite, SparseStreamsChangeInTheirMappingPairsOnly) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfscat", "ntfsresize");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        std::ofstream s(m.path("sparse.bin"), std::ios::binary);
        // Seeking past the end leaves 3 MiB unwritten before the four bytes. s is destroyed before
        // m, so the file is closed before the mount goes away.
        s.seekp(3 << 20);
        s << "tail";
    }
    uint64_t used = 0;
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        ntfs_volume* v = vol.get();
        used = ntfs_volume_used_clusters(v);
        ASSERT_GT(used, 0u);
        // $BadClus:$Bad shrinks and grows back as one sparse run.
        ntfs_stream* bad = ntfs_stream_open(v, 8, 0, kNTFSAttrData, "$Bad");
        ASSERT_NE(bad, nullptr);
        const uint64_t size = ntfs_stream_size(bad);
        // Cuts 40 clusters off the hole and puts them back. The regrown part has to join the
        // remaining run, since the walk below accepts a single run covering the whole stream.
        ASSERT_EQ(ntfs_stream_set_size(bad, size - 40 * 4096), 0);
        ASSERT_EQ(ntfs_stream_set_size(bad, size), 0);
        ntfs_runs* it = ntfs_runs_open(bad, 0);
        ASSERT_NE(it, nullptr);
        const ntfs_run* r = ntfs_runs_next(it);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->lcn, kNTFSSparseLCN);
        EXPECT_EQ(r->count, size / 4096);
        EXPECT_EQ(ntfs_runs_next(it), nullptr);
        ntfs_runs_free(it);
        ntfs_stream_close(bad);

        // Five bytes written across a cluster boundary in a hole: two clusters.
        const int64_t ref = lookup_path(v, "sparse.bin");
        ntfs_stream* s = ntfs_stream_open(v, ntfs_ref_lo(uint64_t(ref)), ntfs_ref_hi(uint64_t(ref)), 0x80, "");
        ASSERT_NE(s, nullptr);
        // The write starts at byte 20478: HE ends cluster 4 and LLO begins cluster 5. The rest of
        // both clusters must read as zeros, which the comparison with expect covers.
        ASSERT_EQ(ntfs_stream_write(s, 5 * 4096 - 2, "HELLO", 5), 5);
        ASSERT_EQ(ntfs_stream_set_size(s, 8 << 20), 0);  // grows sparsely
        ntfs_stream_close(s);
        // Only the write took clusters; neither the 8 MiB size nor the resizing of $Bad may count.
        EXPECT_EQ(v->used_clusters, used + 2);
    }
    std::string expect(8 << 20, '\0');
    expect.replace(5 * 4096 - 2, 5, "HELLO");
    expect.replace(3 << 20, 4, "tail");
    EXPECT_TRUE(ntfscat(image, "sparse.bin").out == expect);
    std::string judge;
    EXPECT_TRUE(resize_check_clean(image, &judge)) << judge;
    Volume vol(image);
    ASSERT_TRUE(vol.ok());
    EXPECT_EQ(ntfs_volume_check(vol.get(), 0), 0);
    EXPECT_EQ(vol.get()->used_clusters, used + 2);
    EXPECT_EQ(vol.get()->used_clusters, judged_used(image));

    // Rewritten whole: every hole gets clusters.
    const std::string full = text((3 << 20) + 11, 5);
    // Shorter than the 8 MiB the file has by now, so the put both shrinks the stream and fills its
    // holes.
    write_file(dir.file("src"), full);
    const RunResult put = run(quote(kDrive) + " ntfs put " + quote(image) + " /sparse.bin " + quote(dir.file("src")));
    ASSERT_EQ(put.status, 0) << put.out;
    EXPECT_TRUE(ntfscat(image, "sparse.bin").out == full);
    EXPECT_TRUE(resize_check_clean(image, &judge)) << judge;
    EXPECT_EQ(run(quote(kDrive) + " ntfs check " + quote(image)).status, 0);
}

TEST(NtfsWrite, NameAndDirtyVolumes) {
    REQUIRE_TOOLS("mkntfs", "ntfslabel", "istat", "ntfs-3g.probe");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096 -L Old"));
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += char('a' + i % 26);
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        ASSERT_EQ(ntfs_volume_set_name(vol.get(), long_name.c_str()), 0);
    }
    std::string label = run("ntfslabel " + quote(image), false).out;
    while (!label.empty() && label.back() == '\n') label.pop_back();
    // The call accepts 200 characters but stores 128, the longest name a volume can have.
    EXPECT_EQ(label, long_name.substr(0, 128));
    const uint64_t log = first_lcn(image, 2, "$DATA") * 4096;
    EXPECT_EQ(peek(image, log, 4096), std::string(4096, '\xFF')) << "an empty log was rewritten";

    // Hidden sectors reach both boot sectors; the dirty flag reaches $Volume.
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        ASSERT_EQ(ntfs_volume_set_hidden_sectors(vol.get(), 2048), 0);
        ASSERT_EQ(ntfs_volume_mark_dirty(vol.get()), 0);
        ntfs_volume_flush(vol.get());
    }
    const uint64_t image_size = std::filesystem::file_size(image);
    EXPECT_EQ(get32(peek(image, 28, 4), 0), 2048u);
    // The backup boot sector is the last 512 bytes of the image; the hidden sector count lies at
    // byte 28 of either.
    EXPECT_EQ(get32(peek(image, image_size - 512 + 28, 4), 0), 2048u);
    // ntfs-3g's tools refuse a volume scheduled for a check unless forced.
    EXPECT_NE(run("ntfsinfo -m " + quote(image)).out.find("Volume is scheduled for check"), std::string::npos);
    EXPECT_NE(run("ntfsinfo -f -m " + quote(image)).out.find("Volume Flags: 0x0001"), std::string::npos);

    // A clean log of restart pages is emptied once a stream was written.
    const std::string clean = restart_page(0xFFFF, 0, 1, 1, 2u << 20);
    patch(image, log, (clean + clean).data(), 2 * clean.size());
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        EXPECT_EQ(vol.get()->log_state, kNTFSLogClean);
        ASSERT_EQ(ntfs_volume_set_name(vol.get(), long_name.c_str()), 0);
        ntfs_volume_flush(vol.get());
    }
    // All 2 MiB are compared, since the restart pages must be gone and nothing may be written
    // behind them.
    EXPECT_EQ(peek(image, log, 2u << 20), std::string(2u << 20, '\xFF'));
    EXPECT_EQ(peek(image, 0, 512), peek(image, image_size - 512, 512));

    // A log that is not clean: writes refused, the log left as it was.
    const std::string dirty = restart_page(0, 0, 1, 1, 2u << 20);
    patch(image, log, (dirty + dirty).data(), 2 * dirty.size());
    {
        // The forced mode opens the volume in spite of the log; the refusal then comes from the
        // write itself.
        Volume vol(image, "w!");
        ASSERT_TRUE(vol.ok());
        EXPECT_EQ(ntfs_volume_set_name(vol.get(), "New"), -1);
        EXPECT_EQ(vol.error(), kNTFSErrorDirty);
    }
    EXPECT_EQ(peek(image, log, 8192), dirty + dirty);
    label = run("ntfslabel -f " + quote(image), false).out;
    EXPECT_EQ(label.substr(0, 128), long_name.substr(0, 128));
}

// Each row damages a fresh copy of base in one way. The library's check and ntfsresize must both
// complain, and a resize must then either mend the damage or leave the image byte for byte as it
// was.
TEST(NtfsCheck, DamageGivesItsMessageWhereNtfsresizeComplainsToo) {
    REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsresize", "istat", "ntfsinfo");
    TempDir dir;
    const std::string base = dir.file("base.img");
    ASSERT_TRUE(make_volume(base, 16, "-c 4096"));
    write_file(dir.file("a"), noise(8192, 1));
    write_file(dir.file("b"), noise(8192, 2));
    ASSERT_EQ(run("ntfscp " + quote(base) + " " + quote(dir.file("a")) + " /a.bin").status, 0);
    ASSERT_EQ(run("ntfscp " + quote(base) + " " + quote(dir.file("b")) + " /b.bin").status, 0);
    {
        const RunResult ours = run(quote(kDrive) + " ntfs check " + quote(base));
        EXPECT_EQ(ours.status, 0) << ours.out;
        EXPECT_NE(ours.out.find("\"used_clusters\": " + std::to_string(judged_used(base))), std::string::npos);
        std::string judge;
        EXPECT_TRUE(resize_check_clean(base, &judge)) << judge;
    }
    Volume probe(base);
    ASSERT_TRUE(probe.ok());
    const uint64_t a = uint64_t(lookup_path(probe.get(), "a.bin")) & 0xFFFFFFFFFFFF;
    const uint64_t b = uint64_t(lookup_path(probe.get(), "b.bin")) & 0xFFFFFFFFFFFF;
    const uint64_t mft = first_lcn(base, 0, "$DATA") * 4096, mirror = first_lcn(base, 1, "$DATA") * 4096;
    const uint64_t bitmap = first_lcn(base, 6, "$DATA") * 4096;
    // The first row relies on this cluster, 100 from the end, being free in base.
    const uint64_t free_cluster = probe.get()->num_clusters - 100;

    const struct {
        const char* what;
        // The ASSERT macros inside a row return from this function only, so the loop goes on to
        // its checks even if the damage was not done.
        std::function<void(const std::string&)> damage;
        const char* message;
        bool mendable = false;  // what a cut resize can leave: a resize mends it first
    } cases[] = {
        {"a $Bitmap bit set for a cluster no file owns",
         [&](const std::string& img) {
             // One byte holds eight clusters, so it is read, changed in one bit and written back;
             // the other seven keep their state.
             std::string byte = peek(img, bitmap + free_cluster / 8, 1);
             byte[0] = char(uint8_t(byte[0]) | (1 << (free_cluster % 8)));
             patch(img, bitmap + free_cluster / 8, byte.data(), 1);
         },
         "ntfs: bitmap inconsistent at offset", true},
        {"b.bin's run duplicating a.bin's",
         [&](const std::string& img) {
             std::string ra = peek(img, mft + a * 1024, 1024), rb = peek(img, mft + b * 1024, 1024);
             unprotect(ra);
             unprotect(rb);
             // The mapping pairs of each file's unnamed $DATA.
             auto pairs_of = [](const std::string& rec) {
                 // Walks the attributes from the offset at byte 20 to the 0xFFFFFFFF end mark,
                 // each step as long as the size at byte 4 says. The first 0x80 attribute with its
                 // non-resident byte set gives the place of its mapping pairs; 0 means there is
                 // none.
                 for (uint32_t at = get16(rec, 20); at + 8 < rec.size() && get32(rec, at) != 0xFFFFFFFF;
                      at += get32(rec, at + 4))
                     if (get32(rec, at) == 0x80 && rec[at + 8]) return at + get16(rec, at + 32);
                 return 0u;
             };
             const uint32_t pa = pairs_of(ra), pb = pairs_of(rb);
             ASSERT_TRUE(pa && pb);
             // The first byte of a pair gives the widths of its two numbers. They must match,
             // because the pair is overwritten in place.
             ASSERT_EQ(ra[pa], rb[pb]) << "pairs of different shapes";
             // The low half of that byte is the width of the length, the high half that of the
             // cluster number: 0x21 makes 1 + 1 + 2 = 4 bytes. The first pair counts from cluster
             // 0, so the copy names the same clusters in b.bin.
             rb.replace(pb, 1 + (uint8_t(ra[pa]) & 15) + (uint8_t(ra[pa]) >> 4), ra.substr(pa, 1 + (uint8_t(ra[pa]) & 15) + (uint8_t(ra[pa]) >> 4)));
             protect(rb);
             patch(img, mft + b * 1024, rb.data(), rb.size());
         },
         "ntfs: overlapping extent"},
        {"$MFTMirr unlike $MFT",
         [&](const std::string& img) {
             std::string rec = peek(img, mirror + 2 * 1024, 1024);
             // Byte 100 is clear of the stride ends, so the record's update sequence still holds
             // and the difference shows in the comparison with $MFT.
             rec[100] = char(rec[100] ^ 0x5A);
             patch(img, mirror + 2 * 1024, rec.data(), rec.size());
         },
         "ntfs: MFT mirror inconsistent", true},
        // What ntfs-3g refuses to mount: a system file, or a file, made an
        // extension record of a record that does not list it.
        {"$Secure made an extension record",
         [&](const std::string& img) { patch(img, mft + 9 * 1024 + 32, "\x05\0\0\0\0\0\x05\0", 8); },
         "ntfs: MFT record 9 has a bad base reference"},
        {"b.bin made an extension of a.bin",
         [&](const std::string& img) {
             std::string ref(8, '\0');
             // A file reference holds the record number in its low 48 bits and the sequence number
             // in the top 16, here 1. Bytes 32 to 39 of the record hold the base reference and
             // touch no stride end, so no unprotect is needed.
             put64(ref, 0, a | (uint64_t(1) << 48));
             patch(img, mft + b * 1024 + 32, ref.data(), 8);
         },
         "has a bad base reference"},
        // The root's index leads to a block that is not there: $Secure is
        // not found by name.
        {"the root folder's index root pointing past its blocks",
         [&](const std::string& img) {
             std::string rec = peek(img, mft + 5 * 1024, 1024);
             unprotect(rec);
             uint32_t at = get16(rec, 20);
             while (get32(rec, at) != 0x90) at += get32(rec, at + 4);
             // Byte 20 of a resident attribute is the offset of its value; the index root puts 16
             // bytes before its node header.
             const uint32_t node = at + get16(rec, at + 20) + 16;
             uint32_t entry = node + get32(rec, node);
             while (!(rec[entry + 12] & 2)) entry += get16(rec, entry + 8);
             ASSERT_TRUE(rec[entry + 12] & 1) << "the root has index blocks";
             // The child block number is the last 8 bytes of an entry, hence the length minus 8.
             put64(rec, entry + get16(rec, entry + 8) - 8, 0x55);
             protect(rec);
             patch(img, mft + 5 * 1024, rec.data(), rec.size());
         },
         "ntfs: the root folder's index is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("case.img");
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        c.damage(image);
        const RunResult ours = run(quote(kDrive) + " ntfs check " + quote(image));
        EXPECT_EQ(ours.status, 1) << ours.out;
        EXPECT_NE(ours.out.find(c.message), std::string::npos) << ours.out;
        if (std::string(c.message) == "ntfs: overlapping extent") {
            // The record at fault is printed.
            EXPECT_NE(ours.out.find("MFT record " + std::to_string(b)), std::string::npos) << ours.out;
            EXPECT_NE(ours.out.find("Security Descriptor (80)"), std::string::npos) << ours.out;
            EXPECT_NE(ours.out.find("  Owner    : S-1-5-"), std::string::npos) << ours.out;
            EXPECT_NE(ours.out.find("  Real: 8192, Allocated: 8192, Initialised: 8192"), std::string::npos) << ours.out;
        }
        Volume vol(image, "r");
        ASSERT_TRUE(vol.ok());
        // The second argument 0 checks without repair; 1, further down, repairs.
        EXPECT_EQ(ntfs_volume_check(vol.get(), 0), -1);
        std::string judge;
        EXPECT_FALSE(resize_check_clean(image, &judge)) << "ntfsresize finds nothing wrong";
        // A resize mends what a cut resize can leave first; any other
        // damage refuses it before its first write.
        const std::string bytes = read_file(image);
        const RunResult resize = run(quote(kDrive) + " ntfs resize " + quote(image) + " --size 30000");
        EXPECT_EQ(resize.status, c.mendable ? 0 : 1) << resize.out;
        if (c.mendable) {
            EXPECT_TRUE(resize_check_clean(image, &judge)) << judge;
        } else {
            EXPECT_TRUE(read_file(image) == bytes) << "the refused resize wrote";
        }
    }
    // Repair mends the bitmap and the mirror.
    for (size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(std::string("repair: ") + cases[i].what);
        const std::string image = dir.file("case.img");
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        cases[i].damage(image);
        {
            Volume vol(image, "w");
            ASSERT_TRUE(vol.ok());
            // A repairing check still returns -1 for the damage it found; the proof of the repair
            // is the second check, on a fresh open, which must give 0.
            EXPECT_EQ(ntfs_volume_check(vol.get(), 1), -1);
        }
        Volume vol(image, "r");
        ASSERT_TRUE(vol.ok());
        EXPECT_EQ(ntfs_volume_check(vol.get(), 0), 0);
        std::string judge;
        EXPECT_TRUE(resize_check_clean(image, &judge)) << judge;
    }
}

}  // namespace

namespace {

std::map<std::string, uint64_t> ntfsls_names(const std::string& image, const std::string& path) {
    std::map<std::string, uint64_t> m;
    for (const std::string& line : lines(run("ntfsls -i -p " + quote(path) + " " + quote(image), false).out)) {
        const size_t at = line.find_first_not_of(' ');
        const size_t space = line.find(' ', at);
        if (at == std::string::npos || space == std::string::npos || line.substr(space + 1) == ".") continue;
        m[line.substr(space + 1)] = std::stoull(line.substr(at, space - at));
    }
    return m;
}

// a.bin's $FILE_NAME value renamed and moved under `parent`.
std::vector<uint8_t> file_name_key(ntfs_volume* v, uint64_t file, uint64_t parent, const std::string& name) {
    ntfs_record* r = ntfs_record_get(v, ntfs_ref_lo(file), 0);
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    const uint8_t* a = ntfs_attr_find(r, kNTFSAttrFileName, nullptr, 0, 0, nullptr);
    EXPECT_NE(a, nullptr);
    // The first 66 bytes are the fixed part of the value, up to the name. They are copied because
    // the attribute lies in the record released next.
    std::vector<uint8_t> key(ntfs_attr_value(a), ntfs_attr_value(a) + 66);
    ntfs_record_release(r);
    for (int i = 0; i < 8; ++i) key[i] = uint8_t(parent >> (8 * i));
    // Name length in UTF-16 units, equal to the byte count only for ASCII names; the zero high
    // bytes added below depend on the same.
    key[64] = uint8_t(name.size());
    key[65] = 1;  // Win32 name
    for (char c : name) {
        key.push_back(uint8_t(c));
        key.push_back(0);
    }
    return key;
}

// Adds further names for a.bin to an index held in its root, to one with index blocks, and to a
// root that fills up.
TEST(NtfsIndexAdd, EntriesJoinRootsAndBlocksInOrderAndFullNodesRefuse) {
    REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfs-3g", "ntfsls");
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, 16, "-c 4096"));
    {
        FuseMount m(image, dir.file("mnt"));
        ASSERT_TRUE(m.ok());
        write_file(m.path("a.bin"), noise(5000, 1));
        std::filesystem::create_directories(m.path("few"));
        for (const char* n : {"b", "d", "f"}) write_file(m.path(std::string("few/") + n), n);
        std::filesystem::create_directories(m.path("one"));
        write_file(m.path("one/only"), "1");
        std::filesystem::create_directories(m.path("many"));
        for (int i = 0; i < 300; ++i) write_file(m.path("many/Entry " + std::to_string(i * 7919 % 1000)), "x");
    }
    uint64_t file = 0;
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        ntfs_volume* v = vol.get();
        file = uint64_t(lookup_path(v, "a.bin"));
        for (const char* folder : {"few", "many"}) {
            SCOPED_TRACE(folder);
            const uint64_t parent = uint64_t(lookup_path(v, folder));
            // Under the case-folding order these go to different places: among b, d and f, A first
            // comes first, c.txt after b and Entry 0500a after d.
            for (const char* name : {"c.txt", "Entry 0500a", "A first"}) {
                const std::vector<uint8_t> key = file_name_key(v, file, parent, name);
                ASSERT_EQ(ntfs_index_add(v, parent, file, key.data(), uint32_t(key.size())), 0)
                    << name << " error " << v->last_error;
            }
            // Differs from c.txt in case alone, so the index must treat it as already there.
            const std::vector<uint8_t> again = file_name_key(v, file, parent, "C.TXT");
            EXPECT_EQ(ntfs_index_add(v, parent, file, again.data(), uint32_t(again.size())), -1) << "a duplicate";
        }
    }
    for (const char* folder : {"/few", "/many"}) {
        SCOPED_TRACE(folder);
        const auto listed = ntfsls_names(image, folder);
        for (const char* name : {"c.txt", "Entry 0500a", "A first"}) {
            ASSERT_TRUE(listed.count(name)) << name;
            EXPECT_EQ(listed.at(name), file & 0xFFFFFFFFFFFF);
        }
        Volume vol(image);
        ASSERT_TRUE(vol.ok());
        const uint64_t parent = uint64_t(lookup_path(vol.get(), folder + 1));
        std::vector<std::string> walked;
        ASSERT_EQ(ntfs_index_walk(
                      vol.get(), parent,
                      [](void* d, uint64_t, const uint8_t* key, uint32_t) {
                          if (key[65] == 2) return 0;
                          uint16_t units[255];
                          std::memcpy(units, key + 66, 2u * key[64]);
                          char utf8[1024];
                          utf16_to_utf8(units, key[64], utf8, sizeof utf8, 1);
                          static_cast<std::vector<std::string>*>(d)->push_back(utf8);
                          return 0;
                      },
                      &walked),
                  0);
        // A vector keeps order and repeated names, which a map would hide.
        EXPECT_EQ(walked.size(), listed.size());
        for (size_t i = 1; i < walked.size(); ++i) {
            // The names are ASCII, so widening each byte gives its UTF-16 unit. A result below
            // zero rules out equal neighbours as well as wrong order.
            std::vector<uint16_t> a(walked[i - 1].begin(), walked[i - 1].end()), b(walked[i].begin(), walked[i].end());
            EXPECT_LT(ntfs_collate_names(vol.get(), a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size())), 0)
                << walked[i - 1] << " before " << walked[i];
        }
        EXPECT_EQ(lookup_path(vol.get(), std::string(folder + 1) + "/C.TXT") & 0xFFFFFFFFFFFF,
                  int64_t(file & 0xFFFFFFFFFFFF));
    }
    // The root of "one" lives in its record: it fills, then refuses.
    int added = 0, result = 0;
    {
        Volume vol(image, "w");
        ASSERT_TRUE(vol.ok());
        const uint64_t parent = uint64_t(lookup_path(vol.get(), "one"));
        // An entry for z0 takes 16 + 66 + 4 bytes, rounded up to 88, so 100 of them are far beyond
        // a 1024-byte record and the loop must end in a refusal.
        for (; added < 100; ++added) {
            const std::vector<uint8_t> key = file_name_key(vol.get(), file, parent, "z" + std::to_string(added));
            result = ntfs_index_add(vol.get(), parent, file, key.data(), uint32_t(key.size()));
            if (result != 0) break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(vol.error(), kNTFSErrorCorrupt);
    }
    EXPECT_GT(added, 0);
    // added counts the successful calls alone, since the break skips the increment; the 1 is the
    // file named only.
    EXPECT_EQ(ntfsls_names(image, "/one").size(), 1u + size_t(added));
}

}  // namespace
