// B-tree rebuilds: a fragmented catalog of 10 000 files rebuilt whole, the
// key order changed and changed back, a stopped copy, and qvdrive's rebuild
// of both trees; judged by fls, icat and our own check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsImage.h"
#include "HfsVolumeFixture.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Installs its hooks for one scope, and the destructor puts default-constructed ones back. Each
// test declares it first, so it is destroyed last and the closes made while the test unwinds still
// log through these hooks.
struct QuietLog {
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
};

// Five zero-padded digits make name order the same as number order up to 99999. Index 42 gives
// "file-00042.txt", 14 characters, and even a ten-digit index fits the 32-byte buffer.
std::string file_name(uint32_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%05u.txt", i);
    return name;
}

// A volume whose catalog grows one block at a time between the files' own
// blocks, so that its fork runs into overflow records.
bool make_fragmented(const std::string& path, uint64_t bytes, uint32_t files, uint32_t fsType = HFS_FS_HFS_PLUS) {
    Image img(path, bytes);
    hfs_format_params p{};
    p.fsType = fsType;
    p.volumeName = "Rebuilt";
    p.encoding = 0;
    p.blockSize = 4096;
    p.catalogNodeSize = 4096;
    // Nodes and blocks are both 4096 bytes, so with one-block clumps each new catalog node asks
    // for a single block. Every file also takes a block for its 14 bytes of data, which keeps the
    // catalog's blocks from lying next to each other. A larger clump would leave fewer, longer
    // extents and might never reach the overflow tree.
    p.catalogClumpBlocks = 1;
    p.dataClumpBlocks = 1;
    hfs_volume* v = hfs_fs_create(img.c(), 0, bytes, &p);
    if (!v) return false;
    bool ok = true;
    for (uint32_t i = 0; i < files && ok; ++i) {
        const std::string name = file_name(i);
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0x54455854u, 0x51767274u, 0u);
        // Each file holds its own name as its data, so a later read shows whether a catalog record
        // still points at the right blocks. A null handle or a short write clears ok and ends the
        // loop.
        ok = f && hfs_write(f, 0, 0, name.data(), uint32_t(name.size())) == int64_t(name.size());
        if (f && hfs_file_close(f) != 0) ok = false;
    }
    // The volume is closed first in the chain, so it is closed even after a failed write; ok comes
    // last and still turns the result false.
    return hfs_close(v) == 0 && img.close() == 0 && ok;
}

// Leaf records of the extents overflow tree that belong to a file ID.
uint32_t overflow_records(hfs_volume* v, uint32_t fileID) {
    // The keys are read in the HFS+ layout without their length field: fork type at byte 0,
    // padding at 1, file ID at bytes 2 to 5. That is why a key needs at least 6 bytes. The fork
    // type is not compared, so records of both forks count.
    const Walk w = walk_leaves(v->extentsTree);
    uint32_t n = 0;
    for (const auto& key : w.keys)
        if (key.size() >= 6 && be32(key.data() + 2) == fileID) ++n;
    return n;
}

struct CheckResult {
    // Stays -1 when the volume could not be opened, which differs from the 0 the tests expect of a
    // consistent volume. The other fields mean something only when this is not -1.
    int consistent = -1;
    int bitmapMatches = 0;
    uint32_t catalogOverflow = 0;
};

// Reopens the image read-only, so it judges what reached the disk and not the state of an earlier
// handle. Callers close their own Image before calling it.
CheckResult check_image(const std::string& path, uint64_t bytes) {
    CheckResult r;
    Image img(path);
    hfs_volume* v = hfs_open(img.c(), 0, 0, bytes, "r");
    if (!v) return r;
    hfs_check_report report{};
    r.consistent = hfs_check_volume(v, &report);
    r.bitmapMatches = report.bitmapMatches;
    r.catalogOverflow = overflow_records(v, HFS_CATALOG_FILE_ID);
    hfs_close(v);
    return r;
}

std::string fls(const std::string& path) { return run("fls -r -p " + quote(path)).out; }

TEST(HfsRebuild, CatalogOfTenThousandFiles) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("big.img");
    const uint64_t bytes = 256 * MiB;
    ASSERT_TRUE(make_fragmented(path, bytes, 10000));
    const CheckResult before = check_image(path, bytes);
    ASSERT_EQ(before.consistent, 0);
    // Without overflow records at the start, finding none after the rebuild would prove nothing.
    ASSERT_GT(before.catalogOverflow, 0u) << "the catalog should have run into overflow records";
    if (!have_tool("fls") || !have_tool("icat")) return;
    const std::string listing = fls(path);
    ASSERT_NE(listing.find(file_name(9999)), std::string::npos);

    {
        Image img(path);
        hfs_volume* v = hfs_open(img.c(), 0, 0, bytes, "w");
        ASSERT_NE(v, nullptr);
        // These counts are taken before the rebuild because the call replaces the tree behind
        // v->catalogTree; the old header must not be read through the handle afterwards.
        const uint32_t files = v->fileCount, nextID = v->nextCatalogID;
        const uint32_t leaves = v->catalogTree->header.leafRecords;
        hfs_clear_errors();
        ASSERT_EQ(hfs_rebuild_btree(&v->catalogFile, &v->catalogTree, HFS_KEY_CASE_FOLDING, hfs_cat_key_compare_hfsplus,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 1),
                  0)
            << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
        ASSERT_NE(v->catalogTree, nullptr);
        EXPECT_EQ(v->catalogTree->header.leafRecords, leaves);
        EXPECT_EQ(v->fileCount, files);
        EXPECT_EQ(v->nextCatalogID, nextID) << "the new tree needs no catalog record";
        EXPECT_EQ(overflow_records(v, HFS_CATALOG_FILE_ID), 0u);
        // The fork's own extent slots must add up to its whole length. Together with the zero
        // overflow count this shows that the new catalog is described entirely by the volume
        // header.
        uint32_t slotBlocks = 0;
        for (const hfs_extent& e : v->catalogFile.dataFork.extents) slotBlocks += e.blockCount;
        EXPECT_EQ(slotBlocks, v->catalogFile.dataFork.totalBlocks);
        // Files are found through the new tree.
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, file_name(4321).c_str(), "r");
        ASSERT_NE(f, nullptr);
        hfs_file_close(f);
        ASSERT_EQ(hfs_close(v), 0);
        ASSERT_EQ(img.close(), 0);
    }
    const CheckResult after = check_image(path, bytes);
    EXPECT_EQ(after.consistent, 0);
    EXPECT_EQ(after.bitmapMatches, 1);
    EXPECT_EQ(after.catalogOverflow, 0u);
    const std::string relisted = fls(path);
    // fls prints the catalog ID beside each path, so equal text means the same IDs, names and
    // order, not just the same number of files.
    EXPECT_EQ(relisted, listing);
    EXPECT_EQ(relisted.find(".tmp"), std::string::npos);
    // First, middle and last file: icat must return the file's own name, as make_fragmented wrote
    // it. A record pointing at another file's blocks would return a different name.
    for (uint32_t i : {0u, 5000u, 9999u}) {
        const std::string name = file_name(i);
        EXPECT_EQ(run("icat " + quote(path) + " " + fls_id(relisted, name)).out, name);
    }
}

// What the extent-change hook was told.
struct HookLog {
    uint32_t calls = 0;
    std::vector<uint32_t> fileIDs;
    uint64_t blocks = 0;
};

void log_exchange(hfs_volume*, hfs_file* file, int resourceFork, hfs_extent extent, uint32_t kind, void* context) {
    HookLog* log = static_cast<HookLog*>(context);
    // Only data-fork exchanges are counted. Other extent changes made during the rebuild, such as
    // allocations for the temporary file, would upset the block total the test compares.
    if (kind != HFS_EXTENT_EXCHANGED || resourceFork) return;
    ++log->calls;
    log->fileIDs.push_back(file->fileID);
    log->blocks += extent.blockCount;
}

// The lines of a listing, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
    // A final newline adds no empty line, and a last line without one is kept: "b\na\n" and "b\na"
    // both give {"a", "b"}.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// HFSX: the catalog rebuilt into binary order and back into case-folding
// order; each time the leaves follow the new order, fls lists the same files
// in that order.
TEST(HfsRebuild, KeyOrderChangesAndChangesBack) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("x.img");
    const uint64_t bytes = 32 * MiB;
    {
        Image img(path, bytes);
        hfs_format_params p{};
        p.fsType = HFS_FS_HFSX;
        p.volumeName = "Order";
        p.encoding = 0;
        hfs_volume* v = hfs_fs_create(img.c(), 0, bytes, &p);
        ASSERT_NE(v, nullptr);
        for (const char* name : {"alpha", "Beta", "gamma", "Delta", "_under"}) {
            hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name, "w", 0u, 0u, 0u);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(hfs_write(f, 0, 0, name, uint32_t(std::strlen(name))), int64_t(std::strlen(name)));
            hfs_file_close(f);
        }
        ASSERT_EQ(hfs_close(v), 0);
        ASSERT_EQ(img.close(), 0);
    }
    if (!have_tool("fls")) return;
    const std::string listing = fls(path);
    // Case-folding order puts alpha before Beta; binary order would reverse them, since 'B' is
    // 0x42 and 'a' is 0x61. The tab and newline make the search match a whole name.
    EXPECT_LT(listing.find("\talpha\n"), listing.find("\tBeta\n"));
    // Binary order follows the character codes: B 0x42, D 0x44, _ 0x5F, a 0x61, g 0x67. Case
    // folding compares letters as lower case, so _ comes before all of them and Beta falls between
    // alpha and Delta. The key type stored in the header and the compare function must describe
    // the same order.
    struct Step {
        uint8_t type;
        bt_key_compare_fn compare;
        const char* order[5];
    } steps[] = {{HFS_KEY_BINARY_COMPARE, hfs_cat_key_compare_hfsx, {"Beta", "Delta", "_under", "alpha", "gamma"}},
                 {HFS_KEY_CASE_FOLDING, hfs_cat_key_compare_hfsplus, {"_under", "alpha", "Beta", "Delta", "gamma"}}};
    // Both steps work on the same image, so the second starts from the binary tree that the first
    // left behind.
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.type));
        {
            Image img(path);
            hfs_volume* v = hfs_open(img.c(), 0, 0, bytes, "w");
            ASSERT_NE(v, nullptr);
            // The volume keeps a pointer to this log, so it has to live until hfs_close below.
            HookLog hook;
            v->extentChangeHook = log_exchange;
            v->extentChangeContext = &hook;
            const uint32_t oldBlocks = v->catalogFile.dataFork.totalBlocks;
            ASSERT_EQ(hfs_rebuild_btree(&v->catalogFile, &v->catalogTree, s.type, s.compare, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, 1),
                      0);
            // Both forks' extents are reported once the two files have exchanged them.
            EXPECT_GE(hook.calls, 2u);
            EXPECT_NE(std::find(hook.fileIDs.begin(), hook.fileIDs.end(), HFS_CATALOG_FILE_ID), hook.fileIDs.end());
            // The exchange reports the old extents and the new ones. If a catalog of 64 blocks
            // became one of 40, the hook would be told of 104.
            EXPECT_EQ(hook.blocks, uint64_t(oldBlocks) + v->catalogFile.dataFork.totalBlocks);
            ASSERT_EQ(hfs_close(v), 0);
            ASSERT_EQ(img.close(), 0);
        }
        Image img(path);
        hfs_volume* v = hfs_open(img.c(), 0, 0, bytes, "r");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->catalogTree->header.keyCompareType, s.type);
        const Walk w = walk_leaves(v->catalogTree);
        EXPECT_EQ(w.error, 6u);
        // Strictly less, so two equal neighbouring keys fail as well as two in the wrong order.
        for (size_t i = 1; i < w.keys.size(); ++i)
            EXPECT_LT(s.compare(w.keys[i - 1].data(), uint32_t(w.keys[i - 1].size()), w.keys[i].data(),
                                uint32_t(w.keys[i].size()), nullptr),
                      0)
                << "leaf " << i;
        hfs_close(v);
        img.close();
        const std::string now = fls(path);
        // The two listings are sorted before comparing because the rebuild may change the order of
        // the lines but not their content.
        EXPECT_EQ(sorted_lines(now), sorted_lines(listing));
        for (size_t i = 1; i < 5; ++i)
            EXPECT_LT(now.find(std::string("\t") + s.order[i - 1] + "\n"), now.find(std::string("\t") + s.order[i] + "\n"))
                << now;
    }
}

// Nonzero lets the copy go on: done values 0 to 4 return 1, and 5 returns 0 and stops it.
int stop_after_five(void*, uint32_t, uint32_t done) { return done < 5 ? 1 : 0; }


// A copy stopped by its progress callback fails without error 137; the old
// tree stays in use and the temporary file and its blocks are gone.
TEST(HfsRebuild, StoppedCopyKeepsTheOldTree) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("s.img");
    const uint64_t bytes = 64 * MiB;
    ASSERT_TRUE(make_fragmented(path, bytes, 300));
    const std::string listing = have_tool("fls") ? fls(path) : "";
    {
        Image img(path);
        hfs_volume* v = hfs_open(img.c(), 0, 0, bytes, "w");
        ASSERT_NE(v, nullptr);
        BTree* old = v->catalogTree;
        // Blocks the catalog gained are added back to the free count below. With 1000 free before
        // and one block gained, 999 + 1 still matches; a block left with the temporary file would
        // make the sum too small.
        const uint32_t freeBlocks = v->freeBlocks, catalogBlocks = v->catalogFile.dataFork.totalBlocks;
        hfs_clear_errors();
        EXPECT_EQ(hfs_rebuild_btree(&v->catalogFile, &v->catalogTree, HFS_KEY_CASE_FOLDING, hfs_cat_key_compare_hfsplus,
                                    nullptr, nullptr, nullptr, nullptr, stop_after_five, 1),
                  -1);
        for (uint32_t i = 0; i < 64; ++i) EXPECT_NE(hfs_error_ring()[i].code, 137u);
        // The same pointer as before shows that the handle was never switched to the unfinished
        // tree.
        EXPECT_EQ(v->catalogTree, old);
        // Only the catalog may have kept a node it grew by for the temporary file's records.
        EXPECT_EQ(v->freeBlocks + (v->catalogFile.dataFork.totalBlocks - catalogBlocks), freeBlocks);
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, file_name(299).c_str(), "r");
        EXPECT_NE(f, nullptr);
        hfs_file_close(f);
        ASSERT_EQ(hfs_close(v), 0);
        ASSERT_EQ(img.close(), 0);
    }
    const CheckResult after = check_image(path, bytes);
    EXPECT_EQ(after.consistent, 0);
    EXPECT_EQ(after.bitmapMatches, 1);
    if (!listing.empty()) {
        EXPECT_EQ(fls(path), listing);
    }
}

// qvdrive rebuilds the extents overflow tree, then the catalog.
TEST(HfsRebuild, QvdriveRebuildsBothTrees) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("q.img");
    const uint64_t bytes = 64 * MiB;
    ASSERT_TRUE(make_fragmented(path, bytes, 1500));
    ASSERT_GT(check_image(path, bytes).catalogOverflow, 0u);
    const std::string listing = have_tool("fls") ? fls(path) : "";
    // The order matters: while the extents tree is rebuilt, it still holds the catalog's own
    // overflow records. The first pass must carry them over, or the catalog could not be read in
    // full by the checks or by the second pass.
    for (const char* tree : {"extents", "catalog"}) {
        SCOPED_TRACE(tree);
        const RunResult r = run(std::string(QVDRIVE_PATH) + " hfs rebuild " + quote(path) + " " + tree);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("\"tree\": \"") + tree + "\""), std::string::npos) << r.out;
        const CheckResult c = check_image(path, bytes);
        EXPECT_EQ(c.consistent, 0);
        EXPECT_EQ(c.bitmapMatches, 1);
        if (!listing.empty()) {
            EXPECT_EQ(fls(path), listing);
        }
    }
    // Checked only after the loop, since the catalog still needs its overflow records until its
    // own rebuild.
    EXPECT_EQ(check_image(path, bytes).catalogOverflow, 0u);
    // A tree name other than the two above is refused with exit status 2.
    EXPECT_EQ(run(std::string(QVDRIVE_PATH) + " hfs rebuild " + quote(path) + " attributes").status, 2);
}

}  // namespace
