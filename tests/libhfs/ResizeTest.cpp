// Resizing volumes made by the engine's format and filled with interleaved,
// fragmented files (a journal moved near the end on journaled ones): shrunk
// close to their minimum and grown again, each state judged by sleuthkit
// (fsstat, fls, icat, istat, blkls) and by our own check; splits failing at
// every step; the size limits against fsstat's counts; refused shrinks that
// leave the image byte for byte as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "testkit/ImageDisk.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

constexpr uint64_t kOffsetSectors = 2048;            // 1 MiB before the volume
constexpr uint64_t kVolumeBytes = 64ull << 20;
constexpr uint64_t kImageBytes = 112ull << 20;

using Disk = testkit::ImageDisk;
using hfstest::content;

hfs_volume* open_volume(Disk& d, uint64_t bytes, const char* mode) {
    return hfs_open(d.get(), kOffsetSectors * 512, kOffsetSectors * 512, bytes, mode);
}

// Moves the fork's first extent to a run allocated from `hint` on.
bool move_first_extent(hfs_volume* vol, const char* name, uint32_t hint) {
    hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, name, "r+");
    if (!f) return false;
    const hfs_extent old = f->dataFork.extents[0];
    vol->nextAllocation = hint;
    hfs_extent run{0, old.blockCount};
    bool ok = hfs_allocate_extent(vol, &run) == 0;
    if (ok && hfs_move_extent(f, 0, &old, &run, 1, nullptr, nullptr) != 0) {
        hfs_blocks_mark_free(vol, run);
        ok = false;
    }
    if (ok) ok = hfs_blocks_mark_free(vol, old) == 0;
    return hfs_file_close(f) == 0 && ok;
}

// A volume of `type` with eight files written 64 KiB at a time in turn (so
// their extents interleave and spill into overflow records), small files,
// a resource fork, and three of the big files deleted again. A
// journaled volume has its journal and info block moved near the end first.
bool make_volume(const std::string& path, uint32_t type, bool journaled) {
    write_file(path, "");
    std::filesystem::resize_file(path, kImageBytes);
    Disk d(path);
    hfs_format_params p{};
    p.fsType = type;
    if (type == HFS_FS_HFSX) p.flags |= HFS_FORMAT_CASE_SENSITIVE;
    if (journaled) p.flags |= HFS_FORMAT_JOURNALED;
    p.volumeName = "Resized";
    p.encoding = -1;
    hfs_volume* vol = hfs_fs_create(d.get(), kOffsetSectors * 512, kVolumeBytes, &p);
    if (!vol) return false;
    bool ok = true;
    if (journaled) {
        const uint32_t end = vol->totalBlocks;
        ok = move_first_extent(vol, ".journal", end - 2600) && move_first_extent(vol, ".journal_info_block", end - 300);
        // The files go above the journal's old place, which stays free for
        // the journal to come back to.
        vol->nextAllocation = uint32_t(vol->journalInfo.size / vol->blockSize) + 8;
    }
    std::vector<hfs_file*> files;
    for (int i = 0; ok && i < 8; ++i) {
        const std::string name = "big" + std::to_string(i);
        hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x51565453u, 0u);
        ok = f != nullptr;
        if (f) files.push_back(f);
    }
    for (int round = 0; ok && round < 20; ++round) {
        for (size_t i = 0; ok && i < files.size(); ++i) {
            const std::string piece = content(65536, uint32_t(round * 16 + i));
            ok = hfs_write(files[i], 0, uint64_t(round) * 65536, piece.data(), 65536) == 65536;
        }
    }
    if (ok) {
        const std::string rsrc = content(300000, 99);
        ok = hfs_write(files[2], 1, 0, rsrc.data(), uint32_t(rsrc.size())) == int64_t(rsrc.size());
    }
    for (hfs_file* f : files) ok = hfs_file_close(f) == 0 && ok;
    for (int i = 0; ok && i < 12; ++i) {
        const std::string name = "note" + std::to_string(i);
        const std::string data = content(1000 + size_t(i) * 5000, uint32_t(200 + i));
        hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x51565453u, 0u);
        ok = f && hfs_write(f, 0, 0, data.data(), uint32_t(data.size())) == int64_t(data.size());
        if (f) ok = hfs_file_close(f) == 0 && ok;
    }
    for (const char* gone : {"big1", "big4", "big6"}) ok = ok && hfs_file_delete(vol, HFS_ROOT_FOLDER_ID, gone) == 0;
    return hfs_close(vol) == 0 && d.close() == 0 && ok;
}

std::string tsk(const std::string& tool, const std::string& image, const std::string& rest = "") {
    return run(tool + " -o " + std::to_string(kOffsetSectors) + " " + quote(image) + (rest.empty() ? "" : " " + rest)).out;
}

// path -> inode of every regular file and folder fls lists.
std::map<std::string, uint32_t> listing(const std::string& image) {
    std::map<std::string, uint32_t> out;
    std::istringstream in(tsk("fls -r -p", image));
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 5) continue;
        out[line.substr(tab + 1)] = uint32_t(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    return out;
}

// Content hashes of the regular files the engine keeps unchanged (the
// journal's own header changes with every resize).
std::map<std::string, std::string> hashes(const std::string& image, const std::map<std::string, uint32_t>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, inode] : files) {
        if (path[0] == '$' || path.rfind(".journal", 0) == 0 || inode < 16)
            continue;
        const RunResult r = run("icat -o " + std::to_string(kOffsetSectors) + " " + quote(image) + " " +
                                std::to_string(inode) + " | sha256sum");
        out[path] = r.out;
    }
    return out;
}

// Every block number istat reports for an inode's forks.
std::vector<uint64_t> istat_blocks(const std::string& image, uint32_t inode) {
    std::vector<uint64_t> out;
    std::istringstream in(tsk("istat", image, std::to_string(inode)));
    std::string line;
    bool inList = false;
    while (std::getline(in, line)) {
        if (line.find("Fork Blocks:") != std::string::npos) {
            inList = true;
            continue;
        }
        if (!inList) continue;
        if (line.find_first_not_of(" \t") == std::string::npos) {
            inList = false;
            continue;
        }
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            const size_t dash = w.find('-');
            const uint64_t a = std::strtoull(w.c_str(), nullptr, 10);
            out.push_back(a);
            if (dash != std::string::npos) out.push_back(std::strtoull(w.c_str() + dash + 1, nullptr, 10));
        }
    }
    return out;
}

uint32_t be32_at(const std::string& path, uint64_t at) {
    const std::vector<uint8_t> bytes = read_file(path);
    return at + 4 <= bytes.size() ? be32(bytes.data() + at) : 0;
}

uint64_t fsstat_number(const std::string& text, const std::string& label) {
    return std::strtoull(field(text, label).c_str(), nullptr, 10);
}

struct Judged {
    uint64_t lastBlock = 0;   // fsstat's block range end
    uint64_t freeBlocks = 0;
    std::map<std::string, uint32_t> files;
    std::map<std::string, std::string> hashes;
};

Judged judge(const std::string& image) {
    Judged j;
    const std::string st = tsk("fsstat", image);
    const std::string range = field(st, "Block Range:");
    const size_t dash = range.find('-');
    j.lastBlock = dash == std::string::npos ? 0 : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
    j.freeBlocks = fsstat_number(st, "Number of Free Blocks:");
    j.files = listing(image);
    j.hashes = hashes(image, j.files);
    return j;
}

// istat and blkls report nothing at or past block `end`; our check passes.
void expect_inside(const std::string& image, const Judged& j, uint64_t end) {
    for (const auto& [path, inode] : j.files) {
        for (uint64_t b : istat_blocks(image, inode)) {
            EXPECT_LT(b, end) << path;
            if (b >= end) break;
        }
    }
    std::istringstream in(tsk("blkls -a -l", image));
    std::string line;
    uint64_t highest = 0;
    while (std::getline(in, line))
        if (line.size() > 2 && line.compare(line.size() - 2, 2, "|a") == 0 && std::isdigit(uint8_t(line[0])))
            highest = std::max<uint64_t>(highest, std::strtoull(line.c_str(), nullptr, 10));
    EXPECT_EQ(highest, end - 1) << "the last block holds the alternate header";
    const RunResult check =
        run(std::string(QVDRIVE_PATH) + " hfs check " + quote(image) + " --offset " + std::to_string(kOffsetSectors));
    EXPECT_EQ(check.status, 0) << check.out;
}

std::vector<uint32_t> progress_codes;

void record_progress(uint32_t operation, int32_t, void*) {
    if (progress_codes.empty() || progress_codes.back() != operation) progress_codes.push_back(operation);
}

// Resizes through the engine; the error code on failure, else 0.
uint32_t engine_resize(const std::string& image, uint64_t oldBytes, uint64_t newBytes) {
    Disk d(image);
    hfs_clear_errors();
    hfs_volume* vol = open_volume(d, oldBytes, "w");
    if (!vol) return hfs_last_error() ? hfs_last_error() : 1;
    progress_codes.clear();
    vol = hfs_resize(vol, newBytes, record_progress, nullptr, HFS_RESIZE_KEEP_EMBEDDED, 512);
    if (!vol) return hfs_last_error() ? hfs_last_error() : 1;
    const int closed = hfs_close(vol);
    return closed == 0 && d.close() == 0 ? 0 : 1;
}

uint64_t minimum_bytes(const std::string& image) {
    const RunResult r =
        run(std::string(QVDRIVE_PATH) + " hfs limits " + quote(image) + " --offset " + std::to_string(kOffsetSectors));
    return std::strtoull(field(r.out, "\"minimum_bytes\":").c_str(), nullptr, 10);
}

struct ShrinkCase {
    const char* name;
    uint32_t type;
    bool journaled;
};

class ShrinkGrow : public ::testing::TestWithParam<ShrinkCase> {};

// Shrunk to within 1 MiB of the minimum (and the journal's size), then grown past the old size: each
// time every file reads the same, the listing is unchanged, nothing lies
// past the new end, and the check passes.
TEST_P(ShrinkGrow, KeepsEveryFile) {
    if (!have_tool("fsstat") || !have_tool("fls") || !have_tool("icat") || !have_tool("istat") ||
        !have_tool("blkls"))
        return;
    TempDir dir;
    const std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, GetParam().type, GetParam().journaled));
    const Judged before = judge(image);
    ASSERT_EQ(before.lastBlock + 1, kVolumeBytes / 4096);
    ASSERT_GE(before.hashes.size(), 17u);

    const uint64_t minimum = minimum_bytes(image);
    ASSERT_GT(minimum, 0u);
    // Extents move whole into the first free run that holds them: the
    // journal, moved last in catalog file order, needs its old place free.
    const uint64_t slack = (1u << 20) + (GetParam().journaled ? 8u << 20 : 0);
    const uint64_t small = (minimum + slack) / 4096 * 4096;
    ASSERT_EQ(engine_resize(image, kVolumeBytes, small), 0u) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
    EXPECT_EQ(progress_codes, (std::vector<uint32_t>{HFS_PROGRESS_CHECKING, HFS_PROGRESS_COMPACTING,
                                                     HFS_PROGRESS_SHRINKING}));
    const Judged shrunk = judge(image);
    EXPECT_EQ(shrunk.lastBlock + 1, small / 4096);
    EXPECT_EQ(shrunk.files, before.files);
    EXPECT_EQ(shrunk.hashes, before.hashes);
    expect_inside(image, shrunk, small / 4096);
    if (GetParam().journaled) {
        // The info block names the journal's new place.
        const uint64_t base = kOffsetSectors * 512;
        const uint64_t info = base + uint64_t(be32_at(image, base + 1024 + 12)) * 4096;
        const uint64_t offset = uint64_t(be32_at(image, info + 36)) << 32 | be32_at(image, info + 40);
        const std::vector<uint64_t> journal = istat_blocks(image, shrunk.files.at(".journal"));
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(offset, journal[0] * 4096);
        EXPECT_LT(journal.back(), small / 4096);
    }

    const uint64_t large = kVolumeBytes + (16u << 20);
    ASSERT_EQ(engine_resize(image, small, large), 0u);
    EXPECT_EQ(progress_codes.front(), HFS_PROGRESS_GROWING);
    const Judged grown = judge(image);
    EXPECT_EQ(grown.lastBlock + 1, large / 4096);
    EXPECT_EQ(grown.freeBlocks, shrunk.freeBlocks + (large - small) / 4096);
    EXPECT_EQ(grown.files, before.files);
    EXPECT_EQ(grown.hashes, before.hashes);
    expect_inside(image, grown, large / 4096);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ShrinkGrow,
                         ::testing::Values(ShrinkCase{"plain", HFS_FS_HFS_PLUS, false},
                                           ShrinkCase{"journaled", HFS_FS_HFS_PLUS, true},
                                           ShrinkCase{"hfsx", HFS_FS_HFSX, true}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& i) { return std::string(i.param.name); });

// A volume whose file "frag" has twenty extents (eight in its fork, two
// overflow records), interleaved with those of "pad".
bool make_fragmented(const std::string& path) {
    write_file(path, "");
    std::filesystem::resize_file(path, kImageBytes);
    Disk d(path);
    hfs_format_params p{};
    p.fsType = HFS_FS_HFS_PLUS;
    p.volumeName = "Split";
    p.encoding = -1;
    hfs_volume* vol = hfs_fs_create(d.get(), kOffsetSectors * 512, kVolumeBytes, &p);
    if (!vol) return false;
    hfs_file* frag = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, "frag", "w", 0x54455854u, 0x51565453u, 0u);
    hfs_file* pad = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, "pad", "w", 0x54455854u, 0x51565453u, 0u);
    bool ok = frag && pad;
    for (int round = 0; ok && round < 20; ++round) {
        const std::string a = content(65536, uint32_t(round)), b = content(65536, uint32_t(round + 100));
        ok = hfs_write(frag, 0, uint64_t(round) * 65536, a.data(), 65536) == 65536 &&
             hfs_write(pad, 0, uint64_t(round) * 65536, b.data(), 65536) == 65536;
    }
    if (frag) ok = hfs_file_close(frag) == 0 && ok;
    if (pad) ok = hfs_file_close(pad) == 0 && ok;
    return hfs_close(vol) == 0 && d.close() == 0 && ok;
}

hfs_split_step failing_step;
uint32_t failing_index;
bool fault_armed;

int fail_one_step(hfs_split_step step, uint32_t index) {
    return fault_armed && step == failing_step && index == failing_index ? 1 : 0;
}

struct SplitCase {
    uint32_t slot;          // the extent split, one block after its start
    bool fails;             // a fault armed at all
    hfs_split_step step;
    uint32_t index;
    bool splits;            // the fork has 21 extents afterwards
};

// A fault at any step of a split, in every kind of group, leaves the fork
// as it was (the old records that were removed put back); our check passes
// and sleuthkit reads the same bytes from the same blocks either way.
TEST(Split, FailureAtEachStepLeavesAConsistentVolume) {
    if (!have_tool("icat") || !have_tool("istat") || !have_tool("fls")) return;
    TempDir dir;
    const std::string original = dir.file("frag.img");
    ASSERT_TRUE(make_fragmented(original));
    const std::map<std::string, uint32_t> files = listing(original);
    ASSERT_TRUE(files.count("frag") && files.count("pad"));
    const std::map<std::string, std::string> sums = hashes(original, files);
    const std::vector<uint64_t> fragBlocks = istat_blocks(original, files.at("frag"));
    ASSERT_EQ(fragBlocks.size(), 40u) << "twenty runs";

    const SplitCase cases[] = {
        {3, false, HFS_SPLIT_RESERVE, 0, true},   {3, true, HFS_SPLIT_RESERVE, 0, false},
        {3, true, HFS_SPLIT_INSERT, 0, false},    {3, true, HFS_SPLIT_INSERT, 1, false},
        {3, true, HFS_SPLIT_SWITCH, 0, false},    {3, true, HFS_SPLIT_REMOVE, 0, false},
        {3, true, HFS_SPLIT_REMOVE, 1, false},    {7, false, HFS_SPLIT_RESERVE, 0, true},
        {7, true, HFS_SPLIT_INSERT, 1, false},    {7, true, HFS_SPLIT_REMOVE, 1, false},
        {10, false, HFS_SPLIT_RESERVE, 0, true},  {10, true, HFS_SPLIT_INSERT, 0, false},
        {10, true, HFS_SPLIT_SWITCH, 0, false},   {10, true, HFS_SPLIT_REMOVE, 0, false},
        {19, false, HFS_SPLIT_RESERVE, 0, true},  {19, true, HFS_SPLIT_SWITCH, 0, false},
    };
    hfs_split_fault_hook = fail_one_step;
    for (const SplitCase& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot) + (c.fails ? " step " + std::to_string(c.step) + "." +
                                                                      std::to_string(c.index)
                                                                : " no fault"));
        const std::string image = dir.file("case.img");
        std::filesystem::copy_file(original, image, std::filesystem::copy_options::overwrite_existing);
        {
            Disk d(image);
            hfs_volume* vol = open_volume(d, kVolumeBytes, "w");
            ASSERT_TRUE(vol);
            hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, "frag", "r+");
            ASSERT_TRUE(f);
            std::vector<hfs_extent> before(64);
            uint32_t count = 64;
            ASSERT_EQ(hfs_fork_get_extents(f, 0, before.data(), &count), 0);
            ASSERT_EQ(count, 20u);
            uint32_t block = 1;
            for (uint32_t s = 0; s < c.slot; ++s) block += before[s].blockCount;
            failing_step = c.step;
            failing_index = c.index;
            fault_armed = c.fails;
            const int r = hfs_fork_split_extent(f, 0, block);
            fault_armed = false;
            EXPECT_EQ(r == 0, c.splits);
            std::vector<hfs_extent> after(64);
            count = 64;
            ASSERT_EQ(hfs_fork_get_extents(f, 0, after.data(), &count), 0);
            EXPECT_EQ(count, c.splits ? 21u : 20u);
            EXPECT_EQ(hfs_file_close(f), 0);
            EXPECT_EQ(hfs_close(vol), 0);
        }
        const RunResult check = run(std::string(QVDRIVE_PATH) + " hfs check " + quote(image) + " --offset " +
                                    std::to_string(kOffsetSectors));
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(hashes(image, files), sums);
        std::vector<uint64_t> runs = istat_blocks(image, files.at("frag"));
        // The same blocks in the same order, one run possibly cut in two.
        std::vector<uint64_t> joined;
        for (size_t k = 0; k + 1 < runs.size(); k += 2) {
            if (!joined.empty() && joined.back() + 1 == runs[k])
                joined.back() = runs[k + 1];
            else
                joined.insert(joined.end(), {runs[k], runs[k + 1]});
        }
        EXPECT_EQ(joined, fragBlocks);
    }
    hfs_split_fault_hook = nullptr;
}

// A fresh volume of `bytes` with `blockSize` blocks at the test offset of an
// image of `imageBytes`; the handle closed.
bool make_empty(const std::string& path, uint64_t imageBytes, uint64_t bytes, uint32_t blockSize,
                uint32_t catalogClumpBlocks = 0) {
    write_file(path, "");
    std::filesystem::resize_file(path, imageBytes);
    Disk d(path);
    hfs_format_params p{};
    p.fsType = HFS_FS_HFS_PLUS;
    p.blockSize = blockSize;
    p.catalogClumpBlocks = catalogClumpBlocks;
    p.volumeName = "Limits";
    p.encoding = -1;
    hfs_volume* vol = hfs_fs_create(d.get(), kOffsetSectors * 512, bytes, &p);
    return vol && hfs_close(vol) == 0 && d.close() == 0;
}

std::string digest(const std::string& path) { return run("sha256sum < " + quote(path)).out; }

// The smallest size is what fsstat counts in use, never 0; the largest is
// 2^32 - 1024 blocks.
TEST(Limits, MatchTheFormulas) {
    if (!have_tool("fsstat")) return;
    TempDir dir;
    struct Case {
        uint32_t blockSize;
        bool filled;
        uint64_t maximum;
    };
    for (const Case c : {Case{512, false, 2199022731264ull}, Case{4096, false, 17592181850112ull},
                         Case{16384, false, 70368727400448ull}, Case{4096, true, 17592181850112ull}}) {
        SCOPED_TRACE(std::to_string(c.blockSize) + (c.filled ? " filled" : " empty"));
        const std::string image = dir.file("limits.img");
        ASSERT_TRUE(c.filled ? make_volume(image, HFS_FS_HFS_PLUS, true)
                             : make_empty(image, kImageBytes, kVolumeBytes, c.blockSize));
        const std::string st = tsk("fsstat", image);
        const std::string range = field(st, "Block Range:");
        const uint64_t total = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 10) + 1;
        const uint64_t free = fsstat_number(st, "Number of Free Blocks:");
        EXPECT_EQ(fsstat_number(st, "Allocation Block Size:"), c.blockSize);
        const RunResult r = run(std::string(QVDRIVE_PATH) + " hfs limits " + quote(image) + " --offset " +
                                std::to_string(kOffsetSectors));
        ASSERT_EQ(r.status, 0) << r.out;
        // The blocks in use, when they lie low (an empty volume); a
        // fragmented one needs more, as extents move whole, and never all.
        const uint64_t used = (total - free) * c.blockSize;
        EXPECT_GT(used, 0u);
        const uint64_t minimum = std::strtoull(field(r.out, "\"minimum_bytes\":").c_str(), nullptr, 10);
        if (c.filled) {
            EXPECT_GT(minimum, used);
            EXPECT_LT(minimum, total * c.blockSize);
        } else {
            EXPECT_EQ(minimum, used);
        }
        EXPECT_EQ(std::strtoull(field(r.out, "\"maximum_bytes\":").c_str(), nullptr, 10), c.maximum);
        EXPECT_EQ(std::strtoull(field(r.out, "\"minimum_blocks\":").c_str(), nullptr, 10), (minimum + 511) / 512);
        EXPECT_EQ(std::strtoull(field(r.out, "\"maximum_blocks\":").c_str(), nullptr, 10), c.maximum / 512);
    }
}

// Sizes outside the limits are refused by the tool before anything is
// written: the image keeps every byte and its length.
TEST(Limits, RefusedResizesLeaveTheImageAsItWas) {
    TempDir dir;
    const std::string image = dir.file("refused.img");
    ASSERT_TRUE(make_volume(image, HFS_FS_HFS_PLUS, true));
    const std::string before = digest(image);
    const uint64_t minimumBlocks = minimum_bytes(image) / 512;
    for (const uint64_t blocks : {minimumBlocks - 8, uint64_t(64), uint64_t(34359730176ull + 8)}) {
        SCOPED_TRACE(blocks);
        const RunResult r = run(std::string(QVDRIVE_PATH) + " hfs resize " + quote(image) + " --size " +
                                std::to_string(blocks) + " --offset " + std::to_string(kOffsetSectors));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("outside the volume's limits"), std::string::npos) << r.out;
        EXPECT_EQ(std::filesystem::file_size(image), kImageBytes);
        EXPECT_EQ(digest(image), before);
    }
}

// The tool's resize: progress titles on standard error, the volume judged
// by fsstat afterwards.
TEST(Limits, ToolResizesWithProgress) {
    if (!have_tool("fsstat")) return;
    TempDir dir;
    const std::string image = dir.file("tool.img");
    ASSERT_TRUE(make_volume(image, HFS_FS_HFS_PLUS, false));
    const uint64_t blocks = (minimum_bytes(image) + (2u << 20)) / 4096 * 8;
    const RunResult r = run(std::string(QVDRIVE_PATH) + " hfs resize " + quote(image) + " --size " +
                            std::to_string(blocks) + " --offset " + std::to_string(kOffsetSectors));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {"Checking filesystem\n", "Compacting filesystem: ", "Shrinking filesystem structures\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(field(tsk("fsstat", image), "Block Range:"), "0 - " + std::to_string(blocks / 8 - 1));
    // Growing past the image's end extends the image.
    const uint64_t grown = kImageBytes / 512;
    const RunResult g = run(std::string(QVDRIVE_PATH) + " hfs resize " + quote(image) + " --size " +
                            std::to_string(grown) + " --offset " + std::to_string(kOffsetSectors));
    ASSERT_EQ(g.status, 0) << g.out;
    EXPECT_NE(g.out.find("Growing filesystem structures: 100%"), std::string::npos) << g.out;
    EXPECT_EQ(std::filesystem::file_size(image), kImageBytes + kOffsetSectors * 512);
    EXPECT_EQ(field(tsk("fsstat", image), "Block Range:"), "0 - " + std::to_string(grown / 8 - 1));
}

// The engine's own refusals and the cases that move nothing.
TEST(Resize, EdgeCases) {
    if (!have_tool("fsstat")) return;
    TempDir dir;
    const std::string image = dir.file("edge.img");
    const uint64_t base = kOffsetSectors * 512;

    // The same block count: the headers only, the alternate one at the new end.
    ASSERT_TRUE(make_empty(image, kImageBytes, kVolumeBytes, 4096));
    ASSERT_EQ(engine_resize(image, kVolumeBytes, kVolumeBytes + 3072), 0u);
    EXPECT_TRUE(progress_codes.empty());
    EXPECT_EQ(be32_at(image, base + kVolumeBytes + 3072 - 1024) >> 16, 0x482Bu);

    // Data already below the new end: checking, then shrinking, no compaction.
    ASSERT_TRUE(make_empty(image, kImageBytes, kVolumeBytes, 4096));
    ASSERT_EQ(engine_resize(image, kVolumeBytes, kVolumeBytes - (16u << 20)), 0u);
    EXPECT_EQ(progress_codes, (std::vector<uint32_t>{HFS_PROGRESS_CHECKING, HFS_PROGRESS_SHRINKING}));
    EXPECT_EQ(field(tsk("fsstat", image), "Block Range:"), "0 - " + std::to_string((48u << 20) / 4096 - 1));

    // Fewer blocks than are in use: error 52 before anything moves.
    ASSERT_TRUE(make_volume(image, HFS_FS_HFS_PLUS, false));
    const Judged before = judge(image);
    const uint64_t usedBytes = (before.lastBlock + 1 - before.freeBlocks) * 4096;
    EXPECT_EQ(engine_resize(image, kVolumeBytes, usedBytes - 4096), 52u);
    const Judged after = judge(image);
    EXPECT_EQ(after.lastBlock, before.lastBlock);
    EXPECT_EQ(after.freeBlocks, before.freeBlocks);
    EXPECT_EQ(after.hashes, before.hashes);

    // Beyond the device: error 49.
    EXPECT_EQ(engine_resize(image, kVolumeBytes, kImageBytes), 49u);

    // Growing past 500 MiB raises a catalog clump below 1 MiB to 1 MiB.
    ASSERT_TRUE(make_empty(image, 640ull << 20, 400ull << 20, 4096, 128));
    const uint64_t clumpAt = base + 1024 + 272 + 8;
    ASSERT_LT(be32_at(image, clumpAt), 1048576u);
    ASSERT_EQ(engine_resize(image, 400ull << 20, 600ull << 20), 0u);
    EXPECT_EQ(be32_at(image, clumpAt), 1048576u);
    EXPECT_EQ(field(tsk("fsstat", image), "Block Range:"), "0 - " + std::to_string((600u << 20) / 4096 - 1));

    // More than 2^32 - 1024 blocks: error 51.
    ASSERT_TRUE(make_empty(image, (2ull << 40) + (64ull << 20), 32ull << 20, 512));
    EXPECT_EQ(engine_resize(image, 32ull << 20, 2ull << 40), 51u);
}

// Extents against the limit: one ending exactly there stays, one crossing
// it is cut where it crosses and only its tail moves, and with no free run
// long enough below the limit the move fails (53, then 153) with the fork
// unchanged.
TEST(Relocate, ExtentsAgainstTheLimit) {
    if (!have_tool("istat") || !have_tool("icat")) return;
    TempDir dir;
    const std::string image = dir.file("limit.img");
    ASSERT_TRUE(make_empty(image, kImageBytes, kVolumeBytes, 4096));
    struct Case {
        uint32_t below;   // the extent's blocks below the limit
        uint32_t above;   // and past it
        bool room;        // a free run for the moved part exists below the limit
        std::vector<uint64_t> runs;  // istat's runs afterwards, relative to the extent's start
        uint32_t error;
    };
    // Runs that moved are marked by a start below the extent's (written as
    // UINT64_MAX, only their length compared).
    constexpr uint64_t kMoved = ~0ull;
    const Case cases[] = {
        {100, 0, true, {0, 99}, 0},
        {10, 90, true, {0, 9, kMoved, 90}, 0},
        {0, 100, true, {kMoved, 100}, 0},
        {10, 90, false, {0, 99}, 153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.below) + "+" + std::to_string(c.above) + (c.room ? "" : " no room"));
        ASSERT_TRUE(make_empty(image, kImageBytes, kVolumeBytes, 4096));
        Disk d(image);
        hfs_volume* vol = open_volume(d, kVolumeBytes, "w");
        ASSERT_TRUE(vol);
        // The file's one extent at 8000; with no room, everything else below
        // the limit is taken first.
        hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, "edge", "w", 0x54455854u, 0x51565453u, 0u);
        ASSERT_TRUE(f);
        const uint32_t count = c.below + c.above;
        vol->nextAllocation = 8000;
        hfs_extent extent{0, count};
        ASSERT_EQ(hfs_allocate_extent(vol, &extent), 0);
        ASSERT_EQ(hfs_fork_append_extent(f, 0, extent, 0), 0);
        f->dataFork.logicalSize = uint64_t(count) * 4096;
        ASSERT_EQ(f->dataFork.extents[0].startBlock, 8000u);
        ASSERT_EQ(f->dataFork.extents[0].blockCount, count);
        const std::string data = content(size_t(count) * 4096, count + c.below);
        ASSERT_EQ(hfs_write(f, 0, 0, data.data(), uint32_t(data.size())), int64_t(data.size()));
        const uint32_t limit = 8000 + c.below;
        if (!c.room) {
            vol->nextAllocation = 0;
            for (;;) {
                hfs_extent run{0, 1};
                vol->allocationLimit = limit;
                if (hfs_allocate_extent(vol, &run) != 0) break;
            }
        }
        hfs_set_allocation_limit(vol, limit);
        hfs_clear_errors();
        const int r = hfs_relocate_extents(vol, f->fileID, 0, &f->dataFork, 1);
        hfs_set_allocation_limit(vol, 0);
        EXPECT_EQ(r == 0, c.error == 0);
        if (c.error) {
            EXPECT_EQ(hfs_last_error(), c.error);
        }
        const uint32_t id = f->fileID;
        EXPECT_EQ(hfs_file_close(f), 0);
        EXPECT_EQ(hfs_close(vol), 0);
        EXPECT_EQ(d.close(), 0);
        const std::vector<uint64_t> runs = istat_blocks(image, id);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t k = 0; k + 1 < runs.size(); k += 2) {
            if (c.runs[k] == kMoved) {
                EXPECT_LT(runs[k + 1], limit);
                EXPECT_EQ(runs[k + 1] - runs[k] + 1, c.runs[k + 1]);
            } else {
                EXPECT_EQ(runs[k], 8000 + c.runs[k]);
                EXPECT_EQ(runs[k + 1], 8000 + c.runs[k + 1]);
            }
        }
        const RunResult sum = run("icat -o " + std::to_string(kOffsetSectors) + " " + quote(image) + " " +
                                  std::to_string(id) + " | sha256sum");
        write_file(dir.file("expected"), data);
        EXPECT_EQ(sum.out, run("sha256sum < " + quote(dir.file("expected"))).out);
    }
}

// A shrink the free runs cannot hold (the journal finds no run of its
// length below the new end) between the blocks in use and the smallest
// reachable size: the engine finds so in memory and refuses with error 153
// before anything moves, so the volume keeps its size, every file where it
// was and a clean check; the tool refuses such a size as below the limits.
// The reported minimum itself is reached.
TEST(Limits, FragmentedShrinkFailsConsistently) {
    if (!have_tool("fsstat") || !have_tool("icat") || !have_tool("istat") || !have_tool("blkls")) return;
    TempDir dir;
    const std::string image = dir.file("fragmented.img");
    ASSERT_TRUE(make_volume(image, HFS_FS_HFS_PLUS, true));
    const Judged before = judge(image);
    // The blocks in use (blkls's lines after its header, which names the time).
    auto in_use = [&]() {
        const std::string all = tsk("blkls -a -l", image);
        return all.substr(all.find("addr|alloc"));
    };
    const std::string layout = in_use();
    const uint64_t used = (before.lastBlock + 1 - before.freeBlocks) * 4096;
    const uint64_t reachable = minimum_bytes(image);
    ASSERT_GT(reachable, used + (1u << 20)) << "the fixture should be fragmented";
    EXPECT_EQ(engine_resize(image, kVolumeBytes, used + (1u << 20)), 153u);
    const RunResult r = run(std::string(QVDRIVE_PATH) + " hfs resize " + quote(image) + " --size " +
                            std::to_string((used + (1u << 20)) / 512) + " --offset " + std::to_string(kOffsetSectors));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("outside the volume's limits"), std::string::npos) << r.out;
    const Judged after = judge(image);
    EXPECT_EQ(after.lastBlock, before.lastBlock);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.hashes, before.hashes);
    EXPECT_TRUE(in_use() == layout) << "no extent moved";
    expect_inside(image, after, after.lastBlock + 1);

    ASSERT_EQ(engine_resize(image, kVolumeBytes, reachable), 0u);
    const Judged shrunk = judge(image);
    EXPECT_EQ(shrunk.lastBlock + 1, reachable / 4096);
    EXPECT_EQ(shrunk.hashes, before.hashes);
    expect_inside(image, shrunk, shrunk.lastBlock + 1);
}

// A full volume grown 128-fold: its bitmap finds no free run and takes the
// blocks just past those its old bytes describe; the filler file, the
// check and sleuthkit's view of the blocks agree afterwards.
TEST(Resize, FullVolumeGrowsItsBitmapIntoTheNewArea) {
    if (!have_tool("fsstat") || !have_tool("istat") || !have_tool("icat")) return;
    TempDir dir;
    const std::string image = dir.file("full.img");
    const uint64_t small = 32ull << 20, large = 4ull << 30;
    ASSERT_TRUE(make_empty(image, large + (2u << 20), small, 4096));
    std::string data;
    {
        Disk d(image);
        hfs_volume* vol = open_volume(d, small, "w");
        ASSERT_TRUE(vol);
        hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, "filler", "w", 0x54455854u, 0x51565453u, 0u);
        ASSERT_TRUE(f);
        data = content(size_t(vol->freeBlocks) * 4096, 7);
        ASSERT_EQ(hfs_write(f, 0, 0, data.data(), uint32_t(data.size())), int64_t(data.size()));
        EXPECT_EQ(vol->freeBlocks, 0u);
        EXPECT_EQ(hfs_file_close(f), 0);
        EXPECT_EQ(hfs_close(vol), 0);
    }
    const uint32_t oldBlocks = uint32_t(small / 4096);
    ASSERT_EQ(engine_resize(image, small, large), 0u) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
    const Judged grown = judge(image);
    EXPECT_EQ(grown.lastBlock + 1, large / 4096);
    // blkls: the blocks past the old end in use are the bitmap's new ones,
    // right after it, and the alternate header's block.
    std::istringstream in(tsk("blkls -a -l", image));
    std::string line;
    std::vector<uint64_t> added;
    while (std::getline(in, line))
        if (line.size() > 2 && line.compare(line.size() - 2, 2, "|a") == 0 && std::isdigit(uint8_t(line[0]))) {
            const uint64_t b = std::strtoull(line.c_str(), nullptr, 10);
            if (b >= oldBlocks) added.push_back(b);
        }
    // The old bitmap's one block described 32768 blocks; its new ones follow.
    const uint64_t bitmapBlocks = (large / 4096 / 8 + 4095) / 4096;
    ASSERT_GE(added.size(), 2u);
    EXPECT_EQ(added.front(), 4096u * 8);
    EXPECT_EQ(added.back(), large / 4096 - 1);
    EXPECT_EQ(added.size() - 1, bitmapBlocks - 1);
    // The old end-reserved block is free now.
    EXPECT_EQ(grown.freeBlocks, large / 4096 - (oldBlocks - 1) - added.size());
    // The bitmap as sleuthkit reads it covers the new blocks.
    const RunResult bits = run("icat -o " + std::to_string(kOffsetSectors) + " " + quote(image) + " 6 | wc -c");
    EXPECT_GE(std::strtoull(bits.out.c_str(), nullptr, 10), large / 4096 / 8);
    write_file(dir.file("expected"), data);
    EXPECT_EQ(grown.hashes.at("filler"), run("sha256sum < " + quote(dir.file("expected"))).out);
    expect_inside(image, grown, large / 4096);
}

}  // namespace

namespace {

// An xorriso volume grown by the engine, so that it has free space: its
// extents overflow file's clump is one block, and the file cannot overflow.
// Files then written a piece of each in turn fill overflow records, which
// the extents tree grows for again and again: one run of what it lacks at
// least doubles it each time, so its eight slots suffice. Judged by icat
// and the check.
TEST(Resize, ExtentsTreeOfAForeignVolumeGrowsWithoutRunningOutOfSlots) {
    for (const char* t : {"xorriso", "mmls", "icat", "fls"})
        if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    const std::string iso = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, iso, "OVERFLOW", {"seed"});
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> x = read_file(iso);
    const std::string image = dir.file("grown.img");
    std::string bytes(kImageBytes, '\0');
    std::memcpy(bytes.data() + kOffsetSectors * 512, x.data() + part.start * 512, size_t(part.length) * 512);
    write_file(image, bytes);
    unlock_volume(image, int64_t(kOffsetSectors), part.length);
    const uint64_t grown = 96ull << 20;
    ASSERT_EQ(engine_resize(image, uint64_t(part.length) * 512, grown), 0u)
        << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
    std::map<std::string, std::string> written;
    {
        Disk d(image);
        hfs_volume* vol = open_volume(d, grown, "w");
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(vol->extentsFile.dataFork.clumpSize, vol->blockSize);  // one block, as xorriso leaves it
        std::vector<hfs_file*> files;
        for (int i = 0; i < 24; ++i) {
            const std::string name = "piecewise" + std::to_string(i);
            files.push_back(hfs_file_open(vol, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x51565453u, 0u));
            ASSERT_NE(files.back(), nullptr);
        }
        for (int round = 0; round < 60; ++round)
            for (int i = 0; i < 24; ++i) {
                std::string& b = written["piecewise" + std::to_string(i)];
                const std::string piece = content(vol->blockSize, uint32_t(round * 24 + i));
                ASSERT_EQ(hfs_write(files[i], 0, b.size(), piece.data(), uint32_t(piece.size())), int64_t(piece.size()))
                    << "round " << round << ": " << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
                b += piece;
            }
        for (hfs_file* f : files) EXPECT_EQ(hfs_file_close(f), 0);
        EXPECT_GT(vol->extentsTree->header.leafRecords, 100u);
        uint32_t slots = 0;
        for (const hfs_extent& e : vol->extentsFile.dataFork.extents) slots += e.blockCount ? 1 : 0;
        EXPECT_LE(slots, 8u);
        hfs_check_report report{};
        EXPECT_EQ(hfs_check_volume(vol, &report), 0);
        EXPECT_EQ(hfs_close(vol), 0);
    }
    const std::string listing = run("fls -f hfs -o " + std::to_string(kOffsetSectors) + " " + quote(image)).out;
    for (const auto& [name, b] : written) {
        const size_t at = listing.find("\t" + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        const size_t start = listing.rfind(' ', at) + 1;
        const std::string inode = listing.substr(start, listing.find(':', start) - start);
        EXPECT_EQ(run("icat -f hfs -o " + std::to_string(kOffsetSectors) + " " + quote(image) + " " + inode).out, b)
            << name;
    }
}

}  // namespace
