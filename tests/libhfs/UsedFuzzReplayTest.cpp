// Replays a deterministic corpus of mutated volumes (HFS+, HFSX and HFS
// made by the engine's format with files, some deleted again; headers and
// bitmaps damaged) through the used-map fuzz runner.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "HfsTestSupport.h"
#include "UsedFuzzOne.h"
#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_open.h"

using namespace hfstest;

namespace {

using testkit::Rng;

std::vector<uint8_t> seed(const TempDir& dir, uint32_t type) {
    const std::string path = dir.file("used-seed.img");
    const uint64_t bytes = 2ull << 20;
    write_file(path, "");
    std::filesystem::resize_file(path, bytes);
    hv_fd* handle = hv_fd_create(::open(path.c_str(), O_RDWR));
    cache* c = simple_cache_create(handle, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    hfs_format_params p{};
    p.fsType = type;
    if (type == HFS_FS_HFSX) p.flags |= HFS_FORMAT_CASE_SENSITIVE;
    p.volumeName = "Seed";
    p.encoding = -1;
    hfs_volume* v = hfs_fs_create(c, 0, bytes, &p);
    if (v) {
        const std::vector<char> data(70000, 'u');
        for (int i = 0; i < 10; ++i) {
            const std::string name = "f" + std::to_string(i);
            hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 1u, 2u, 0u);
            if (!f) break;
            hfs_write(f, 0, 0, data.data(), uint32_t(data.size()));
            hfs_file_close(f);
        }
        for (const char* gone : {"f2", "f5", "f6"}) hfs_file_delete(v, HFS_ROOT_FOLDER_ID, gone);
        hfs_close(v);
    }
    cache_close(c);
    hv_fd_close(handle);
    return v ? read_file(path) : std::vector<uint8_t>();
}

TEST(HfsUsedFuzzReplay, MutatedVolumesWalkCleanBothWays) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    TempDir dir;
    static const uint32_t interesting[] = {0, 1, 2, 3, 0x200, 0x1000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
    Rng rng{0x05ED0001ull};
    int runs = 0, mapped = 0;
    for (const uint32_t type : {HFS_FS_HFS_PLUS, HFS_FS_HFSX, HFS_FS_HFS}) {
        const std::vector<uint8_t> s = seed(dir, type);
        ASSERT_FALSE(s.empty());
        ASSERT_EQ(hfs_used_fuzz_one(s.data(), s.size()), 2) << type;
        const uint8_t* h = s.data() + 1024;
        // The header, and the bitmap's first bytes (HFS: drVBMSt; HFS+: the allocation file's first block).
        const uint64_t bitmap = type == HFS_FS_HFS ? uint64_t(be16(h + 14)) * 512
                                                   : uint64_t(be32(h + 112 + 16)) * be32(h + 40);
        for (int i = 0; i < 500; ++i, ++runs) {
            std::vector<uint8_t> in = s;
            for (int k = 1 + int(rng.below(4)); k > 0; --k) {
                uint64_t at = rng.below(2) ? 1024 + rng.below(512) : bitmap + rng.below(256);
                at = std::min<uint64_t>(at, in.size() - 4);
                if (rng.below(2)) {
                    in[at] ^= uint8_t(1u << rng.below(8));
                } else {
                    const uint32_t v = interesting[rng.below(std::size(interesting))];
                    for (int b = 0; b < 4; ++b) in[at + b] = uint8_t(v >> (24 - 8 * b));
                }
            }
            mapped += hfs_used_fuzz_one(in.data(), in.size()) == 2;
        }
        for (size_t n : {size_t(0), size_t(1536), s.size() / 2, s.size() - 512}) hfs_used_fuzz_one(s.data(), n);
    }
    hv_set_engine_log_hooks({});
    EXPECT_GT(mapped, runs / 4);
    EXPECT_LT(mapped, runs);
}

}  // namespace
