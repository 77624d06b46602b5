// Replays a deterministic corpus of mutated volumes (formatted HFS+, HFSX
// and HFS images with files, their headers, trees and bitmaps damaged, and
// marked in use so that the writable open checks them) through the fuzz
// runner. Under the sanitizers any fault stops the test.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "HfsImage.h"
#include "VolumeFuzzOne.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

using testkit::Rng;

struct Region {
    uint64_t start, length;
};

// The metadata of a seed: header copies, bitmap, both trees' first nodes.
// A wrapper's regions are followed by those of the volume it embeds.
std::vector<Region> regions_of(const std::vector<uint8_t>& img, uint64_t base = 0, uint64_t size = 0) {
    if (!size) size = img.size();
    const uint8_t* h = img.data() + base + 1024;
    std::vector<Region> out{{base + 1024, 512}, {base + size - 1024, 512}};
    if (be16(h) == 0x4244) {
        const uint64_t bs = be32(h + 20), first = uint64_t(be16(h + 28)) * 512;
        out.push_back({base + 1536, 512});
        out.push_back({base + first + uint64_t(be16(h + 134)) * bs, 2048});
        out.push_back({base + first + uint64_t(be16(h + 150)) * bs, 4096});
        if (be16(h + 124) == 0x482B) {
            const uint64_t at = base + first + uint64_t(be16(h + 126)) * bs, length = uint64_t(be16(h + 128)) * bs;
            for (const Region& r : regions_of(img, at, length)) out.push_back(r);
        }
        return out;
    }
    const uint64_t bs = be32(h + 40);
    for (uint32_t fork : {112u, 192u, 272u})
        out.push_back({std::min<uint64_t>(base + uint64_t(be32(h + fork + 16)) * bs, img.size() - 4), 3 * 4096});
    return out;
}

void mutate(std::vector<uint8_t>& in, const std::vector<Region>& regions, Rng& rng) {
    static const uint32_t interesting[] = {0, 1, 2, 0xFF, 0x100, 0x1FF, 0x200, 0x482B, 0x4858, 0x4244,
                                           0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 3, 4, 5,
                                           6, 8, 16, 512, 4096, 8192};
    const int count = 1 + int(rng.below(6));
    for (int i = 0; i < count; ++i) {
        const Region& r = regions[rng.below(regions.size())];
        uint64_t at = r.start + rng.below(r.length);
        at = std::min<uint64_t>(at, in.size() - 4);
        switch (rng.below(3)) {
        case 0: in[at] ^= uint8_t(1u << rng.below(8)); break;
        case 1: in[at] = uint8_t(rng.next()); break;
        default: {
            const uint32_t v = interesting[rng.below(std::size(interesting))];
            for (int b = 0; b < 4; ++b) in[at + b] = uint8_t(v >> (24 - 8 * b));
            break;
        }
        }
    }
}

// A formatted image with files, marked in use (unmounted bit clear).
std::vector<uint8_t> seed(const TempDir& dir, uint32_t type, uint32_t blockSize, uint32_t flags) {
    const std::string path = dir.file("seed.img");
    const uint64_t bytes = 2ull << 20;
    {
        Image img(path, bytes);
        hfs_format_params p{};
        p.fsType = type;
        p.blockSize = blockSize;
        p.flags = flags;
        p.partitionBlockSize = 512;
        p.extentsNodeSize = type == HFS_FS_HFS ? 0 : 512;
        p.volumeName = "Seed";
        hfs_volume* v = hfs_fs_create(img.c(), 0, bytes, &p);
        if (!v) return {};
        std::vector<uint8_t> data(3000, 0xA5);
        for (int i = 0; i < 12; ++i) {
            const std::string name = "file" + std::to_string(i);
            hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 1u, 2u, 0u);
            if (!f) break;
            hfs_write(f, 0, 0, data.data(), uint32_t(data.size()));
            hfs_file_close(f);
        }
        hfs_close(v);
    }
    std::vector<uint8_t> img = read_file(path);
    for (uint64_t at : {uint64_t(1024), uint64_t(img.size() - 1024)}) {
        if (type == HFS_FS_HFS || (flags & HFS_FORMAT_WRAPPED))
            img[at + 10] &= uint8_t(~0x01);
        else
            img[at + 6] &= uint8_t(~0x01);
    }
    return img;
}

TEST(HfsVolumeFuzzReplay, MutatedVolumesOpenCheckAndCloseClean) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    TempDir dir;
    struct Seed {
        uint32_t type, blockSize, flags;
    } kinds[] = {{HFS_FS_HFS_PLUS, 512, 0}, {HFS_FS_HFSX, 1024, 0}, {HFS_FS_HFS, 0, 0},
                 {HFS_FS_HFS_PLUS, 512, HFS_FORMAT_WRAPPED}};
    Rng rng{0x5EED5EEDull};
    int runs = 0, opened = 0;
    for (const Seed& k : kinds) {
        const std::vector<uint8_t> s = seed(dir, k.type, k.blockSize, k.flags);
        ASSERT_FALSE(s.empty());
        ASSERT_EQ(hfs_volume_fuzz_one(s.data(), s.size()), 1) << k.type;
        const std::vector<Region> regions = regions_of(s);
        for (int i = 0; i < 600; ++i, ++runs) {
            std::vector<uint8_t> in = s;
            mutate(in, regions, rng);
            opened += hfs_volume_fuzz_one(in.data(), in.size());
        }
        // Cut short.
        for (size_t n : {size_t(0), size_t(1536), size_t(4096), s.size() / 2, s.size() - 512})
            hfs_volume_fuzz_one(s.data(), n);
    }
    // The mutations reach past the header checks often enough to mean something.
    EXPECT_GT(opened, runs / 10);
    EXPECT_LT(opened, runs);
}

}  // namespace
