// MFT records: reading with update-sequence checks and the record cache.
#include "libntfs/file.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "libfsutils/cache.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kMaxReadDepth = 4;

// Stride of a protected record of `size` bytes with `count` array entries.
uint32_t fixup_stride(const ntfs_volume* v, uint32_t size, uint32_t count) {
    if (count < 2) return 0;
    if (uint64_t(count - 1) * 512 == size) return 512;
    if (v->sector_size && uint64_t(count - 1) * v->sector_size == size) return v->sector_size;
    return 0;
}

void unlink(ntfs_volume* v, ntfs_record* r) {
    (r->prev ? r->prev->next : v->records) = r->next;
    (r->next ? r->next->prev : v->records_tail) = r->prev;
    r->prev = r->next = nullptr;
}

void append(ntfs_volume* v, ntfs_record* r) {
    r->prev = v->records_tail;
    r->next = nullptr;
    (v->records_tail ? v->records_tail->next : v->records) = r;
    v->records_tail = r;
}

void free_record(ntfs_volume* v, ntfs_record* r) {
    unlink(v, r);
    --v->record_count;
    std::free(r->data);
    delete r;
}

void evict(ntfs_volume* v) {
    ntfs_record* r = v->records;
    while (r && v->record_count > kNTFSRecordCacheMax) {
        ntfs_record* next = r->next;
        if (r->ref_cnt == 0) free_record(v, r);
        r = next;
    }
}

}  // namespace

int ntfs_fixup_remove(ntfs_volume* v, uint8_t* buf, uint32_t size) {
    if (size < 8) return NTFS_ERROR(v, kNTFSErrorFixup);
    const uint32_t at = ntfs_le16(buf + 4), count = ntfs_le16(buf + 6);
    if (count == 0) return 0;
    const uint32_t stride = fixup_stride(v, size, count);
    if (!stride || at < 8 || uint64_t(at) + 2ull * count > size) return NTFS_ERROR(v, kNTFSErrorFixup);
    const uint16_t usn = ntfs_le16(buf + at);
    for (uint32_t i = 1; i < count; ++i)
        if (ntfs_le16(buf + i * stride - 2) != usn) return NTFS_ERROR(v, kNTFSErrorFixup);
    for (uint32_t i = 1; i < count; ++i) std::memcpy(buf + i * stride - 2, buf + at + 2 * i, 2);
    return 0;
}

int ntfs_fixup_apply(ntfs_volume* v, uint8_t* buf, uint32_t size) {
    if (size < 8) return -1;
    const uint32_t at = ntfs_le16(buf + 4), count = ntfs_le16(buf + 6);
    if (count == 0) return 0;
    const uint32_t stride = fixup_stride(v, size, count);
    if (!stride || at < 8 || uint64_t(at) + 2ull * count > size) return -1;
    uint16_t usn = ntfs_le16(buf + at);
    usn = usn >= 0xFFFE ? 1 : uint16_t(usn + 1);
    ntfs_put16(buf + at, usn);
    for (uint32_t i = 1; i < count; ++i) {
        std::memcpy(buf + at + 2 * i, buf + i * stride - 2, 2);
        ntfs_put16(buf + i * stride - 2, usn);
    }
    return 0;
}

int ntfs_record_read(ntfs_volume* v, uint32_t lo, int32_t hi, uint8_t* buf) {
    const uint64_t number = ntfs_ref_number(lo, hi);
    const uint16_t sequence = ntfs_ref_sequence(hi);
    const uint32_t size = v->mft_record_size;
    if (number == 0) {
        const uint64_t at = v->offset + ntfs_le64(v->boot + 48) * v->cluster_size;
        if (cache_read(v->cache, at, buf, size) != 0) return NTFS_ERROR(v, kNTFSErrorIO);
        if (ntfs_le32(buf) != kNTFSMagicFile) return NTFS_ERROR(v, kNTFSErrorBadMagic);
        if (ntfs_fixup_remove(v, buf, size) != 0) return -1;
    } else {
        if (!v->mft) return NTFS_ERROR(v, kNTFSErrorShortRead);
        // A fragmented $MFT reaches its later extents through extension
        // records, which are read through $MFT again: bound the nesting.
        if (v->read_depth >= kMaxReadDepth) return NTFS_ERROR(v, kNTFSErrorCorrupt);
        ++v->read_depth;
        const int32_t n = ntfs_stream_read_record(v->mft, number * size, buf, size, kNTFSMagicFile);
        --v->read_depth;
        if (n < 0) return -1;
    }
    if (sequence && ntfs_le16(buf + 16) != sequence) return NTFS_ERROR(v, kNTFSErrorBadMagic);
    if (ntfs_le32(buf + 24) > size) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    return 0;
}

ntfs_record* ntfs_record_get(ntfs_volume* v, uint32_t lo, int32_t hi) {
    const uint64_t number = ntfs_ref_number(lo, hi);
    const uint16_t sequence = ntfs_ref_sequence(hi);
    for (ntfs_record* r = v->records_tail; r; r = r->prev) {
        if (r->number != number) continue;
        if (sequence && r->sequence != sequence) {
            NTFS_ERROR(v, kNTFSErrorBadMagic);
            return nullptr;
        }
        unlink(v, r);
        append(v, r);
        ++r->ref_cnt;
        return r;
    }
    ntfs_record* r = new (std::nothrow) ntfs_record();
    uint8_t* data = r ? static_cast<uint8_t*>(std::malloc(v->mft_record_size)) : nullptr;
    if (!data) {
        delete r;
        NTFS_ERROR(v, kNTFSErrorNoMemory);
        return nullptr;
    }
    if (ntfs_record_read(v, lo, hi, data) != 0) {
        std::free(data);
        delete r;
        return nullptr;
    }
    r->volume = v;
    r->number = number;
    r->sequence = ntfs_le16(data + 16);
    r->data = data;
    r->ref_cnt = 1;
    append(v, r);
    ++v->record_count;
    evict(v);
    return r;
}

void ntfs_record_release(ntfs_record* r) {
    if (!r) return;
    NTFS_ASSERT(r->ref_cnt > 0);
    if (--r->ref_cnt > 0) return;
    ntfs_record* e = r->extensions;
    r->extensions = nullptr;
    while (e) {
        ntfs_record* next = e->next_extension;
        e->next_extension = nullptr;
        e->base = nullptr;
        ntfs_record_release(e);
        e = next;
    }
}

ntfs_record* ntfs_record_get_extension(ntfs_record* base, uint32_t lo, int32_t hi) {
    const uint64_t number = ntfs_ref_number(lo, hi);
    if (number == base->number) return base;
    for (ntfs_record* e = base->extensions; e; e = e->next_extension)
        if (e->number == number) return e;
    ntfs_record* e = ntfs_record_get(base->volume, lo, hi);
    if (!e) return nullptr;
    if (e->base || e->extensions || e == base) {
        // Already chained to another base (or itself a base with a chain):
        // keep the reference for this call's use without a second chain.
        ntfs_message("ntfs: ntfs volume inconsistent (extended file entries crossed)\n");
        ntfs_record_release(e);
        NTFS_ERROR(base->volume, kNTFSErrorCorrupt);
        return nullptr;
    }
    e->base = base;
    ntfs_record** tail = &base->extensions;
    while (*tail) tail = &(*tail)->next_extension;
    *tail = e;
    return e;
}
