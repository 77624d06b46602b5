// A small HFS+ volume made in memory for the B-tree's write paths: 4096-byte
// blocks, the catalog file owning a run of blocks but holding no tree yet,
// an empty extents overflow tree.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "libfat/MemCache.h"
#include "libhfs/hfs.h"

namespace hfstest {

class SyntheticVolume {
public:
    static constexpr uint32_t kBlock = 4096;
    static constexpr uint32_t kBlocks = 2048;
    static constexpr uint32_t kCatalogStart = 16;
    static constexpr uint32_t kCatalogBlocks = 1400;

    SyntheticVolume() : image_(uint64_t(kBlocks) * kBlock, 0) {
        uint8_t* h = image_.data() + 1024;
        put16(h, 0x482B);
        put16(h + 2, 4);
        put32(h + 40, kBlock);
        put32(h + 44, kBlocks);
        // Extents file: a tree of one 4096-byte node (the header) at block 8,
        // in a fork that owns four blocks.
        put64(h + 192, kBlock);
        put32(h + 192 + 12, 4);
        put32(h + 192 + 16, 8);
        put32(h + 192 + 20, 4);
        uint8_t* ext = image_.data() + 8ull * kBlock;
        ext[8] = 1;
        put16(ext + 10, 3);
        put16(ext + 14 + 18, kBlock);  // nodeSize
        put16(ext + 14 + 20, 10);      // maxKeyLength
        put32(ext + 14 + 22, 1);       // totalNodes
        put32(ext + 14 + 38, 6);       // big keys, variable index keys
        ext[248] = 0x80;
        put16(ext + kBlock - 2, 14);
        put16(ext + kBlock - 4, 120);
        put16(ext + kBlock - 6, 248);
        put16(ext + kBlock - 8, kBlock - 8);
        // Catalog file: blocks owned, nothing written.
        put32(h + 272 + 12, kCatalogBlocks);
        put32(h + 272 + 16, kCatalogStart);
        put32(h + 272 + 20, kCatalogBlocks);
        mem_ = std::make_unique<fattest::MemCache>(image_.data(), image_.size(), image_.size());
        vol_ = hfs_volume_alloc();
        vol_->cache = mem_.get();
        vol_->writable = 1;
        std::memcpy(vol_->header, h, 512);
        ok_ = hfs_parse_volume_header(vol_, 0, image_.size()) == 1;
        for (hfs_file* f : {&vol_->catalogFile, &vol_->extentsFile}) f->flags |= HFSFF_WRITABLE;
        vol_->extentsTree = bt_open(&vol_->extentsFile, hfs_ext_key_compare_hfsplus);
        ok_ = ok_ && vol_->extentsTree;
    }
    ~SyntheticVolume() {
        if (vol_->catalogTree) bt_close(vol_->catalogTree);
        if (vol_->extentsTree) bt_close(vol_->extentsTree);
        hfs_volume_free(vol_);
    }
    bool ok() const { return ok_; }
    hfs_volume* vol() const { return vol_; }
    hfs_file* catalog() const { return &vol_->catalogFile; }
    fattest::MemCache* memory() const { return mem_.get(); }
    // The catalog file's bytes as the volume now holds them.
    std::vector<uint8_t> catalog_bytes(uint64_t offset, uint32_t length) const {
        std::vector<uint8_t> out(length);
        cache_read(mem_.get(), uint64_t(kCatalogStart) * kBlock + offset, out.data(), length);
        return out;
    }

    static void put16(uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
    static void put32(uint8_t* p, uint32_t v) {
        put16(p, v >> 16);
        put16(p + 2, v);
    }
    static void put64(uint8_t* p, uint64_t v) {
        put32(p, uint32_t(v >> 32));
        put32(p + 4, uint32_t(v));
    }

private:
    std::vector<uint8_t> image_;
    std::unique_ptr<fattest::MemCache> mem_;
    hfs_volume* vol_ = nullptr;
    bool ok_ = false;
};

}  // namespace hfstest
