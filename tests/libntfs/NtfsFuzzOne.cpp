#include "NtfsFuzzOne.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NtfsFixture.h"
#include "libfat/MemCache.h"
#include "base/HVUsedBitmap.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/resize.h"
#include "libntfs/runs.h"

namespace ntfstest {

namespace {

struct Walk {
    ntfs_volume* v;
    int budget;
    std::vector<uint64_t> children;
};

void read_some(ntfs_volume* v, uint64_t ref, const char* name) {
    ntfs_stream* s = ntfs_stream_open(v, ntfs_ref_lo(ref), ntfs_ref_hi(ref), 0x80, name);
    if (!s) return;
    static uint8_t buf[1 << 17];
    const uint64_t size = ntfs_stream_size(s);
    ntfs_stream_read(s, 0, buf, sizeof buf);
    if (size != ~0ull && size > 0) {
        ntfs_stream_read(s, size / 2, buf, 70000);
        ntfs_stream_read(s, size - 1, buf, 1);
    }
    ntfs_stream_close(s);
}

int visit(void* data, uint64_t ref, const uint8_t* key, uint32_t key_length) {
    auto* w = static_cast<Walk*>(data);
    if (--w->budget <= 0) return 1;
    char name[1024];
    uint16_t units[255];
    std::memcpy(units, key + 66, 2u * key[64]);
    utf16_to_utf8(units, key[64], name, sizeof name, 1);
    if ((ntfs_le32(key + 56) & 0x10000000) && (ref & 0xFFFFFFFFFFFFull) != 5) w->children.push_back(ref);
    return 0;
}

void walk(ntfs_volume* v, uint64_t directory, int depth, int* budget) {
    Walk w{v, 64, {}};
    ntfs_index_walk(v, directory, visit, &w);
    *budget -= 64 - w.budget;
    // Lookups of names that exist and of one that does not.
    for (const char* name : {"zip", "text.txt", "missing name", "many", "sparse.bin", "$MFT", "Entry 7"}) {
        const int64_t ref = ntfs_dir_lookup(v, ntfs_ref_lo(directory), ntfs_ref_hi(directory), name);
        if (ref >= 0 && --*budget > 0) read_some(v, uint64_t(ref), "");
    }
    if (depth >= 3) return;
    for (uint64_t child : w.children)
        if (--*budget > 0) walk(v, child, depth + 1, budget);
}

}  // namespace

void ntfs_fuzz_one(const std::vector<uint8_t>& seed, const uint8_t* patches, size_t size) {
    if (seed.size() < 1024) return;
    fattest::MemCache disk(seed.data(), seed.size(), seed.size());
    for (size_t at = 0; at + 5 <= size;) {
        const uint32_t offset = uint32_t(patches[at] | (patches[at + 1] << 8) | (patches[at + 2] << 16) |
                                         (uint32_t(patches[at + 3]) << 24)) %
                                uint32_t(seed.size());
        const size_t length = std::min<size_t>({patches[at + 4], 32, size - at - 5, seed.size() - offset});
        if (length) fattest::MemCache::write(&disk, offset, patches + at + 5, uint32_t(length));
        at += 5 + length;
    }
    ntfs_volume* v = ntfs_volume_alloc();
    if (ntfs_volume_open(v, &disk, 0, seed.size(), "r!") == 0) {
        char name[300];
        char version[16];
        ntfs_volume_get_name(v, name, sizeof name);
        ntfs_volume_get_version(v, version);
        ntfs_volume_get_flags(v);
        for (uint32_t record = 0; record < 16; ++record) {
            read_some(v, record, "");
            ntfs_record* r = ntfs_record_get(v, record, 0);
            if (!r) continue;
            int bad = 0;
            for (uint8_t* a = ntfs_attr_first(r, &bad); a; a = ntfs_attr_next(r, a, &bad)) {
                if (ntfs_attr_resident(a)) continue;
                ntfs_runs* it = ntfs_runs_open_attr(v, a);
                for (int i = 0; it && i < 4096 && ntfs_runs_next(it); ++i) {
                }
                ntfs_runs_free(it);
            }
            ntfs_record_release(r);
        }
        int budget = 400;
        walk(v, 5, 0, &budget);
        // The check walks every record; the used map follows from it.
        ntfs_volume_check(v, 0);
        used_bitmap bits{};
        if (ntfs_volume_get_used_bitmap(v, &bits) == 0) std::free(bits.bitmap);
        // Writes: a rewrite that grows, shrinks and fills holes (refused on a
        // volume whose log was not clean), and a name.
        for (const char* path : {"text.txt", "sparse.bin"}) {
            const int64_t ref = ntfs_dir_lookup(v, 5, 0, path);
            if (ref < 0) continue;
            ntfs_stream* s = ntfs_stream_open(v, ntfs_ref_lo(uint64_t(ref)), ntfs_ref_hi(uint64_t(ref)), 0x80, "");
            if (!s) continue;
            static const uint8_t data[9000] = {1, 2, 3};
            const uint64_t size = ntfs_stream_size(s);
            if (size != ~0ull && size < (1u << 20)) {
                ntfs_stream_write(s, size / 3, data, sizeof data);
                ntfs_stream_set_size(s, size + 20000);
                ntfs_stream_write(s, size + 100, data, sizeof data);
                ntfs_stream_set_size(s, size / 2);
            }
            ntfs_stream_close(s);
        }
        ntfs_volume_set_name(v, "fuzz");
        // Resizes: the memory disk cannot move blocks, so a shrink that
        // must relocate fails and is undone; growing needs no move.
        ntfs_volume_resize(v, seed.size() * 2 / 3, nullptr, nullptr);
        ntfs_volume_resize(v, seed.size(), nullptr, nullptr);
    }
    ntfs_volume_close(v);
}

std::vector<uint8_t> ntfs_fuzz_seed(const char* folder) {
    const std::string dir = folder;
    const std::string image = dir + "/seed.img";
    std::vector<uint8_t> out;
    if (run("truncate -s 6M " + quote(image)).status != 0 ||
        run("mkntfs -F -Q -c 1024 -L Seed " + quote(image)).status != 0)
        return out;
    {
        FuseMount m(image, dir + "/mnt");
        if (!m.ok()) return out;
        std::filesystem::create_directories(m.path("zip"));
        run("python3 -c \"import os; os.setxattr('" + m.path("zip") +
            "', 'system.ntfs_attrib_be', bytes([0, 0, 8, 0]))\"");
        write_file(m.path("zip/text.txt"), text(40000, 3) + noise(9000, 4));
        {
            std::ofstream s(m.path("sparse.bin"), std::ios::binary);
            s.seekp(200000);
            s << noise(5000, 5);
        }
        std::filesystem::create_directories(m.path("many"));
        for (int i = 0; i < 60; ++i) write_file(m.path("many/Entry " + std::to_string(i)), noise(1500, i));
        write_file(m.path("text.txt"), text(3000, 6));
    }
    const std::string bytes = read_file(image);
    out.assign(bytes.begin(), bytes.end());
    return out;
}

}  // namespace ntfstest
