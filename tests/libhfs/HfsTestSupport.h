// Test support for the HFS engine: images made by the independent producers
// (hformat and hcopy of hfsutils, xorriso's HFS+ inside its Apple map) in a
// temporary folder, the judges' output, and a small reader of catalog leaf
// keys that walks a tree's leaf chain on its own.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Tools.h"

namespace hfstest {

// A judge the test needs: when it is missing the test is marked skipped
// with the reason, and the caller leaves out what needed it.
inline bool have_tool(const std::string& name) { return testkit::require_judge(name, "hfs.txt"); }

using testkit::quote;
using testkit::run;
using testkit::RunResult;

class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("qvhfs") {}
    // hfsutils keep their current volume under HOME: one per test folder.
    std::string env() const { return "HOME=" + quote(path()) + " TZ=UTC "; }
};

// The first `limit` bytes of a file (all of it by default).
inline std::vector<uint8_t> read_file(const std::string& path, uint64_t limit = ~0ull) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const uint64_t size = uint64_t(std::max<std::streamoff>(in.tellg(), 0));
    std::vector<uint8_t> data(size_t(std::min(size, limit)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    return data;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// `n` bytes of a fixed pseudo-random stream for `seed`.
inline std::string content(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 747796405u + 2891336453u;
    for (char& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = char(x);
    }
    return s;
}

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A plain HFS image of `bytes` made by hformat, with files copied in by
// hcopy under the given MacRoman names (":" separates folders, which are
// made by hmkdir when a name ends in ":").
inline bool make_hformat_image(const TempDir& dir, const std::string& image, uint64_t bytes,
                               const std::string& label, const std::vector<std::string>& names = {}) {
    if (!have_tool("hformat") || !have_tool("hcopy") || !have_tool("hmkdir")) return false;
    write_file(image, "");
    std::filesystem::resize_file(image, bytes);
    if (run(dir.env() + "hformat -l " + quote(label) + " " + quote(image)).status != 0) return false;
    const std::string content = dir.file("content.txt");
    write_file(content, "judged by hfsutils\n");
    for (const std::string& n : names) {
        const std::string cmd = n.back() == ':' ? "hmkdir " + quote(":" + n.substr(0, n.size() - 1))
                                                : "hcopy -r " + quote(content) + " " + quote(":" + n);
        const RunResult r = run(dir.env() + cmd);
        if (r.status != 0) {
            ADD_FAILURE() << cmd << ": " << r.out;
            return false;
        }
    }
    return run(dir.env() + "humount").status == 0;
}

// Where a partition lies, in 512-byte blocks.
struct Extent {
    int64_t start = -1;
    int64_t length = 0;
};

// An xorriso image whose HFS+ volume holds the given files (UTF-8 paths,
// "/" for folders, and their bytes); answers the volume's place, found by
// mmls in the image's Apple map (start -1 when there is none).
inline Extent make_xorriso_volume(const TempDir& dir, const std::string& image, const std::string& label,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
    if (!have_tool("xorriso") || !have_tool("mmls")) return {};
    const std::string src = dir.file("xsrc");
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src);
    for (const auto& [n, bytes] : files) {
        const std::filesystem::path p = std::filesystem::path(src) / n;
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), bytes);
    }
    const RunResult made =
        run("xorriso -as mkisofs -hfsplus -V " + quote(label) + " -o " + quote(image) + " " + quote(src));
    if (made.status != 0) {
        ADD_FAILURE() << made.out;
        return {};
    }
    const RunResult map = run("mmls -t mac " + quote(image));
    for (size_t at = 0; at < map.out.size();) {
        size_t end = map.out.find('\n', at);
        if (end == std::string::npos) end = map.out.size();
        const std::string line = map.out.substr(at, end - at);
        at = end + 1;
        if (line.find("Apple_HFS") == std::string::npos) continue;
        unsigned long long start = 0, last = 0, length = 0;
        char slot[32];
        if (std::sscanf(line.c_str(), "%*s %31s %llu %llu %llu", slot, &start, &last, &length) == 4)
            return {int64_t(start), int64_t(length)};
    }
    ADD_FAILURE() << "no Apple_HFS partition in: " << map.out;
    return {};
}

// xorriso marks its HFS+ volumes locked by software, which the engine
// honours: writes to one are refused. Clears the lock bit in both header
// copies of the volume of `blocks` 512-byte blocks at block `start`, as a
// user unlocking the volume would.
inline void unlock_volume(const std::string& image, int64_t start, int64_t blocks) {
    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << image;
    for (const int64_t at : {start * 512 + 1024, (start + blocks) * 512 - 1024}) {
        uint8_t byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, off_t(at + 6)), 1);
        byte &= uint8_t(~0x80);
        ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(at + 6)), 1);
    }
    ::close(fd);
}

// The same with files named `names`, each holding a line that names it.
inline Extent make_xorriso_image(const TempDir& dir, const std::string& image, const std::string& label,
                                 const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& n : names) files.emplace_back(n, "judged by sleuthkit: " + n + "\n");
    return make_xorriso_volume(dir, image, label, files);
}

// The value after "label" on the first line of `text` that holds it.
inline std::string field(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return "";
    size_t from = at + label.size();
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    const size_t end = text.find_first_of("\n,", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The catalog node ID fls gives a name.
inline std::string fls_id(const std::string& listing, const std::string& name) {
    const size_t at = listing.find("\t" + name + "\n");
    if (at == std::string::npos) return "0";
    const size_t line = listing.rfind('\n', at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    const std::string head = listing.substr(start, at - start);
    const size_t space = head.find(' '), colon = head.find(':');
    return space == std::string::npos || colon == std::string::npos ? "0" : head.substr(space + 1, colon - space - 1);
}

// Catalog leaf keys (without their key length field) in leaf-chain order,
// read from the catalog file's first extent record. A walk of the test's own
// making: bounded by the tree's node count, every offset checked.
struct LeafKeys {
    std::vector<std::vector<uint8_t>> keys;
    uint32_t leafRecords = 0;
    uint8_t keyCompareType = 0;
    std::string problem;  // empty when the walk went well
};

inline LeafKeys catalog_leaf_keys(const std::vector<uint8_t>& image, uint64_t volume_offset) {
    LeafKeys out;
    if (image.size() < volume_offset + 1536) {
        out.problem = "image too small";
        return out;
    }
    const uint8_t* h = image.data() + volume_offset + 1024;
    const bool hfs = be16(h) == 0x4244;
    std::vector<uint8_t> tree;
    const uint64_t block = hfs ? be32(h + 20) : be32(h + 40);
    const uint64_t base = volume_offset + (hfs ? uint64_t(be16(h + 28)) * 512 : 0);
    for (int i = 0; i < (hfs ? 3 : 8); ++i) {
        const uint64_t start = hfs ? be16(h + 150 + 4 * i) : be32(h + 272 + 16 + 8 * i);
        const uint64_t count = hfs ? be16(h + 152 + 4 * i) : be32(h + 272 + 20 + 8 * i);
        const uint64_t from = base + start * block, bytes = count * block;
        if (from + bytes > image.size()) {
            out.problem = "catalog extent outside the image";
            return out;
        }
        tree.insert(tree.end(), image.begin() + int64_t(from), image.begin() + int64_t(from + bytes));
    }
    if (tree.size() < 512) {
        out.problem = "no catalog";
        return out;
    }
    const uint8_t* hr = tree.data() + 14;
    out.leafRecords = be32(hr + 6);
    uint32_t node = be32(hr + 10);
    const uint32_t nodeSize = be16(hr + 18);
    const uint32_t totalNodes = be32(hr + 22);
    out.keyCompareType = hr[37];
    if (nodeSize < 512 || uint64_t(totalNodes) * nodeSize > tree.size()) {
        out.problem = "bad tree header";
        return out;
    }
    for (uint32_t steps = 0; node != 0; ++steps) {
        if (node >= totalNodes || steps >= totalNodes) {
            out.problem = "leaf chain leaves the tree";
            return out;
        }
        const uint8_t* n = tree.data() + uint64_t(node) * nodeSize;
        if (int8_t(n[8]) != -1) {
            out.problem = "leaf chain reaches a node that is no leaf";
            return out;
        }
        const uint32_t records = be16(n + 10);
        for (uint32_t r = 0; r < records; ++r) {
            const uint32_t off = be16(n + nodeSize - 2 * (r + 1));
            const uint32_t lenBytes = hfs ? 1 : 2;
            if (off + lenBytes > nodeSize) {
                out.problem = "record offset outside its node";
                return out;
            }
            const uint32_t keyLen = hfs ? n[off] : be16(n + off);
            if (off + lenBytes + keyLen > nodeSize) {
                out.problem = "key outside its node";
                return out;
            }
            out.keys.emplace_back(n + off + lenBytes, n + off + lenBytes + keyLen);
        }
        node = be32(n);
    }
    return out;
}

}  // namespace hfstest
