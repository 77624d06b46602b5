// qvdrive hfs on damaged volumes and on volumes inside a larger image: what
// the next write would spread (a live leaf the node map calls free, leaf
// keys out of order, an HFS bitmap placed over file data) is reported by
// `check` and refused for writing with the image byte-identical; a rename
// inside an xorriso image writes only the volume's own sectors; reading
// accepts what only writing must refuse. Judged by sleuthkit (fsstat, fls,
// icat, mmls), hfsutils (hcopy) and blkid.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/HfsTestSupport.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

RunResult qvdrive(const std::string& args) { return run(std::string(QVDRIVE_PATH) + " " + args); }

// The number after "key": in the driver's JSON.
std::string json_number(const std::string& json, const std::string& key) {
    std::string v = field(json, "\"" + key + "\":");
    while (!v.empty() && (v.back() == ',' || v.back() == ' ')) v.pop_back();
    return v;
}

// The inode fls gives a file of the root folder of the volume at block 2048.
uint32_t fls_inode_of(const std::string& img, const std::string& name) {
    std::istringstream in(run("fls -f hfs -o 2048 " + quote(img)).out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        unsigned inode = 0;
        if (tab != std::string::npos && line.substr(tab + 1) == name && std::sscanf(line.c_str(), "%*s %u", &inode) == 1)
            return inode;
    }
    return 0;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The catalog of the HFS+ volume at block `start` of an image in memory.
struct Catalog {
    uint8_t* base;  // node 0
    uint32_t nodeSize;
    uint8_t* node(uint32_t n) const { return base + uint64_t(n) * nodeSize; }
    uint32_t firstLeaf() const { return be32(base + 24); }
    uint16_t record(uint32_t n, uint32_t i) const { return be16(node(n) + nodeSize - 2 * (i + 1)); }
};

Catalog catalog_of(std::vector<uint8_t>& image, int64_t start) {
    const uint8_t* h = image.data() + start * 512 + 1024;
    uint8_t* base = image.data() + start * 512 + uint64_t(be32(h + 272 + 16)) * be32(h + 40);
    return {base, be16(base + 32)};
}

// The names fls lists under the volume at `start`, files and folders.
std::vector<std::string> fls_names(const std::string& img, int64_t start) {
    std::vector<std::string> names;
    std::istringstream in(run("fls -f hfs -r -p -o " + std::to_string(start) + " " + quote(img)).out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.rfind("$", 0) != 0 && path.rfind("^^", 0) != 0) names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
}

std::vector<std::string> files(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a/f%03d.txt", i);
        names.push_back(name);
    }
    return names;
}

TEST(QVDriveHfsDamage, WhatTheNextWriteWouldSpreadIsReportedAndRefused) {
    for (const char* t : {"xorriso", "mmls", "fls", "icat", "hformat", "hcopy"})
        if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
    struct Case {
        const char* what;
        bool hfs;  // an hformat volume, else an xorriso one
        void (*damage)(std::vector<uint8_t>& image, int64_t start);
        const char* logged;  // what check says of it
    };
    const Case cases[] = {
        {"a live leaf the node map calls free", false,
         [](std::vector<uint8_t>& image, int64_t start) {
             const Catalog c = catalog_of(image, start);
             const uint32_t leaf = be32(c.node(c.firstLeaf()));  // the second leaf
             c.base[248 + leaf / 8] &= uint8_t(~(0x80 >> (leaf % 8)));
             put32(c.base + 40, be32(c.base + 40) + 1);
         },
         "error 115"},
        {"two leaf records swapped", false,
         [](std::vector<uint8_t>& image, int64_t start) {
             const Catalog c = catalog_of(image, start);
             const uint32_t leaf = be32(c.node(c.firstLeaf()));
             // Two neighbours of the same length change places.
             for (uint32_t i = 0; i + 2 < be16(c.node(leaf) + 10); ++i) {
                 const uint32_t a = c.record(leaf, i), b = c.record(leaf, i + 1), e = c.record(leaf, i + 2);
                 if (b - a != e - b) continue;
                 std::vector<uint8_t> first(c.node(leaf) + a, c.node(leaf) + b);
                 std::memmove(c.node(leaf) + a, c.node(leaf) + b, b - a);
                 std::memcpy(c.node(leaf) + b, first.data(), first.size());
                 return;
             }
             ADD_FAILURE() << "no two records of one length side by side";
         },
         "error 115"},
        {"an HFS bitmap placed over file data, volume left in use", true,
         [](std::vector<uint8_t>& image, int64_t) {
             uint8_t* mdb = image.data() + 1024;
             mdb[14] = 265 >> 8;
             mdb[15] = 265 & 0xFF;
             mdb[11] &= uint8_t(~0x01);  // not unmounted: the writable open would rebuild the bitmap there
         },
         "error 29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string img = dir.file("v.img");
        int64_t start = 0;
        if (c.hfs) {
            ASSERT_TRUE(make_hformat_image(dir, img, 8u << 20, "Damaged", {"one", "two"}));
        } else {
            const Extent part = make_xorriso_image(dir, img, "DAMAGED", files(240));
            ASSERT_GE(part.start, 0);
            start = part.start;
            unlock_volume(img, part.start, part.length);
        }
        std::vector<uint8_t> image = read_file(img);
        c.damage(image, start);
        write_file(img, std::string(image.begin(), image.end()));
        const std::string at = " --offset " + std::to_string(start);
        const RunResult checked = qvdrive("hfs check " + quote(img) + at);
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find(c.logged), std::string::npos) << checked.out;
        for (const std::string& write : {"hfs rename " + quote(img) + " " + quote(std::string(120, 'N')),
                                         "hfs rebuild " + quote(img) + " catalog"}) {
            const RunResult refused = qvdrive(write + at);
            EXPECT_EQ(refused.status, 1) << write << ": " << refused.out;
            EXPECT_TRUE(read_file(img) == image) << write;
        }
    }
}

// A rename of the HFS+ volume of an xorriso image, which an ISO 9660
// partition follows: the alternate header is written at the volume's own
// end, and the next partition keeps every byte.
TEST(QVDriveHfsDamage, RenameInsideAnImageWritesOnlyTheVolume) {
    for (const char* t : {"xorriso", "mmls", "fsstat"})
        if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    const std::string img = dir.file("x.iso");
    const Extent part = make_xorriso_image(dir, img, "INSIDE", files(20));
    ASSERT_GE(part.start, 0);
    unlock_volume(img, part.start, part.length);
    // What follows the volume up to the image's end (xorriso puts ISO 9660
    // data there).
    const std::vector<uint8_t> before = read_file(img);
    const uint64_t end = uint64_t(part.start + part.length) * 512;
    ASSERT_LT(end, before.size());
    ASSERT_NE(run("mmls -t mac " + quote(img)).out.find("ISO9660_data"), std::string::npos);
    const RunResult renamed = qvdrive("hfs rename " + quote(img) + " Renamed --offset " + std::to_string(part.start));
    ASSERT_EQ(renamed.status, 0) << renamed.out;
    const std::vector<uint8_t> after = read_file(img);
    EXPECT_TRUE(std::equal(before.begin() + int64_t(end), before.end(), after.begin() + int64_t(end)));
    // Both header copies say the same, the alternate at the volume's end.
    const std::vector<uint8_t> primary(after.begin() + part.start * 512 + 1024, after.begin() + part.start * 512 + 1536);
    const std::vector<uint8_t> alternate(after.begin() + int64_t(end) - 1024, after.begin() + int64_t(end) - 512);
    EXPECT_TRUE(primary == alternate);
    EXPECT_NE(be32(primary.data() + 68), be32(before.data() + part.start * 512 + 1024 + 68));  // the write count moved
    const RunResult stat = run("fsstat -f hfs -o " + std::to_string(part.start) + " " + quote(img));
    EXPECT_NE(stat.out.find("Volume Name: Renamed"), std::string::npos) << stat.out;
}

// Reading needs less than writing: a sound xorriso volume of 512-byte
// blocks, whose 1 KiB catalog nodes hold one key of the largest length
// only, lists as fls lists it (and refuses to be written); an identifier
// of zeros gives no UUID, as blkid gives none; a damaged journal header is
// passed over by reading and refuses writing.
TEST(QVDriveHfsDamage, ReadingAcceptsWhatOnlyWritingRefuses) {
    for (const char* t : {"xorriso", "mmls", "fls", "blkid"})
        if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src + "/a");
    for (const std::string& n : files(60)) write_file(src + "/" + n, n + "\n");
    const std::string img = dir.file("small.iso");
    ASSERT_EQ(run("xorriso -as mkisofs -hfsplus -hfsplus-block-size 512 -apm-block-size 512 -V SMALL -o " + quote(img) +
                  " " + quote(src))
                  .status,
              0);
    int64_t start = -1, length = 0;
    {
        std::istringstream in(run("mmls -t mac " + quote(img)).out);
        for (std::string line; std::getline(in, line);) {
            unsigned long long s = 0, e = 0, n = 0;
            if (line.find("Apple_HFS") != std::string::npos &&
                std::sscanf(line.c_str(), "%*s %*s %llu %llu %llu", &s, &e, &n) == 3) {
                start = int64_t(s);
                length = int64_t(n);
            }
        }
    }
    ASSERT_GE(start, 0);
    const std::string at = " --offset " + std::to_string(start);
    const RunResult ls = qvdrive("hfs ls " + quote(img) + at);
    ASSERT_EQ(ls.status, 0) << ls.out;
    std::vector<std::string> expected = fls_names(img, start);
    ASSERT_GE(expected.size(), 60u);
    for (const std::string& name : expected)
        EXPECT_NE(ls.out.find("\"name\": \"" + name + "\""), std::string::npos) << name;
    const RunResult info = qvdrive("hfs info " + quote(img) + at);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\"uuid\": \"\""), std::string::npos) << info.out;
    EXPECT_EQ(run("blkid -p -o value -s UUID -O " + std::to_string(start * 512) + " " + quote(img)).out, "");
    unlock_volume(img, start, length);
    const std::vector<uint8_t> image = read_file(img);
    EXPECT_EQ(qvdrive("hfs rename " + quote(img) + " Written" + at).status, 1);
    EXPECT_TRUE(read_file(img) == image);

    // A journal whose header fails its checksum: read without it, never
    // written through.
    const std::string journaled = dir.file("j.img");
    write_file(journaled, std::string(16u << 20, '\0'));
    ASSERT_EQ(qvdrive("hfs format " + quote(journaled) + " --size 32768 --journaled --name Logged").status, 0);
    std::vector<uint8_t> j = read_file(journaled);
    const uint32_t blockSize = be32(j.data() + 1024 + 40);
    // A new journal waits to be set up: take that mark away, so that its
    // header of zeros is read as the journal's.
    uint8_t* infoBlock = j.data() + uint64_t(be32(j.data() + 1024 + 12)) * blockSize;
    ASSERT_EQ(be32(infoBlock) & 4u, 4u);
    infoBlock[3] &= uint8_t(~4);
    write_file(journaled, std::string(j.begin(), j.end()));
    const RunResult listed = qvdrive("hfs ls " + quote(journaled));
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(qvdrive("hfs info " + quote(journaled)).status, 0);
    const RunResult written = qvdrive("hfs rename " + quote(journaled) + " Again");
    EXPECT_EQ(written.status, 1);
    EXPECT_NE(written.out.find("error 12"), std::string::npos) << written.out;
    EXPECT_TRUE(read_file(journaled) == j);
}

}  // namespace

namespace {

// A journaled HFS+ volume in a GUID partition, its files written a piece of
// each in turn (so their extents interleave) and every fourth deleted: a
// fragmented volume whose smallest reachable size lies above its used
// blocks. Answers the files' names and bytes.
std::map<std::string, std::string> fragmented(const std::string& img) {
    std::map<std::string, std::string> files;
    write_file(img, "");
    std::filesystem::resize_file(img, 160ull << 20);
    EXPECT_EQ(run("sgdisk -o -a 1 -n 1:2048:133119 -t 1:AF00 " + quote(img) + " >/dev/null").status, 0);
    EXPECT_EQ(qvdrive("run " + quote(img) + " --commit " + quote("format 3 hfs+ Frag journaled")).status, 0);
    const int fd = ::open(img.c_str(), O_RDWR);
    hv_fd* handle = hv_fd_create(fd);
    cache* c = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    hfs_volume* v = hfs_open(c, 2048ull * 512, 2048ull * 512, 131072ull * 512, "w");
    EXPECT_NE(v, nullptr);
    if (!v) return files;
    std::vector<hfs_file*> open;
    for (int i = 0; i < 36; ++i) {
        const std::string name = "f" + std::to_string(i);
        open.push_back(hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0, 0, 0));
        files[name] = "";
    }
    for (int round = 0; round < 20; ++round)
        for (int i = 0; i < 36; ++i) {
            const std::string piece = content(48 * 1024 + 512 * size_t(i), uint32_t(round * 100 + i));
            std::string& bytes = files["f" + std::to_string(i)];
            EXPECT_EQ(hfs_write(open[i], 0, bytes.size(), piece.data(), uint32_t(piece.size())), int64_t(piece.size()));
            bytes += piece;
        }
    for (hfs_file* f : open) EXPECT_EQ(hfs_file_close(f), 0);
    for (int i = 0; i < 36; i += 4) {
        EXPECT_EQ(hfs_file_delete(v, HFS_ROOT_FOLDER_ID, ("f" + std::to_string(i)).c_str()), 0);
        files.erase("f" + std::to_string(i));
    }
    EXPECT_EQ(hfs_close(v), 0);
    EXPECT_EQ(cache_close(c), 0);
    hv_fd_close(handle);
    return files;
}

uint64_t shown_number(const std::string& img, const std::string& key) {
    const RunResult shown = qvdrive("show " + quote(img) + " --json");
    const size_t at = shown.out.find("\"base\": 2048");
    const std::string value = at == std::string::npos ? "" : field(shown.out.substr(at), "\"" + key + "\":");
    return std::strtoull(value.c_str(), nullptr, 10);
}

}  // namespace

// The minimum the queue reports for a fragmented volume is a size its shrink
// reaches: a resize to exactly it commits with every file as icat reads it,
// one below it is refused before anything is written; `hfs limits` and `hfs
// resize` agree.
TEST(QVDriveHfsLimits, TheReportedMinimumIsReachedAndBelowItIsRefused) {
    for (const char* t : {"sgdisk", "fls", "icat"})
        if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    const std::string img = dir.file("frag.img");
    const std::map<std::string, std::string> files = fragmented(img);
    ASSERT_FALSE(files.empty());
    const uint64_t minimum = shown_number(img, "minimumSize");
    ASSERT_GT(minimum, 0u);
    ASSERT_LT(minimum, 131072u);
    // The blocks in use alone are not enough: the extents move whole.
    const RunResult info = qvdrive("hfs info " + quote(img) + " --offset 2048");
    const uint64_t used = std::strtoull(json_number(info.out, "used_blocks").c_str(), nullptr, 10) *
                          std::strtoull(json_number(info.out, "block_size").c_str(), nullptr, 10) / 512;
    EXPECT_GT(minimum, used);
    const RunResult limits = qvdrive("hfs limits " + quote(img) + " --offset 2048");
    EXPECT_EQ(std::strtoull(json_number(limits.out, "minimum_blocks").c_str(), nullptr, 10), minimum) << limits.out;

    const std::vector<uint8_t> before = read_file(img);
    const RunResult below = qvdrive("run " + quote(img) + " --commit " + quote("resize 3 " + std::to_string(minimum - 8)));
    EXPECT_EQ(below.status, 1) << below.out;
    EXPECT_NE(below.out.find("below the smallest size"), std::string::npos) << below.out;
    EXPECT_TRUE(read_file(img) == before);
    const RunResult belowEngine = qvdrive("hfs resize " + quote(img) + " --offset 2048 --size " + std::to_string(minimum - 8));
    EXPECT_EQ(belowEngine.status, 1);
    EXPECT_TRUE(read_file(img) == before);

    const RunResult exact = qvdrive("run " + quote(img) + " --commit " + quote("resize 3 " + std::to_string(minimum)));
    ASSERT_EQ(exact.status, 0) << exact.out;
    EXPECT_EQ(shown_number(img, "size"), minimum);
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(run("icat -o 2048 " + quote(img) + " " + std::to_string(fls_inode_of(img, name))).out, bytes) << name;
    EXPECT_EQ(qvdrive("hfs check " + quote(img) + " --offset 2048").status, 0);
}
