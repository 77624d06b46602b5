// Writing streams and changing their size: resident values in place,
// non-resident data through their runs, sparse regions given clusters of
// their own (zero-filled outside the bytes written), and the sizes of the
// file's names and its directory entry kept in step.
#include <algorithm>
#include <cstring>
#include <vector>

#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/index.h"
#include "libntfs/runs.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kMaxNewRuns = 64;

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint8_t* first_extent(ntfs_stream* s, ntfs_record** holder) {
    return ntfs_attr_find(s->record, s->type, s->has_name ? s->name : nullptr, s->name_length, 0, holder);
}

// Streams may change only on a volume whose log was clean at open.
int writable(ntfs_volume* v) {
    if (v->log_state == kNTFSLogDirty) return NTFS_ERROR(v, kNTFSErrorDirty);
    v->log_reset = 1;
    return 0;
}

// All runs of a one-extent attribute, absolute LCNs; -1 when damaged.
int all_runs(ntfs_volume* v, const uint8_t* a, std::vector<ntfs_run>* out) {
    out->clear();
    ntfs_runs* it = ntfs_runs_open_attr(v, a);
    if (!it) return -1;
    while (const ntfs_run* r = ntfs_runs_next(it)) out->push_back(*r);
    const int err = it->error;
    ntfs_runs_free(it);
    return err ? -1 : 0;
}

bool one_extent(const uint8_t* a, uint32_t cluster_size) {
    const uint64_t clusters = ntfs_attr_allocated_size(a) / cluster_size;
    const uint64_t last = ntfs_attr_last_vcn(a);
    return ntfs_attr_first_vcn(a) == 0 && (clusters == 0 ? last == ~0ull || last == 0 : last + 1 == clusters);
}

uint64_t real_clusters(const std::vector<ntfs_run>& runs) {
    uint64_t n = 0;
    for (const ntfs_run& r : runs)
        if (r.lcn != kNTFSSparseLCN) n += r.count;
    return n;
}

int zero_clusters(ntfs_volume* v, const ntfs_run& r) {
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    const uint64_t end = (r.lcn + r.count) * v->cluster_size;
    for (uint64_t at = r.lcn * v->cluster_size; at < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(zeros.size(), end - at));
        if (cache_write(v->cache, v->offset + at, zeros.data(), n) != 0) return NTFS_ERROR(v, kNTFSErrorIO);
        at += n;
    }
    return 0;
}

// Stores runs into the attribute (sizes left to the caller); on no room
// nothing changes and the answer is -1 (error 10).
int store_runs(ntfs_record* r, uint8_t* a, const std::vector<ntfs_run>& runs) {
    std::vector<uint8_t> pairs;
    if (ntfs_runs_encode_all(runs, &pairs) != 0) return NTFS_ERROR(r->volume, kNTFSErrorTooFragmented);
    return ntfs_attr_set_mapping_pairs(r, a, pairs.data(), uint32_t(pairs.size()));
}

// Gives the clusters [first, end) that lie in sparse runs clusters of their
// own, zero-filled, and stores the new run list in the record.
int fill_holes(ntfs_stream* s, ntfs_record* holder, uint8_t* a, uint64_t first, uint64_t end) {
    ntfs_volume* v = s->volume;
    std::vector<ntfs_run> runs;
    if (all_runs(v, a, &runs) != 0) return -1;
    std::vector<ntfs_run> out, fresh;
    uint64_t vcn = 0;
    int rc = 0;
    for (const ntfs_run& r : runs) {
        const uint64_t from = std::max(vcn, first), to = std::min(vcn + r.count, end);
        if (r.lcn != kNTFSSparseLCN || from >= to) {
            out.push_back(r);
            vcn += r.count;
            continue;
        }
        if (from > vcn) out.push_back({kNTFSSparseLCN, from - vcn});
        ntfs_run got[kMaxNewRuns];
        got[0] = {0, to - from};
        const int n = ntfs_cluster_alloc_runs(v, got, kMaxNewRuns);
        if (n <= 0) {
            rc = -1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            fresh.push_back(got[i]);
            out.push_back(got[i]);
            if (zero_clusters(v, got[i]) != 0) rc = -1;
        }
        if (rc) break;
        if (vcn + r.count > to) out.push_back({kNTFSSparseLCN, vcn + r.count - to});
        vcn += r.count;
    }
    if (rc == 0 && !fresh.empty()) {
        rc = store_runs(holder, a, out);
        if (rc == 0 && ntfs_le16(a + 32) >= 72 && (ntfs_attr_flags(a) & (kAttrSparse | kAttrCompressed)))
            put64(a + 64, real_clusters(out) * v->cluster_size);
        if (rc == 0) rc = ntfs_record_write_back(holder);
    }
    if (rc != 0)
        for (const ntfs_run& r : fresh) ntfs_bitmap_mark_free(v, &r);
    return rc;
}

// Writes over real runs (holes were filled first); zeros may skip holes.
int write_runs(ntfs_stream* s, uint64_t offset, const uint8_t* data, uint32_t length, bool zeros = false) {
    ntfs_volume* v = s->volume;
    const uint64_t cs = v->cluster_size;
    ntfs_runs* it = ntfs_runs_open(s, offset / cs);
    if (!it) return -1;
    uint32_t done = 0;
    int rc = 0;
    while (done < length) {
        const ntfs_run* run = ntfs_runs_next(it);
        if (!run) {
            rc = it->error ? -1 : NTFS_ERROR(v, kNTFSErrorCorrupt);
            break;
        }
        const uint64_t start = it->vcn * cs, end = it->next_vcn * cs, at = offset + done;
        if (end <= at) continue;
        const uint32_t n = uint32_t(std::min<uint64_t>(length - done, end - at));
        if (run->lcn == kNTFSSparseLCN) {
            if (!zeros) {
                rc = NTFS_ERROR(v, kNTFSErrorCorrupt);
                break;
            }
            done += n;
            continue;
        }
        if (cache_write(v->cache, v->offset + run->lcn * cs + (at - start), data + done, n) != 0) {
            rc = NTFS_ERROR(v, kNTFSErrorIO);
            break;
        }
        done += n;
    }
    ntfs_runs_free(it);
    return rc;
}

int write_zeros(ntfs_stream* s, uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    for (uint64_t at = from; at < to;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(zeros.size(), to - at));
        if (write_runs(s, at, zeros.data(), n, true) != 0) return -1;
        at += n;
    }
    return 0;
}

// $FILE_NAME attributes of the record and the entry in the parent folder
// take the new sizes of the unnamed $DATA.
int update_names(ntfs_stream* s, uint64_t allocated, uint64_t size) {
    ntfs_volume* v = s->volume;
    ntfs_record* r = s->record;
    int bad = 0, rc = 0;
    for (uint8_t* a = ntfs_attr_first(r, &bad); a; a = ntfs_attr_next(r, a, &bad)) {
        if (ntfs_attr_type(a) != kNTFSAttrFileName) continue;
        if (!ntfs_attr_resident(a)) {
            ntfs_message("ntfs: warning: file name attribute non-resident\n");
            continue;
        }
        uint8_t* value = a + ntfs_le16(a + 20);
        const uint32_t length = ntfs_attr_value_length(a);
        if (length < 66 || 66u + 2u * value[64] > length) continue;
        put64(value + 40, allocated);
        put64(value + 48, size);
        uint16_t name[255];
        for (uint32_t i = 0; i < value[64]; ++i) name[i] = ntfs_le16(value + 66 + 2 * i);
        ntfs_index_context* ctx = ntfs_index_lookup(v, ntfs_le64(value), name, value[64]);
        if (!ctx) continue;
        if ((ctx->reference & 0xFFFFFFFFFFFFull) == s->number && ctx->key_length >= 56) {
            uint8_t* key = ctx->node.data() + ctx->entry + 16;
            put64(key + 40, allocated);
            put64(key + 48, size);
            if (ntfs_index_context_free(ctx, 1) != 0) rc = -1;
        } else {
            ntfs_index_context_free(ctx, 0);
        }
    }
    if (bad) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    if (ntfs_record_write_back(r) != 0) rc = -1;
    return rc;
}

}  // namespace

int32_t ntfs_stream_write(ntfs_stream* s, uint64_t offset, const void* buffer, uint32_t length) {
    ntfs_volume* v = s->volume;
    if (writable(v) != 0) return -1;
    ntfs_record* holder = nullptr;
    uint8_t* a = first_extent(s, &holder);
    if (!a) {
        ntfs_message("ntfs: couldn't find extended attribute for write\n");
        return -1;
    }
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    length = std::min<uint32_t>(length, 0x7FFFFFFF);
    if (ntfs_attr_resident(a)) {
        const uint32_t size = ntfs_attr_value_length(a);
        if (offset >= size) return 0;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, size - offset));
        std::memcpy(a + ntfs_le16(a + 20) + offset, data, n);
        return ntfs_record_write_back(holder) == 0 ? int32_t(n) : -1;
    }
    const uint64_t cs = v->cluster_size;
    const uint64_t size = ntfs_attr_data_size(a);
    if (offset / cs >= ntfs_attr_allocated_size(a) / cs || offset >= size) return 0;
    if (ntfs_attr_flags(a) & kAttrCompressed) return NTFS_ERROR(v, kNTFSErrorCompression);
    const uint32_t n = uint32_t(std::min<uint64_t>(length, size - offset));
    if (n == 0) return 0;

    // Clusters for the sparse parts the write touches.
    bool holes = false;
    {
        ntfs_runs* it = ntfs_runs_open(s, offset / cs);
        if (!it) return -1;
        while (const ntfs_run* r = ntfs_runs_next(it)) {
            if (it->vcn * cs >= offset + n) break;
            if (it->next_vcn * cs > offset && r->lcn == kNTFSSparseLCN) holes = true;
        }
        const int err = it->error;
        ntfs_runs_free(it);
        if (err) return -1;
    }
    if (holes) {
        if (!one_extent(a, v->cluster_size)) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
        if (fill_holes(s, holder, a, offset / cs, (offset + n + cs - 1) / cs) != 0) return -1;
        a = first_extent(s, &holder);
        if (!a) return -1;
    }
    // Bytes between the initialised size and the write read as zeros: make
    // the disk agree before the initialised size moves past them.
    const uint64_t initialized = ntfs_attr_initialized_size(a);
    if (offset > initialized && write_zeros(s, initialized, offset) != 0) return -1;
    if (write_runs(s, offset, data, n) != 0) return -1;
    if (offset + n > initialized) {
        a = first_extent(s, &holder);
        if (!a) return -1;
        put64(a + 56, std::min(size, offset + n));
        if (ntfs_record_write_back(holder) != 0) return -1;
    }
    return int32_t(n);
}

int ntfs_stream_set_size(ntfs_stream* s, uint64_t size) {
    ntfs_volume* v = s->volume;
    if (writable(v) != 0) return -1;
    ntfs_record* holder = nullptr;
    uint8_t* a = first_extent(s, &holder);
    if (!a) return -1;
    const bool unnamed_data = s->type == kNTFSAttrData && a[9] == 0;
    const uint64_t cs = v->cluster_size;
    if (ntfs_attr_resident(a)) {
        if (size > v->mft_record_size || ntfs_attr_resize_value(holder, a, nullptr, uint32_t(size)) != 0)
            return NTFS_ERROR(v, kNTFSErrorNoSpace);
        if (unnamed_data) return update_names(s, (size + 7) & ~7ull, size);
        return ntfs_record_write_back(holder);
    }
    if (!one_extent(a, v->cluster_size)) {
        ntfs_message("ntfs: truncating extended attribute is not supported\n");
        return NTFS_ERROR(v, kNTFSErrorNoSpace);
    }
    if (ntfs_attr_flags(a) & kAttrCompressed) return NTFS_ERROR(v, kNTFSErrorCompression);
    std::vector<ntfs_run> runs;
    if (all_runs(v, a, &runs) != 0) return -1;
    const uint64_t old_clusters = ntfs_attr_allocated_size(a) / cs;
    const uint64_t new_clusters = (size + cs - 1) / cs;
    if (new_clusters >= (1ull << 48)) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    const uint64_t old_size = ntfs_attr_data_size(a), old_init = std::min(ntfs_attr_initialized_size(a), old_size);
    uint32_t name_units = 0;
    const uint8_t* name = ntfs_attr_name(a, &name_units);
    static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
    const bool bad_clusters = s->number == 8 && name_units == 4 && std::memcmp(name, kBad, 8) == 0;
    // A sparse stream grows and shrinks in its mapping pairs only.
    const bool sparse = (ntfs_attr_flags(a) & kAttrSparse) || bad_clusters ||
                        (!runs.empty() && runs.back().lcn == kNTFSSparseLCN);

    // Stale bytes between the old initialised size and the old end of the
    // allocation become zeros before they join the stream.
    const uint64_t zero_to = std::min(size, old_clusters * cs);
    if (zero_to > old_init && write_zeros(s, old_init, zero_to) != 0) return -1;

    std::vector<ntfs_run> out, fresh, released;
    uint64_t vcn = 0;
    for (const ntfs_run& r : runs) {
        if (vcn >= new_clusters) {
            if (r.lcn != kNTFSSparseLCN) released.push_back(r);
        } else if (vcn + r.count > new_clusters) {
            const uint64_t keep = new_clusters - vcn;
            out.push_back({r.lcn, keep});
            if (r.lcn != kNTFSSparseLCN) released.push_back({r.lcn + keep, r.count - keep});
        } else {
            out.push_back(r);
        }
        vcn += r.count;
    }
    if (new_clusters > old_clusters) {
        if (sparse) {
            out.push_back({kNTFSSparseLCN, new_clusters - old_clusters});
        } else {
            for (uint64_t left = new_clusters - old_clusters; left;) {
                ntfs_run r{0, left};
                if (ntfs_cluster_alloc(v, &r) != 0) {
                    for (const ntfs_run& f : fresh) ntfs_bitmap_mark_free(v, &f);
                    return NTFS_ERROR(v, kNTFSErrorTooFragmented);
                }
                NTFS_ASSERT(r.lcn + r.count <= v->num_clusters);
                fresh.push_back(r);
                out.push_back(r);
                left -= r.count;
                if (zero_clusters(v, r) != 0) {
                    for (const ntfs_run& f : fresh) ntfs_bitmap_mark_free(v, &f);
                    return -1;
                }
            }
        }
    }
    if (store_runs(holder, a, out) != 0) {
        for (const ntfs_run& f : fresh) ntfs_bitmap_mark_free(v, &f);
        return -1;
    }
    put64(a + 24, new_clusters ? new_clusters - 1 : ~0ull);
    put64(a + 40, new_clusters * cs);
    put64(a + 48, size);
    put64(a + 56, size);
    if (ntfs_le16(a + 32) >= 72 && (ntfs_attr_flags(a) & (kAttrSparse | kAttrCompressed)))
        put64(a + 64, real_clusters(out) * cs);
    int rc = unnamed_data ? update_names(s, new_clusters * cs, size) : ntfs_record_write_back(holder);
    // The record may be stored while a directory entry was not: its runs
    // hold, so the clusters it no longer names are freed all the same.
    const bool stored = rc == 0 || (unnamed_data && ntfs_record_write_back(holder) == 0);
    if (stored)
        for (const ntfs_run& r : released)
            if (ntfs_bitmap_mark_free(v, &r) != 0) rc = -1;
    return rc;
}
