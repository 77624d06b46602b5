// Wrapped volumes resized: every file keeps its bytes as icat reads them,
// the embedded volume keeps its place when asked to, the new wrapper reads
// in hfsutils and sleuthkit, a wrapper that would leave its partition is
// refused with the image unchanged; and the size limits of wrapped volumes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsImage.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_resize_wrapped.h"

using namespace hfstest;

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct QuietLog {
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() { hv_set_engine_log_hooks({}); }
};

std::string content_of(uint32_t i, size_t bytes) {
    std::string s(bytes, '\0');
    uint32_t x = 0x9E3779B9u * (i + 1);
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

struct Fixture {
    std::vector<std::string> names, contents;
};

// A wrapped volume of `bytes` at `offset` of a new image of `imageBytes`,
// holding files with holes between them (every other one deleted again),
// above `filler` bytes of a file removed at the end, so that a shrink has
// extents to move.
bool make_wrapped(const std::string& path, uint64_t imageBytes, uint64_t offset, uint64_t bytes, Fixture* fx,
                  uint64_t filler = 0) {
    Image img(path, imageBytes);
    hfs_format_params p{};
    p.flags = HFS_FORMAT_WRAPPED;
    p.partitionBlockSize = 512;
    p.volumeName = "Resized";
    p.encoding = 0;
    hfs_volume* v = hfs_fs_create(img.c(), offset, bytes, &p);
    if (!v) return false;
    bool ok = true;
    if (filler) {
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, "filler", "w", 0u, 0u, 0u);
        const std::vector<uint8_t> zeros(MiB, 0);
        for (uint64_t at = 0; f && ok && at < filler; at += MiB) ok = hfs_write(f, 0, at, zeros.data(), MiB) == int64_t(MiB);
        ok = ok && f && hfs_file_close(f) == 0;
    }
    for (uint32_t i = 0; i < 24 && ok; ++i) {
        const std::string name = "file" + std::to_string(i);
        const std::string data = content_of(i, 200 * 1024 + 977 * i);
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0u, 0u, 0u);
        ok = f && hfs_write(f, 0, 0, data.data(), uint32_t(data.size())) == int64_t(data.size());
        if (f && hfs_file_close(f) != 0) ok = false;
        if (i % 2 == 0) {
            fx->names.push_back(name);
            fx->contents.push_back(data);
        }
    }
    for (uint32_t i = 1; i < 24 && ok; i += 2) ok = hfs_file_delete(v, HFS_ROOT_FOLDER_ID, ("file" + std::to_string(i)).c_str()) == 0;
    if (filler && ok) ok = hfs_file_delete(v, HFS_ROOT_FOLDER_ID, "filler") == 0;
    return hfs_close(v) == 0 && img.close() == 0 && ok;
}

// Byte offset of the embedded volume of the wrapper at `offset`.
uint64_t embedded_offset(const std::string& path, uint64_t offset) {
    const std::vector<uint8_t> mdb = read_at(path, offset + 1024, 162);
    return offset + uint64_t(be16(&mdb[28])) * 512 + uint64_t(be16(&mdb[126])) * be32(&mdb[20]);
}

// Every file's bytes through icat, the embedded volume through our check.
void judge(const std::string& path, uint64_t offset, uint64_t bytes, const Fixture& fx, const TempDir& dir) {
    {
        Image img(path);
        hfs_volume* w = hfs_open(img.c(), offset, offset, bytes, "r");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->size, bytes);
        hfs_volume* e = hfs_open_embedded(w, "r");
        ASSERT_NE(e, nullptr);
        hfs_check_report report{};
        EXPECT_EQ(hfs_check_volume(e, &report), 0);
        EXPECT_EQ(report.bitmapMatches, 1);
        hfs_close(e);
        hfs_close(w);
    }
    if (!have_tool("fls") || !have_tool("icat")) return;
    const std::string sectors = std::to_string(offset / 512);
    const RunResult st = run("fsstat -o " + sectors + " " + quote(path));
    EXPECT_NE(st.out.find("File system is embedded in an HFS wrapper"), std::string::npos) << st.out;
    const std::string listing = run("fls -r -p -o " + sectors + " " + quote(path)).out;
    for (size_t i = 0; i < fx.names.size(); ++i) {
        SCOPED_TRACE(fx.names[i]);
        const RunResult cat = run("icat -o " + sectors + " " + quote(path) + " " + fls_id(listing, fx.names[i]));
        EXPECT_TRUE(cat.out == fx.contents[i]) << "bytes differ";
    }
    if (!have_tool("hmount")) return;
    const std::string wrapperOnly = dir.file("wrapper-only.img");
    ASSERT_EQ(run("dd if=" + quote(path) + " of=" + quote(wrapperOnly) + " bs=512 skip=" + sectors + " count=" +
                  std::to_string(bytes / 512) + " status=none")
                  .status,
              0);
    const RunResult h = run(dir.env() + "hmount " + quote(wrapperOnly) + " && " + dir.env() + "hls -la; " + dir.env() +
                            "humount");
    EXPECT_NE(h.out.find("Volume name is \"Resized\""), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("f  ttro/ttxt"), std::string::npos) << h.out;
}

TEST(HfsWrappedResize, EveryFileKeepsItsBytes) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("r.img");
    struct Case {
        const char* what;
        uint64_t offset, from, to;
        bool keep;
    } cases[] = {
        {"grown, embedded volume kept in place", 16 * MiB, 40 * MiB, 150 * MiB, true},
        {"shrunk, embedded volume kept in place", 16 * MiB, 150 * MiB, 40 * MiB, true},
        {"grown, wrapper kept in place", 8 * MiB, 40 * MiB, 150 * MiB, false},
        {"shrunk, wrapper kept in place", 8 * MiB, 150 * MiB, 40 * MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        ASSERT_TRUE(make_wrapped(path, 200 * MiB, c.offset, c.from, &fx, c.from > c.to ? 60 * MiB : 0));
        uint64_t highest = 0;
        if (c.from > c.to) {
            // The files lie beyond the new end: the shrink has to move them.
            Image img(path);
            hfs_volume* w = hfs_open(img.c(), c.offset, c.offset, c.from, "r");
            ASSERT_NE(w, nullptr);
            hfs_volume* e = hfs_open_embedded(w, "r");
            ASSERT_NE(e, nullptr);
            uint32_t last = 0;
            ASSERT_EQ(hfs_find_last_used_block(e, &last, e->totalBlocks - 1, nullptr, nullptr), 0);
            highest = uint64_t(last) * e->blockSize;
            hfs_close(e);
            hfs_close(w);
            EXPECT_GT(highest, c.to);
        }
        const uint64_t embeddedBefore = embedded_offset(path, c.offset);
        uint64_t newOffset = 0;
        {
            Image img(path);
            hfs_volume* w = hfs_open(img.c(), c.offset, c.offset, c.from, "w");
            ASSERT_NE(w, nullptr);
            hfs_clear_errors();
            hfs_volume* n = hfs_resize_wrapped(w, c.to, nullptr, nullptr, c.keep ? HFS_RESIZE_KEEP_EMBEDDED : 0, 512, 0,
                                               200 * MiB);
            ASSERT_NE(n, nullptr) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
            newOffset = n->offset;
            EXPECT_EQ(n->size, c.to);
            ASSERT_EQ(hfs_close(n), 0);
            ASSERT_EQ(img.close(), 0);
        }
        if (c.keep) {
            EXPECT_NE(newOffset, c.offset) << "the two layouts differ in front of the embedded volume";
            EXPECT_EQ(embedded_offset(path, newOffset), embeddedBefore);
        } else {
            EXPECT_EQ(newOffset, c.offset);
        }
        judge(path, newOffset, c.to, fx, dir);
    }
}

// A cut as the resize returns, before the new wrapper is closed: what has
// reached the file then is a wrapper that opens around its embedded volume
// (hfsutils reads it, icat reads every file), not one whose catalog is still
// in memory.
TEST(HfsWrappedResize, ACutOnceTheNewWrapperIsMadeFindsItWhole) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("r.img"), cut = dir.file("cut.img");
    struct Case {
        const char* what;
        uint64_t from, to;
    } cases[] = {
        {"grown", 40 * MiB, 150 * MiB},
        {"shrunk", 150 * MiB, 40 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t offset = 16 * MiB;
        Fixture fx;
        ASSERT_TRUE(make_wrapped(path, 200 * MiB, offset, c.from, &fx, c.from > c.to ? 60 * MiB : 0));
        uint64_t newOffset = 0;
        {
            Image img(path);
            hfs_volume* w = hfs_open(img.c(), offset, offset, c.from, "w");
            ASSERT_NE(w, nullptr);
            hfs_volume* n = hfs_resize_wrapped(w, c.to, nullptr, nullptr, HFS_RESIZE_KEEP_EMBEDDED, 512, 0, 200 * MiB);
            ASSERT_NE(n, nullptr) << hfs_error_message(hfs_error_ring()[hfs_error_ring_index()]);
            newOffset = n->offset;
            // The file as a kill here leaves it: what the cache has not written is lost.
            std::filesystem::copy_file(path, cut, std::filesystem::copy_options::overwrite_existing);
            ASSERT_EQ(hfs_close(n), 0);
            ASSERT_EQ(img.close(), 0);
        }
        judge(cut, newOffset, c.to, fx, dir);
    }
}

bool all_zero(const std::string& path, uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += 8 * MiB) {
        const std::vector<uint8_t> piece = read_at(path, at, size_t(std::min<uint64_t>(8 * MiB, to - at)));
        for (uint8_t b : piece)
            if (b) return false;
    }
    return true;
}

// A wrapper whose new layout needs more room than its partition has is
// refused before anything is written outside the old wrapper's headers.
TEST(HfsWrappedResize, WrapperLeavingItsPartitionIsRefused) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("p.img");
    Fixture fx;
    const uint64_t start = 8 * MiB, size = 40 * MiB;
    ASSERT_TRUE(make_wrapped(path, 200 * MiB, start, size, &fx));
    const std::vector<uint8_t> mdb = read_at(path, start + 1024, 162);
    struct Case {
        const char* what;
        uint64_t to;
        bool keep;
        uint64_t rangeStart, rangeEnd;
    } cases[] = {
        {"grows below the partition's start", 150 * MiB, true, start, 200 * MiB},
        {"runs past the partition's end", 150 * MiB, false, start, 100 * MiB},
        {"runs past the device's end", 300 * MiB, false, 0, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Image img(path);
            hfs_volume* w = hfs_open(img.c(), start, start, size, "w");
            ASSERT_NE(w, nullptr);
            hfs_clear_errors();
            EXPECT_EQ(hfs_resize_wrapped(w, c.to, nullptr, nullptr, c.keep ? HFS_RESIZE_KEEP_EMBEDDED : 0, 512,
                                         c.rangeStart, c.rangeEnd),
                      nullptr);
            bool saw49 = false;
            for (uint32_t i = 0; i < 64; ++i) saw49 = saw49 || hfs_error_ring()[i].code == 49;
            EXPECT_TRUE(saw49);
            ASSERT_EQ(img.close(), 0);
        }
        EXPECT_TRUE(all_zero(path, 0, start));
        EXPECT_TRUE(all_zero(path, start + size, 200 * MiB));
        const std::vector<uint8_t> now = read_at(path, start + 1024, 162);
        for (uint32_t at : {18u, 20u, 28u, 126u, 128u})
            EXPECT_EQ(be16(&now[at]), be16(&mdb[at])) << "master directory block byte " << at;
        judge(path, start, size, fx, dir);
    }
}

// A failed move of the embedded volume puts the old wrapper back around it.
TEST(HfsWrappedResize, FailedMoveRebuildsTheOldWrapper) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("m.img");
    Fixture fx;
    const uint64_t start = 8 * MiB, size = 40 * MiB;
    ASSERT_TRUE(make_wrapped(path, 200 * MiB, start, size, &fx));
    const std::vector<uint8_t> mdb = read_at(path, start + 1024, 162);
    {
        Image img(path);
        hfs_volume* w = hfs_open(img.c(), start, start, size, "w");
        ASSERT_NE(w, nullptr);
        img.fault().failMoves = true;
        hfs_clear_errors();
        EXPECT_EQ(hfs_resize_wrapped(w, 150 * MiB, nullptr, nullptr, 0, 512, start, 200 * MiB), nullptr);
        bool saw54 = false, saw143 = false;
        for (uint32_t i = 0; i < 64; ++i) {
            saw54 = saw54 || hfs_error_ring()[i].code == 54;
            saw143 = saw143 || hfs_error_ring()[i].code == 143;
        }
        EXPECT_TRUE(saw54);
        EXPECT_FALSE(saw143);
        ASSERT_EQ(img.close(), 0);
    }
    const std::vector<uint8_t> now = read_at(path, start + 1024, 162);
    for (uint32_t at : {18u, 20u, 28u, 126u, 128u})
        EXPECT_EQ(be16(&now[at]), be16(&mdb[at])) << "master directory block byte " << at;
    judge(path, start, size, fx, dir);
}

TEST(HfsWrappedResize, SizeLimits) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("l.img");
    Fixture fx;
    ASSERT_TRUE(make_wrapped(path, 100 * MiB, 0, 100 * MiB, &fx));
    Image img(path);
    hfs_volume* w = hfs_open(img.c(), 0, 0, 100 * MiB, "r");
    ASSERT_NE(w, nullptr);
    uint64_t most = 0, least = 0;
    ASSERT_EQ(hfs_wrapped_max_volume_size(w, 512, &most), 0);
    EXPECT_EQ(most, 274877644800u);
    ASSERT_EQ(hfs_wrapped_min_volume_size(w, 512, &least), 0);
    hfs_volume* e = hfs_open_embedded(w, "r");
    ASSERT_NE(e, nullptr);
    const uint64_t used = uint64_t(e->totalBlocks - e->freeBlocks) * e->blockSize;
    hfs_close(e);
    EXPECT_GT(least, used);
    EXPECT_LT(least, used + used / 2);
    hfs_wrapper_layout l{};
    ASSERT_EQ(hfs_wrapper_layout_for_embedded_size(used, 4096, 512, &l), 0);
    EXPECT_EQ(least, hfs_wrapper_size(&l));
    hfs_close(w);
}

}  // namespace

namespace {

uint64_t json_number(const std::string& json, const std::string& key) {
    const std::string v = field(json, "\"" + key + "\":");
    return v.empty() ? ~0ull : std::stoull(v);
}

// qvdrive: limits of a wrapped volume, a shrink that moves the wrapper's
// start, and a growth that would need room before the image's start.
TEST(HfsWrappedResize, Qvdrive) {
    QuietLog quiet;
    TempDir dir;
    const std::string path = dir.file("q.img");
    write_file(path, "");
    std::filesystem::resize_file(path, 200 * MiB);
    const std::string q = std::string(QVDRIVE_PATH) + " hfs ";
    ASSERT_EQ(run(q + "format " + quote(path) + " --size 307200 --wrapped --name Driven").status, 0);
    const RunResult limits = run(q + "limits " + quote(path));
    ASSERT_EQ(limits.status, 0) << limits.out;
    EXPECT_EQ(json_number(limits.out, "maximum_bytes"), HFS_WRAPPER_MAX_BYTES);
    EXPECT_LT(json_number(limits.out, "minimum_bytes"), 8 * MiB);

    const uint64_t embeddedBefore = embedded_offset(path, 0);
    const RunResult shrunk = run(q + "resize " + quote(path) + " --size 100000");
    ASSERT_EQ(shrunk.status, 0) << shrunk.out;
    const uint64_t start = json_number(shrunk.out, "offset_blocks");
    ASSERT_GT(start, 0u) << shrunk.out;
    EXPECT_EQ(embedded_offset(path, start * 512), embeddedBefore);
    if (have_tool("fsstat")) {
        const RunResult st = run("fsstat -o " + std::to_string(start) + " " + quote(path));
        EXPECT_NE(st.out.find("Volume Name: Driven"), std::string::npos) << st.out;
    }

    // From the new start, growing needs more room in front than there is.
    const std::vector<uint8_t> front = read_at(path, 0, size_t(start * 512));
    const RunResult grown = run(q + "resize " + quote(path) + " --offset " + std::to_string(start) + " --size 390000");
    EXPECT_EQ(grown.status, 1) << grown.out;
    EXPECT_NE(grown.out.find("error 49"), std::string::npos) << grown.out;
    EXPECT_EQ(read_at(path, 0, size_t(start * 512)), front);
}

}  // namespace
