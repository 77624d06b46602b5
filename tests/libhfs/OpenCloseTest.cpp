// Volume open and close: modes, the in-use marks and both header copies,
// read-only opens that write nothing, the sector-size fallback, wrappers,
// and failures that are reported instead of hidden.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsImage.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

constexpr uint64_t kBytes = 64ull << 20;

struct QuietLog {
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
};

uint32_t be32at(const std::vector<uint8_t>& h, size_t at) { return be32(h.data() + at); }

TEST(HfsOpen, ModeLettersDecideWritabilityOrRefuse) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("v.img");
    {
        Image img(path, kBytes);
        ASSERT_TRUE(format_image(img, kBytes));
    }
    struct Case {
        const char* mode;
        bool opens;
        uint32_t writable;
        uint32_t error;  // recorded on refusal; 0: none
    } cases[] = {
        {"r", true, 0, 0},      {"w", true, 1, 0},  {"r+", true, 1, 0}, {"w+", true, 1, 0},
        {"+r", false, 0, 3},    {"rw", false, 0, 3}, {"wr", false, 0, 3}, {"rx", false, 0, 0},
        {"x", false, 0, 0},     {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Image img(path);
        hfs_clear_errors();
        hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, c.mode);
        EXPECT_EQ(v != nullptr, c.opens);
        if (v) {
            EXPECT_EQ(v->writable, c.writable);
        }
        if (!c.opens) {
            EXPECT_EQ(hfs_error_ring()[hfs_error_ring_index()].code, c.error);
        }
        EXPECT_EQ(hfs_close(v), 0);
    }
    EXPECT_EQ(hfs_close(nullptr), 0);
}

// Each writable open and close writes the header twice; both copies agree,
// carry the clean marks and name this engine as the last to mount.
TEST(HfsOpen, OpenCloseCyclesKeepBothHeadersAndCountTheirWrites) {
    QuietLog quiet;
    TempDir dir;
    for (uint32_t type : {HFS_FS_HFS_PLUS, HFS_FS_HFSX, HFS_FS_HFS}) {
        SCOPED_TRACE(type);
        const std::string path = dir.file("c" + std::to_string(type) + ".img");
        {
            Image img(path, kBytes);
            ASSERT_TRUE(format_image(img, kBytes, type));
        }
        const bool plus = type != HFS_FS_HFS;
        const size_t countAt = plus ? 68 : 70;
        uint32_t before = be32at(header_copies(path, 0, kBytes).primary, countAt);
        for (int cycle = 0; cycle < 3; ++cycle) {
            Image img(path);
            hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "w");
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(hfs_close(v), 0);
            ASSERT_EQ(img.close(), 0);
            const HeaderCopies h = header_copies(path, 0, kBytes);
            const size_t bytes = plus ? 512 : 162;
            EXPECT_TRUE(std::equal(h.primary.begin(), h.primary.begin() + bytes, h.alternate.begin()));
            const uint32_t attributes = plus ? be32at(h.primary, 4) : be16(h.primary.data() + 10);
            EXPECT_TRUE(attributes & hfsVolumeUnmounted);
            EXPECT_FALSE(attributes & hfsVolumeInconsistent);
            if (plus) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.primary.data() + 8), 4), "Qv01");
            }
            EXPECT_EQ(be32at(h.primary, countAt), before + 2);
            before += 2;
        }
        if (plus && have_tool("fsstat")) {
            const RunResult r = run("fsstat " + quote(path));
            EXPECT_NE(r.out.find("Volume Unmounted Properly"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Mount Count: " + std::to_string(before)), std::string::npos) << r.out;
        }
    }
}

// While open for writing the disk carries the in-use marks; a read-only open
// of such a volume succeeds without a check and writes nothing.
TEST(HfsOpen, WritableOpenMarksInUseAndReadOnlyOpenWritesNothing) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("u.img");
    {
        Image img(path, kBytes);
        ASSERT_TRUE(format_image(img, kBytes));
        hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "w");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(cache_flush(img.c()), 0);
        // Dropped without a close, as by a process that died.
        const HeaderCopies h = header_copies(path, 0, kBytes);
        EXPECT_FALSE(be32at(h.primary, 4) & hfsVolumeUnmounted);
        EXPECT_TRUE(be32at(h.primary, 4) & hfsVolumeInconsistent);
        EXPECT_EQ(h.primary, h.alternate);
        v->writable = 0;  // keep the close from writing
        hfs_close(v);
    }
    const std::string hash = sha256(path);
    {
        Image img(path);
        hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "r");
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->attributes & hfsVolumeInconsistent);
        EXPECT_EQ(hfs_close(v), 0);
    }
    EXPECT_EQ(sha256(path), hash);
}

// A device of 2048-byte sectors: no header at byte 1024, one at 4096, the
// alternate 4096 bytes before the end.
TEST(HfsOpen, HeaderFoundAtTwiceTheDeviceSectorSize) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("s.img");
    {
        Image img(path, kBytes);
        ASSERT_TRUE(format_image(img, kBytes, HFS_FS_HFS_PLUS, 0, "Judged", 8192));
    }
    std::vector<uint8_t> all = read_file(path);
    std::vector<uint8_t> header(all.begin() + 1024, all.begin() + 1536);
    std::memset(all.data() + 1024, 0, 512);
    std::memcpy(all.data() + 4096, header.data(), 512);
    std::memset(all.data() + kBytes - 1024, 0, 512);
    std::memcpy(all.data() + kBytes - 4096, header.data(), 512);
    write_file(path, std::string(all.begin(), all.end()));
    {
        Image img(path);
        hfs_clear_errors();
        EXPECT_EQ(hfs_open(img.c(), 0, 0, kBytes, "r"), nullptr);
        EXPECT_EQ(hfs_last_error(), 5u);
        img.fault().sectorSize = 2048;
        hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "w");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->sectorSize, 2048u);
        EXPECT_EQ(hfs_close(v), 0);
    }
    const std::vector<uint8_t> after = read_file(path);
    EXPECT_EQ(be32(after.data() + 4096 + 68), be32(header.data() + 68) + 2);
    EXPECT_TRUE(std::equal(after.begin() + 4096, after.begin() + 4608, after.begin() + int64_t(kBytes - 4096)));
}

TEST(HfsOpen, EmbeddedOpenOfAPlainVolumeIsRefused) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("e.img");
    Image img(path, kBytes);
    ASSERT_TRUE(format_image(img, kBytes));
    hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "r");
    ASSERT_NE(v, nullptr);
    hfs_clear_errors();
    EXPECT_EQ(hfs_open_embedded(v, "r"), nullptr);
    EXPECT_EQ(hfs_last_error(), 30u);
    EXPECT_EQ(hfs_close(v), 0);
}

// An HFS+ volume embedded by hand in the free blocks of an HFS volume
// placed 1 MiB into the image: its handle lies where sleuthkit finds it, and
// journal positions count from the wrapper's start.
TEST(HfsOpen, EmbeddedVolumeOpensInsideItsWrapper) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("w.img");
    const uint64_t at = 1 << 20, bytes = kBytes;
    uint64_t embeddedAt = 0, embeddedBytes = 0;
    {
        Image img(path, at + bytes);
        hfs_format_params p{};
        p.fsType = HFS_FS_HFS;
        p.blockSize = 4096;
        p.volumeName = "Wrapper";
        hfs_volume* w = hfs_fs_create(img.c(), at, bytes, &p);
        ASSERT_NE(w, nullptr);
        const uint32_t start = w->totalBlocks / 4, count = w->totalBlocks / 2;
        embeddedAt = at + uint64_t(w->firstBlockSector) * 512 + uint64_t(start) * w->blockSize;
        embeddedBytes = uint64_t(count) * w->blockSize;
        uint8_t* h = w->header;
        h[124] = 0x48, h[125] = 0x2B;
        h[126] = uint8_t(start >> 8), h[127] = uint8_t(start), h[128] = uint8_t(count >> 8), h[129] = uint8_t(count);
        ASSERT_EQ(hfs_close(w), 0);
        hfs_format_params q{};
        q.volumeName = "Inside";
        hfs_volume* e = hfs_fs_create(img.c(), embeddedAt, embeddedBytes, &q);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(hfs_close(e), 0);
    }
    Image img(path);
    hfs_volume* w = hfs_open(img.c(), at, at, bytes, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(hfs_is_wrapped(w), 1);
    hfs_volume* e = hfs_open_embedded(w, "w");
    ASSERT_NE(e, nullptr) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
    EXPECT_EQ(e->offset, embeddedAt);
    EXPECT_EQ(e->size, embeddedBytes);
    EXPECT_EQ(e->containerOffset, at);
    EXPECT_EQ(e->signature, HFS_SIG_HFSPLUS);
    EXPECT_EQ(hfs_close(e), 0);
    EXPECT_EQ(hfs_close(w), 0);
    ASSERT_EQ(img.close(), 0);
    if (have_tool("fsstat")) {
        const RunResult r = run("fsstat -o " + std::to_string(at / 512) + " " + quote(path));
        EXPECT_NE(r.out.find("Volume Name: Inside"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Mount Count: 5"), std::string::npos) << r.out;
    }
}

// A volume whose in-use mark cannot be written is not opened for writing; a
// close whose writes fail says so; neither leaves a clean mark it did not earn.
TEST(HfsOpen, FailedWritesFailTheOpenAndTheClose) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("f.img");
    {
        Image img(path, kBytes);
        ASSERT_TRUE(format_image(img, kBytes));
    }
    {
        Image img(path);
        img.fault().failWrites = true;
        hfs_clear_errors();
        EXPECT_EQ(hfs_open(img.c(), 0, 0, kBytes, "w"), nullptr);
        EXPECT_EQ(hfs_last_error(), 31u);
    }
    {
        Image img(path);
        hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "w");
        ASSERT_NE(v, nullptr);
        img.fault().failFlush = true;
        hfs_clear_errors();
        EXPECT_EQ(hfs_close(v), -1);
        EXPECT_EQ(hfs_last_error(), 21u);
        img.fault().failFlush = false;
    }
    const HeaderCopies h = header_copies(path, 0, kBytes);
    EXPECT_TRUE(be32at(h.primary, 4) & hfsVolumeInconsistent);
    EXPECT_FALSE(be32at(h.primary, 4) & hfsVolumeUnmounted);
}

// A catalog node that cannot be written leaves the volume marked in use:
// the close answers -1 whichever writes fail, nothing is marked clean over
// the torn tree, and the next writable open checks the volume and refuses
// it. Rows: the volume's kind, then the failed writes counted among the
// close's catalog writes.
TEST(HfsOpen, FailedCatalogWritesAtCloseKeepTheInUseMark) {
    QuietLog quiet;
    struct Kind {
        const char* what;
        uint32_t fsType, flags;
        size_t nameLength, volumeNameLength;  // the longest the format takes
    };
    const Kind kinds[] = {
        {"HFS+", HFS_FS_HFS_PLUS, 0, 200, 120},
        {"journaled HFS+", HFS_FS_HFS_PLUS, HFS_FORMAT_JOURNALED, 200, 120},
        {"HFSX", HFS_FS_HFSX, HFS_FORMAT_CASE_SENSITIVE, 200, 120},
        {"HFS", HFS_FS_HFS, 0, 20, 27},
        {"HFS+ in a wrapper", HFS_FS_HFS_PLUS, HFS_FORMAT_WRAPPED, 200, 120},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        const bool wrapped = kind.flags & HFS_FORMAT_WRAPPED;
        // The volume written: a wrapper's embedded one.
        auto openWritable = [&](Image& img, hfs_volume** wrapper) -> hfs_volume* {
            *wrapper = hfs_open(img.c(), 0, 0, kBytes, "w");
            if (!*wrapper || !wrapped) return *wrapper;
            hfs_volume* e = hfs_open_embedded(*wrapper, "w");
            if (!e) hfs_close(*wrapper);
            return e;
        };
        auto closeWritable = [&](hfs_volume* v, hfs_volume* wrapper) {
            const int r = hfs_close(v);
            return wrapped ? (hfs_close(wrapper) == 0 ? r : -1) : r;
        };
        TempDir dir;
        const std::string path = dir.file("c.img");
        {
            // Enough files for several leaves; the longest volume name then
            // splits the first leaf, where the root folder's record lies.
            Image img(path, kBytes);
            if (wrapped) {
                hfs_format_params p{};
                p.fsType = kind.fsType;
                p.flags = kind.flags;
                p.volumeName = "V";
                p.partitionBlockSize = 512;
                p.encoding = -1;
                hfs_volume* made = hfs_fs_create(img.c(), 0, kBytes, &p);
                ASSERT_NE(made, nullptr);
                ASSERT_EQ(hfs_close(made), 0);
            } else {
                ASSERT_TRUE(format_image(img, kBytes, kind.fsType, kind.flags, "V"));
            }
            hfs_volume* wrapper = nullptr;
            hfs_volume* v = openWritable(img, &wrapper);
            ASSERT_NE(v, nullptr);
            for (int i = 0; i < 300; ++i) {
                hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, ("file " + std::to_string(i)).c_str(), "w", 0, 0, 0);
                ASSERT_NE(f, nullptr) << i;
                ASSERT_EQ(hfs_file_close(f), 0);
            }
            ASSERT_EQ(closeWritable(v, wrapper), 0);
        }
        const std::vector<uint8_t> before = read_file(path);
        const std::set<uint32_t> rows[] = {{1, 3}, {2}};
        for (const std::set<uint32_t>& failing : rows) {
            SCOPED_TRACE(std::to_string(*failing.begin()) + (failing.size() > 1 ? " and 3" : ""));
            write_file(path, std::string(before.begin(), before.end()));
            uint64_t at = 0, size = kBytes;  // the written volume's place
            {
                Image img(path);
                hfs_volume* wrapper = nullptr;
                hfs_volume* v = openWritable(img, &wrapper);
                ASSERT_NE(v, nullptr);
                at = v->offset;
                size = v->size;
                // Files of long names between the others split leaves (their
                // nodes stay in the tree's cache until the close), then the
                // rename.
                for (int i = 0; i < 60; ++i) {
                    std::string name = "file " + std::to_string(i * 5) + " ";
                    name += std::string(kind.nameLength - name.size(), 'n');
                    hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0, 0, 0);
                    ASSERT_NE(f, nullptr) << i;
                    ASSERT_EQ(hfs_file_close(f), 0);
                }
                ASSERT_EQ(hfs_set_volume_name(v, std::string(kind.volumeNameLength, 'L').c_str()), 0);
                const hfs_extent e = v->catalogFile.dataFork.extents[0];
                const uint64_t area = at + uint64_t(v->firstBlockSector) * 512;
                img.fault().rangeStart = area + uint64_t(e.startBlock) * v->blockSize;
                img.fault().rangeEnd = area + uint64_t(e.startBlock + e.blockCount) * v->blockSize;
                img.fault().failInRange = failing;
                hfs_clear_errors();
                EXPECT_EQ(hfs_close(v), -1);
                if (wrapped) hfs_close(wrapper);
                EXPECT_EQ(img.fault().rangeFailures, failing.size());
                EXPECT_GE(img.fault().rangeWrites, *failing.rbegin());
            }
            const HeaderCopies h = header_copies(path, at, size);
            ASSERT_FALSE(h.primary.empty());
            const uint32_t attributes = kind.fsType == HFS_FS_HFS ? be16(h.primary.data() + 10) : be32at(h.primary, 4);
            EXPECT_TRUE(attributes & hfsVolumeInconsistent);
            EXPECT_FALSE(attributes & hfsVolumeUnmounted);
            Image img(path);
            hfs_clear_errors();
            hfs_volume* wrapper = nullptr;
            hfs_volume* again = openWritable(img, &wrapper);
            EXPECT_EQ(again, nullptr) << "the next writable open accepted a catalog that missed its writes";
            if (again)
                closeWritable(again, wrapper);
            else
                EXPECT_EQ(hfs_last_error(), 29u);
        }
    }
}

// More dirty nodes than the tree's cache keeps, every catalog write failing:
// no node whose write failed is dropped from the cache (each later lookup
// still finds what was written in memory), and the close fails with the
// volume left marked in use.
TEST(HfsOpen, NodesWhoseWritesFailStayCachedUntilTheClose) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("e.img");
    {
        Image img(path, kBytes);
        ASSERT_TRUE(format_image(img, kBytes));
    }
    Image img(path);
    hfs_volume* v = hfs_open(img.c(), 0, 0, kBytes, "w");
    ASSERT_NE(v, nullptr);
    const int count = 700;
    auto name = [](int i) { return "file " + std::to_string(i) + " " + std::string(150, 'x'); };
    // The catalog grown first (files made and deleted), so that the failing
    // run below needs no growth, which writes the tree's header at once.
    for (int i = 0; i < 2 * count; ++i) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, ("grow " + name(i)).c_str(), "w", 0, 0, 0);
        ASSERT_NE(f, nullptr) << i;
        ASSERT_EQ(hfs_file_close(f), 0);
    }
    for (int i = 0; i < 2 * count; ++i)
        ASSERT_EQ(hfs_file_delete(v, HFS_ROOT_FOLDER_ID, ("grow " + name(i)).c_str()), 0) << i;
    ASSERT_EQ(bt_flush_all(v->catalogTree), 0);
    uint64_t low = ~0ull, high = 0;
    for (const hfs_extent& e : v->catalogFile.dataFork.extents) {
        if (!e.blockCount) break;
        low = std::min<uint64_t>(low, uint64_t(e.startBlock) * v->blockSize);
        high = std::max<uint64_t>(high, uint64_t(e.startBlock + e.blockCount) * v->blockSize);
    }
    img.fault().rangeStart = low;
    img.fault().rangeEnd = high;
    img.fault().failAllInRange = true;
    for (int i = 0; i < count; ++i) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name(i).c_str(), "w", 0, 0, 0);
        ASSERT_NE(f, nullptr) << i;
        ASSERT_EQ(hfs_file_close(f), 0);
    }
    EXPECT_GT(img.fault().rangeFailures, 0u);
    EXPECT_GT(v->catalogTree->header.totalNodes - v->catalogTree->header.freeNodes, BT_CACHE_LIMIT + 10);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name(i).c_str(), "r");
        if (!f) continue;
        ++found;
        hfs_file_close(f);
    }
    EXPECT_EQ(found, count);
    EXPECT_EQ(hfs_close(v), -1);
    img.close();
    const HeaderCopies h = header_copies(path, 0, kBytes);
    EXPECT_FALSE(be32at(h.primary, 4) & hfsVolumeUnmounted);
}

}  // namespace
