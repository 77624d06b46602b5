#include "BTreeFuzzOne.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libfat/MemCache.h"
#include "libhfs/hfs.h"

namespace hfstest {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "btree fuzz: %s\n", what);
        std::abort();
    }
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

constexpr uint32_t kBlock = 512;
constexpr uint32_t kCatalogStart = 8;
constexpr size_t kMaxTree = 512 * 1024;

}  // namespace

size_t btree_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    const size_t treeBytes = std::min(size - 1, kMaxTree);
    const uint32_t catalogBlocks = uint32_t((treeBytes + kBlock - 1) / kBlock);
    const uint32_t totalBlocks = kCatalogStart + catalogBlocks + 2;
    std::vector<uint8_t> image(size_t(totalBlocks) * kBlock, 0);
    uint8_t* h = image.data() + 1024;
    put16(h, 0x482B);
    put16(h + 2, 4);
    put32(h + 40, kBlock);
    put32(h + 44, totalBlocks);
    put32(h + 272 + 4, uint32_t(treeBytes));  // logical size (low word)
    put32(h + 272 + 12, catalogBlocks);
    put32(h + 272 + 16, kCatalogStart);
    put32(h + 272 + 20, catalogBlocks);
    std::memcpy(image.data() + size_t(kCatalogStart) * kBlock, data + 1, treeBytes);

    fattest::MemCache mem(image.data(), image.size(), image.size());
    hfs_volume* vol = hfs_volume_alloc();
    check(vol != nullptr, "no handle");
    vol->cache = &mem;
    std::memcpy(vol->header, h, 512);
    check(hfs_parse_volume_header(vol, 0, image.size()) == 1, "the carrier volume does not parse");

    static const bt_key_compare_fn compares[] = {hfs_cat_key_compare_hfsplus, hfs_cat_key_compare_hfsx,
                                                 hfs_cat_key_compare_hfs, hfs_ext_key_compare_hfsplus};
    static const bt_print_fn printers[] = {hfs_cat_key_print_hfsplus, hfs_cat_key_print_hfsplus,
                                           hfs_cat_key_print_hfs, hfs_ext_key_print_hfsplus};
    BTree* tree = bt_open(&vol->catalogFile, compares[selector % 4]);
    size_t walked = 0;
    if (tree) {
        check(tree->readOnly, "a tree of a read-only volume opened for writing");
        bt_set_printers(tree, printers[selector % 4], selector & 4 ? hfs_cat_record_print : nullptr);
        std::vector<std::vector<uint8_t>> keys;
        BTreeIterator* it = bt_iterator(tree);
        check(it != nullptr, "no iterator");
        hfs_btree_lock(tree->owner);
        if (bti_goto_first_record_unsafe(it) == 0) {
            do {
                uint32_t kl = 0, dl = 0;
                const uint8_t* k = bti_key(it, &kl);
                const uint8_t* d = bti_data(it, &dl);
                if (k) {
                    uint32_t rl = 0;
                    const uint8_t* r = bti_record(it, &rl);
                    check(r && k >= r && k + kl <= r + rl && d + dl == r + rl, "key or data outside its record");
                    if (keys.size() < 64) keys.emplace_back(k, k + kl);
                    ++walked;
                }
            } while (walked < 1000000 && bti_next_unsafe(it) == 0);
        }
        if (tree->header.lastLeafNode && bti_goto_record(it, tree->header.lastLeafNode, -1) == 0) {
            size_t back = 0;
            while (back < 1000000 && bti_prev_unsafe(it) == 0) ++back;
        }
        hfs_btree_unlock(tree->owner);
        keys.push_back({0, 0, 0, 1, 0, 0});
        for (const auto& k : keys) {
            if (k.empty()) continue;
            BTreePathEntry path[BT_MAX_PATH];
            hfs_btree_lock(tree->owner);
            bti_find_key_unsafe(it, k.data(), uint32_t(k.size()), path);
            hfs_btree_unlock(tree->owner);
        }
        for (uint32_t n = 0; n < tree->header.totalNodes && n < 16; ++n)
            if (bti_goto_record(it, n, 0) == 0) bti_dump_node(it);
        bti_release(it);
        // The whole-tree readers: the structure check, the bulk scan, the
        // clone estimate.
        hfs_btree_lock(tree->owner);
        const int consistent = bt_check_consistency(tree, selector & 8, nullptr);
        hfs_btree_unlock(tree->owner);
        check(consistent >= 0 && consistent <= 2, "the check answered outside 0 to 2");
        size_t scanned = 0;
        bt_scan_leaf_records(
            tree,
            [](const void*, uint32_t, const void*, uint32_t, void* c) {
                ++*static_cast<size_t*>(c);
                return 0;
            },
            &scanned, nullptr, selector & 16);
        bt_clone_estimate_nodes(tree);
        check(bt_close(tree) == 0, "close failed");
    }
    hfs_volume_free(vol);
    check(mem.blocks.empty(), "a read-only tree wrote to its volume");
    return walked;
}

}  // namespace hfstest
