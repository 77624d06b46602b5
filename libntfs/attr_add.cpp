// Adding attributes to records being built, and the $MFT record bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/volume.h"

namespace {

const uint8_t kOnesMarker = 0xFF, kNoFillMarker = 0;

void put16(uint8_t* p, uint16_t v) { ntfs_put16(p, v); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Makes room for `length` bytes at `at`; the new bytes are zero.
uint8_t* open_gap(ntfs_record* r, uint8_t* at, uint32_t length) {
    uint8_t* rec = r->data;
    const uint32_t in_use = ntfs_le32(rec + 24);
    const uint32_t off = uint32_t(at - rec);
    if (uint64_t(in_use) + length > r->volume->mft_record_size || off > in_use) return nullptr;
    std::memmove(at + length, at, in_use - off);
    std::memset(at, 0, length);
    put32(rec + 24, in_use + length);
    return at;
}

uint32_t utf16_name(const char* name, uint16_t* units, uint32_t room) {
    if (!name || !*name) return 0;
    return utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(std::strlen(name)), units, room, 1);
}

// Header fields common to both forms; the instance is the record's next.
void fill_header(ntfs_record* r, uint8_t* a, uint32_t type, uint32_t length, const uint16_t* name, uint32_t units,
                 uint16_t name_offset) {
    put32(a, type);
    put32(a + 4, length);
    a[9] = uint8_t(units);
    put16(a + 10, name_offset);
    const uint16_t instance = ntfs_le16(r->data + 40);
    put16(a + 14, instance);
    put16(r->data + 40, uint16_t(instance + 1));
    for (uint32_t i = 0; i < units; ++i) put16(a + name_offset + 2 * i, name[i]);
}

int write_fill(ntfs_volume* v, const ntfs_run& run, uint64_t size, const uint8_t* fill) {
    if (fill == kNTFSNoFill) return 0;
    const uint64_t start = v->offset + run.lcn * v->cluster_size, end = run.count * v->cluster_size;
    std::vector<uint8_t> piece(1 << 16);
    for (uint64_t at = 0; at < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(piece.size(), end - at));
        if (fill == kNTFSFillOnes) {
            std::memset(piece.data(), 0xFF, n);
        } else {
            std::memset(piece.data(), 0, n);
            if (fill && at < size) std::memcpy(piece.data(), fill + at, size_t(std::min<uint64_t>(n, size - at)));
        }
        if (cache_write(v->cache, start + at, piece.data(), n) != 0) return NTFS_ERROR(v, kNTFSErrorIO);
        at += n;
    }
    return 0;
}

}  // namespace

const uint8_t* const kNTFSFillOnes = &kOnesMarker;
const uint8_t* const kNTFSNoFill = &kNoFillMarker;

uint8_t* ntfs_attr_insert_point(ntfs_record* r, uint32_t type) {
    int bad = 0;
    uint8_t* a = ntfs_attr_first(r, &bad);
    for (; a; a = ntfs_attr_next(r, a, &bad))
        if (ntfs_attr_type(a) > type) return a;
    if (bad) return nullptr;
    // The end marker: the first attribute offset, or behind the last one.
    uint8_t* end = r->data + ntfs_le16(r->data + 20);
    while (ntfs_le32(end) != kNTFSAttrEnd) end += ntfs_attr_length(end);
    return end;
}

int ntfs_attr_add_resident(ntfs_record* r, uint32_t type, const char* name, const void* value, uint32_t length,
                           uint8_t indexed) {
    ntfs_volume* v = r->volume;
    uint16_t units[256];
    const uint32_t n = utf16_name(name, units, 255);
    const uint32_t header = (24 + 2 * n + 7) & ~7u;
    const uint64_t total = header + ((uint64_t(length) + 7) & ~7ull);
    uint8_t* at = ntfs_attr_insert_point(r, type);
    if (!at || total > v->mft_record_size || !(at = open_gap(r, at, uint32_t(total))))
        return NTFS_ERROR(v, kNTFSErrorNoSpace);
    fill_header(r, at, type, uint32_t(total), units, n, 24);
    put32(at + 16, length);
    put16(at + 20, uint16_t(header));
    at[22] = indexed;
    if (length) std::memcpy(at + header, value, length);
    return 0;
}

int ntfs_attr_add_nonresident(ntfs_record* r, uint32_t type, const char* name, const ntfs_run* given, uint64_t size,
                              const uint8_t* fill) {
    ntfs_volume* v = r->volume;
    const uint64_t cs = v->cluster_size;
    const uint64_t clusters = (size + cs - 1) / cs;
    const bool sparse = given == nullptr;
    const bool flagged = sparse && r->number != 8;
    uint16_t units[256];
    const uint32_t n = utf16_name(name, units, 255);
    const uint32_t header = flagged ? 72 : 64;
    const uint32_t pairs_at = (header + 2 * n + 7) & ~7u;
    ntfs_run run = sparse ? ntfs_run{kNTFSSparseLCN, clusters} : ntfs_run{given->lcn, clusters};
    if (!sparse && v->bitmap && clusters && ntfs_cluster_place(v, &run) != 0) return -1;
    std::vector<uint8_t> pairs;
    std::vector<ntfs_run> runs;
    if (clusters) runs.push_back(run);
    if (ntfs_runs_encode_all(runs, &pairs) != 0) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    const uint32_t total = (pairs_at + uint32_t(pairs.size()) + 7) & ~7u;
    const uint32_t length = std::max(total, pairs_at + 8);
    uint8_t* at = ntfs_attr_insert_point(r, type);
    if (!at || !(at = open_gap(r, at, length))) return NTFS_ERROR(v, kNTFSErrorNoSpace);
    fill_header(r, at, type, length, units, n, uint16_t(header));
    at[8] = 1;
    if (flagged) {
        put16(at + 12, kAttrSparse);
        at[34] = uint8_t(cs >= 65536 ? 0 : 7 - [&] { int l = 0; while ((512u << l) < cs) ++l; return l; }());
    }
    put64(at + 16, 0);
    put64(at + 24, clusters ? clusters - 1 : ~0ull);
    put16(at + 32, uint16_t(pairs_at));
    put64(at + 40, clusters * cs);
    put64(at + 48, size);
    put64(at + 56, size);
    if (flagged) put64(at + 64, 0);
    std::memcpy(at + pairs_at, pairs.data(), pairs.size());
    if (sparse || clusters == 0) return 0;
    if (write_fill(v, run, size, fill) != 0) return -1;
    return v->bitmap ? ntfs_bitmap_mark_used(v, &run) : 0;
}

int ntfs_mft_bitmap_set(ntfs_volume* v, uint32_t record) {
    if (!v->mft_bitmap) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    uint8_t byte = 0;
    if (ntfs_stream_read(v->mft_bitmap, record / 8, &byte, 1) != 1) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    byte = uint8_t(byte | (1u << (record % 8)));
    if (ntfs_stream_write(v->mft_bitmap, record / 8, &byte, 1) != 1) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    return 0;
}
