// Writing MFT records (with $MFTMirr kept in step for the records it holds),
// resizing attribute values and mapping pairs inside a record, and the
// run-list builder.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/file.h"
#include "libntfs/runs.h"
#include "libntfs/volume.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

int ntfs_record_write(ntfs_volume* v, uint32_t lo, int32_t hi, uint8_t* buf) {
    const uint64_t number = ntfs_ref_number(lo, hi);
    const uint32_t size = v->mft_record_size;
    std::vector<uint8_t> copy(buf, buf + size);
    if (ntfs_fixup_apply(v, copy.data(), size) != 0) return NTFS_ERROR(v, kNTFSErrorFixup);
    // The caller's buffer keeps the sequence number the disk now holds.
    const uint32_t usa = ntfs_le16(buf + 4);
    if (ntfs_le16(buf + 6)) std::memcpy(buf + usa, copy.data() + usa, 2);
    v->log_reset = 1;
    // In ordered mode the record is the only write in flight, so that a cut
    // leaves either copy of it whole, never a mix of its sectors.
    if (v->ordered && ntfs_volume_sync(v) != 0) return -1;
    if (number == 0) {
        if (cache_write(v->cache, v->offset + ntfs_le64(v->boot + 48) * v->cluster_size, copy.data(), size) != 0)
            return NTFS_ERROR(v, kNTFSErrorIO);
    } else {
        if (!v->mft) return NTFS_ERROR(v, kNTFSErrorShortRead);
        if (ntfs_stream_write(v->mft, number * size, copy.data(), size) != int32_t(size)) return -1;
    }
    if (v->ordered && ntfs_volume_sync(v) != 0) return -1;
    if (number < v->mirror_records && v->mft) {
        ntfs_stream* mirror = ntfs_stream_open(v, 1, 0, kNTFSAttrData, "");
        if (!mirror) return -1;
        const int32_t n = ntfs_stream_write(mirror, number * size, copy.data(), size);
        ntfs_stream_close(mirror);
        if (n != int32_t(size)) return -1;
        if (v->ordered && ntfs_volume_sync(v) != 0) return -1;
    }
    return 0;
}

int ntfs_record_write_back(ntfs_record* r) {
    return ntfs_record_write(r->volume, uint32_t(r->number), int32_t(uint32_t(r->number >> 32)), r->data);
}

int ntfs_attr_replace_tail(ntfs_record* r, uint8_t* a, uint32_t offset, const uint8_t* data, uint32_t length) {
    ntfs_volume* v = r->volume;
    uint8_t* rec = r->data;
    const uint32_t in_use = ntfs_le32(rec + 24);
    const uint32_t at = uint32_t(a - rec), old_len = ntfs_attr_length(a);
    const uint64_t new_len = (uint64_t(offset) + length + 7) & ~7ull;
    const int64_t delta = int64_t(new_len) - int64_t(old_len);
    if (offset > old_len || int64_t(in_use) + delta > int64_t(v->mft_record_size) || at + old_len > in_use) return -1;
    std::memmove(rec + at + new_len, rec + at + old_len, in_use - at - old_len);
    if (data) std::memcpy(a + offset, data, length);
    else std::memset(a + offset, 0, length);
    std::memset(a + offset + length, 0, size_t(new_len - offset - length));
    put32(a + 4, uint32_t(new_len));
    put32(rec + 24, uint32_t(int64_t(in_use) + delta));
    return 0;
}

int ntfs_attr_check_room(ntfs_record* r, uint8_t* a, uint32_t pairs_length) {
    const uint32_t at = ntfs_le16(a + 32);
    const uint64_t new_len = (uint64_t(at) + pairs_length + 7) & ~7ull;
    const int64_t grown = int64_t(ntfs_le32(r->data + 24)) + int64_t(new_len) - int64_t(ntfs_attr_length(a));
    return grown <= int64_t(r->volume->mft_record_size) ? 0 : -1;
}

int ntfs_attr_set_mapping_pairs(ntfs_record* r, uint8_t* a, const uint8_t* data, uint32_t length) {
    if (ntfs_attr_check_room(r, a, length) != 0) return NTFS_ERROR(r->volume, kNTFSErrorTooFragmented);
    return ntfs_attr_replace_tail(r, a, ntfs_le16(a + 32), data, length);
}

int ntfs_attr_resize_value(ntfs_record* r, uint8_t* a, const uint8_t* data, uint32_t length) {
    const uint32_t at = ntfs_le16(a + 20);
    const uint32_t old = ntfs_attr_value_length(a);
    std::vector<uint8_t> value(length, 0);
    std::memcpy(value.data(), a + at, std::min(old, length));
    if (data) std::memcpy(value.data(), data, length);
    if (ntfs_attr_replace_tail(r, a, at, value.data(), length) != 0) return -1;
    put32(a + 16, length);
    return 0;
}

int ntfs_runs_encode_all(const std::vector<ntfs_run>& runs, std::vector<uint8_t>* out) {
    out->clear();
    uint64_t previous = 0;
    uint8_t buf[20];
    for (size_t i = 0; i < runs.size(); ++i) {
        ntfs_run r = runs[i];
        if (r.count == 0) continue;
        // Merge a run that continues the one before it.
        while (i + 1 < runs.size() && runs[i + 1].count &&
               ((r.lcn == kNTFSSparseLCN && runs[i + 1].lcn == kNTFSSparseLCN) ||
                (r.lcn != kNTFSSparseLCN && runs[i + 1].lcn == r.lcn + r.count)))
            r.count += runs[++i].count;
        const int n = ntfs_run_encode(&r, buf, sizeof buf, previous);
        if (n <= 0) return -1;
        out->insert(out->end(), buf, buf + n);
        if (r.lcn != kNTFSSparseLCN) previous = r.lcn;
    }
    out->push_back(0);
    return 0;
}

struct ntfs_runlist {
    ntfs_volume* volume;
    std::vector<ntfs_run> runs;
};

ntfs_runlist* ntfs_runlist_create(ntfs_volume* v) { return new (std::nothrow) ntfs_runlist{v, {}}; }

int ntfs_runlist_add(ntfs_runlist* b, const ntfs_run* run) {
    b->runs.push_back(*run);
    std::vector<uint8_t> pairs;
    if (ntfs_runs_encode_all(b->runs, &pairs) != 0 || pairs.size() > b->volume->mft_record_size)
        return NTFS_ERROR(b->volume, kNTFSErrorTooFragmented);
    return 0;
}

int ntfs_runlist_finish(ntfs_runlist* b, ntfs_record* r, uint8_t* a) {
    std::vector<uint8_t> pairs;
    const int rc = ntfs_runs_encode_all(b->runs, &pairs) != 0
                       ? NTFS_ERROR(b->volume, kNTFSErrorTooFragmented)
                       : ntfs_attr_set_mapping_pairs(r, a, pairs.data(), uint32_t(pairs.size()));
    delete b;
    return rc;
}

int ntfs_runlist_store(ntfs_runlist* b, ntfs_record* r, uint8_t* a) {
    if (ntfs_runlist_finish(b, r, a) != 0) return -1;
    return ntfs_record_write_back(r) != 0;
}

int32_t ntfs_stream_write_record(ntfs_stream* s, uint64_t offset, const uint8_t* buffer, uint32_t length) {
    ntfs_volume* v = s->volume;
    std::vector<uint8_t> copy(buffer, buffer + length);
    if (ntfs_fixup_apply(v, copy.data(), length) != 0) return NTFS_ERROR(v, kNTFSErrorFixup);
    // In ordered mode an index block, like an MFT record, is the only write
    // in flight: a cut leaves it whole, old or new.
    if (v->ordered && ntfs_volume_sync(v) != 0) return -1;
    const int32_t n = ntfs_stream_write(s, offset, copy.data(), length);
    if (n >= 0 && v->ordered && ntfs_volume_sync(v) != 0) return -1;
    return n;
}
