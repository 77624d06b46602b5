#include "HeaderFuzzOne.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libhfs/hfs.h"

namespace hfstest {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "hfs header fuzz: %s\n", what);
        std::abort();
    }
}

struct VolumeDeleter {
    void operator()(hfs_volume* v) const { hfs_volume_free(v); }
};

}  // namespace

int hfs_header_fuzz_one(const uint8_t* data, size_t size) {
    std::unique_ptr<hfs_volume, VolumeDeleter> vol(hfs_volume_alloc());
    check(vol != nullptr, "no handle");
    std::memcpy(vol->header, data, size < 512 ? size : 512);
    uint64_t volume_size = 1ull << 30;
    if (size >= 520) {
        volume_size = 0;
        for (int i = 0; i < 8; ++i) volume_size = volume_size << 8 | data[512 + i];
    }
    const std::vector<uint8_t> original(vol->header, vol->header + 512);
    hfs_clear_errors();
    const int parsed = hfs_parse_volume_header(vol.get(), 0, volume_size);
    check(parsed == 0 || parsed == 1, "parse answered neither 0 nor 1");
    check(std::memcmp(vol->header, original.data(), 512) == 0, "parse changed the header");
    if (!parsed) {
        const uint32_t code = hfs_last_error();
        check(code == 5 || code == 6 || code == 7 || code == 29, "parse failed with an unexpected code");
    } else {
        check(vol->blockSize >= 512 && vol->totalBlocks > 0, "accepted a volume without blocks");
        uint64_t computed = uint64_t(vol->totalBlocks) * vol->blockSize;
        if (vol->signature == HFS_SIG_HFS) computed += (uint64_t(vol->firstBlockSector) + 2) * vol->sectorSize;
        check(computed <= volume_size, "accepted a volume larger than its container");
        check(hfs_end_reserved_blocks(vol.get()) >= 1, "no end-reserved block");
        const hfs_extent embedded = hfs_embedded_extent(vol.get());
        check(!hfs_is_wrapped(vol.get()) || uint64_t(embedded.startBlock) + embedded.blockCount <= vol->totalBlocks,
              "embedded volume outside its wrapper");
        hfs_encode_volume_header(vol.get());
        check(std::memcmp(vol->header, original.data(), 512) == 0, "parse then encode changed the header");
        hfs_build_volume_header(vol.get());
        check(vol->lockCount == 0, "header write left the lock held");
        const std::vector<uint8_t> written(vol->header, vol->header + 512);
        check(hfs_parse_volume_header(vol.get(), 0, volume_size) == 1, "written header does not parse");
        hfs_encode_volume_header(vol.get());
        check(std::memcmp(vol->header, written.data(), 512) == 0, "written header does not round-trip");
    }

    // The rest: two keys and a record, each led by a length byte.
    if (size <= 520) return parsed;
    const uint8_t* p = data + 520;
    size_t left = size - 520;
    std::vector<std::unique_ptr<uint8_t[]>> parts;
    std::vector<uint32_t> lengths;
    for (int i = 0; i < 3; ++i) {
        const size_t want = left ? p[0] : 0;
        if (left) {
            ++p;
            --left;
        }
        const size_t n = want < left ? want : left;
        // Exactly sized, so a read past a key is a sanitizer report.
        parts.emplace_back(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(parts.back().get(), p, n);
        lengths.push_back(uint32_t(n));
        p += n;
        left -= n;
    }
    const hfs_key_compare_fn compares[] = {hfs_cat_key_compare_hfs, hfs_cat_key_compare_hfsplus,
                                           hfs_cat_key_compare_hfsx, hfs_ext_key_compare_hfs,
                                           hfs_ext_key_compare_hfsplus};
    for (hfs_key_compare_fn fn : compares) {
        const int ab = fn(parts[0].get(), lengths[0], parts[1].get(), lengths[1], nullptr);
        const int ba = fn(parts[1].get(), lengths[1], parts[0].get(), lengths[0], nullptr);
        check((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0), "compare is not antisymmetric");
        check(fn(parts[0].get(), lengths[0], parts[0].get(), lengths[0], nullptr) == 0, "key unequal to itself");
    }
    const hfs_print_fn printers[] = {hfs_cat_key_print_hfs, hfs_cat_key_print_hfsplus, hfs_ext_key_print_hfs,
                                     hfs_ext_key_print_hfsplus};
    for (hfs_print_fn fn : printers) fn(parts[0].get(), lengths[0]);
    hfs_ext_record_print_hfs(parts[2].get(), lengths[2]);
    hfs_ext_record_print_hfsplus(parts[2].get(), lengths[2]);
    hfs_cat_record_print(parts[2].get(), lengths[2]);
    return parsed;
}

}  // namespace hfstest
