// Run lists: mapping pairs and iteration across attribute extents.
#include "libntfs/runs.h"

#include <new>

#include "libntfs/attr.h"
#include "libntfs/file.h"
#include "libntfs/volume.h"

namespace {

constexpr uint64_t kMaxClusters = 1ull << 62;

// Bytes needed for `value` as a signed little-endian number.
int signed_bytes(int64_t value) {
    int n = 1;
    while (n < 8 && !(value >= -(int64_t(1) << (8 * n - 1)) && value < (int64_t(1) << (8 * n - 1)))) ++n;
    return n;
}

// Sets up the iterator on one extent; 0 or -1 (malformed).
int set_extent(ntfs_runs* it, const uint8_t* a) {
    if (ntfs_attr_resident(a)) return -1;
    it->pairs = ntfs_attr_mapping_pairs(a, &it->room);
    it->pos = 0;
    it->lcn = 0;
    const uint64_t first = ntfs_attr_first_vcn(a), last = ntfs_attr_last_vcn(a);
    it->next_vcn = first;
    it->vcn = first;
    it->extent_end = last == ~0ull ? first : last + 1;
    if (it->extent_end < first || it->extent_end > it->total_clusters) return -1;
    return 0;
}

}  // namespace

int ntfs_run_decode(const uint8_t* pairs, uint32_t room, ntfs_run* run) {
    if (room == 0) return 0;
    const uint8_t header = pairs[0];
    if (header == 0) return 0;
    const uint32_t count_bytes = header & 0x0F, lcn_bytes = header >> 4;
    if (count_bytes > 8 || lcn_bytes > 8) {
        ntfs_message("ntfs: bad offset/size in run (%02x)\n", header);
        return -1;
    }
    if (1 + count_bytes + lcn_bytes > room) return -1;
    uint64_t count = 0;
    for (uint32_t i = 0; i < count_bytes; ++i) count |= uint64_t(pairs[1 + i]) << (8 * i);
    if (count == 0) return 0;
    if (count >= kMaxClusters) return -1;
    run->count = count;
    if (lcn_bytes == 0) {
        run->lcn = kNTFSSparseLCN;
    } else {
        uint64_t delta = 0;
        for (uint32_t i = 0; i < lcn_bytes; ++i) delta |= uint64_t(pairs[1 + count_bytes + i]) << (8 * i);
        if (lcn_bytes < 8 && (delta >> (8 * lcn_bytes - 1)) & 1) delta |= ~0ull << (8 * lcn_bytes);
        run->lcn = delta;
    }
    return int(1 + count_bytes + lcn_bytes);
}

int ntfs_run_encode(const ntfs_run* run, uint8_t* buf, uint32_t room, uint64_t previous_lcn) {
    const int count_bytes = signed_bytes(int64_t(run->count));
    const bool sparse = run->lcn == kNTFSSparseLCN;
    const int64_t delta = sparse ? 0 : int64_t(run->lcn - previous_lcn);
    const int lcn_bytes = sparse ? 0 : signed_bytes(delta);
    if (uint32_t(1 + count_bytes + lcn_bytes) > room) return -1;
    buf[0] = uint8_t(count_bytes | (lcn_bytes << 4));
    for (int i = 0; i < count_bytes; ++i) buf[1 + i] = uint8_t(run->count >> (8 * i));
    for (int i = 0; i < lcn_bytes; ++i) buf[1 + count_bytes + i] = uint8_t(uint64_t(delta) >> (8 * i));
    return 1 + count_bytes + lcn_bytes;
}

ntfs_runs* ntfs_runs_open_attr(ntfs_volume* v, const uint8_t* a) {
    if (ntfs_attr_resident(a)) return nullptr;
    ntfs_runs* it = new (std::nothrow) ntfs_runs();
    if (!it) {
        NTFS_ERROR(v, kNTFSErrorNoMemory);
        return nullptr;
    }
    it->volume = v;
    const uint64_t last = ntfs_attr_last_vcn(a);
    it->total_clusters = ntfs_attr_first_vcn(a) == 0 ? ntfs_attr_allocated_size(a) / v->cluster_size : 0;
    if (last != ~0ull && last + 1 > it->total_clusters) it->total_clusters = last + 1;
    if (set_extent(it, a) != 0) {
        delete it;
        NTFS_ERROR(v, kNTFSErrorCorrupt);
        return nullptr;
    }
    return it;
}

ntfs_runs* ntfs_runs_open(ntfs_stream* s, uint64_t vcn) {
    ntfs_volume* v = s->volume;
    const uint16_t* name = s->has_name ? s->name : nullptr;
    const uint8_t* first = ntfs_attr_find(s->record, s->type, name, s->name_length, 0, nullptr);
    if (!first) return nullptr;
    if (ntfs_attr_resident(first) || ntfs_attr_first_vcn(first) != 0) {
        NTFS_ERROR(v, kNTFSErrorCorrupt);
        return nullptr;
    }
    const uint8_t* a = vcn ? ntfs_attr_find(s->record, s->type, name, s->name_length, vcn, nullptr) : first;
    if (!a) return nullptr;
    ntfs_runs* it = new (std::nothrow) ntfs_runs();
    if (!it) {
        NTFS_ERROR(v, kNTFSErrorNoMemory);
        return nullptr;
    }
    it->volume = v;
    it->stream = s;
    it->total_clusters = ntfs_attr_allocated_size(first) / v->cluster_size;
    if (set_extent(it, a) != 0) {
        delete it;
        NTFS_ERROR(v, kNTFSErrorCorrupt);
        return nullptr;
    }
    return it;
}

const ntfs_run* ntfs_runs_next(ntfs_runs* it) {
    ntfs_volume* v = it->volume;
    for (;;) {
        if (it->error) return nullptr;
        ntfs_run run{};
        const int n = ntfs_run_decode(it->pairs + it->pos, it->room - it->pos, &run);
        if (n < 0) {
            it->error = NTFS_ERROR(v, kNTFSErrorCorrupt);
            return nullptr;
        }
        if (n > 0) {
            it->pos += uint32_t(n);
            if (run.count > it->extent_end - it->next_vcn) {
                it->error = NTFS_ERROR(v, kNTFSErrorCorrupt);
                return nullptr;
            }
            if (run.lcn != kNTFSSparseLCN) {
                const uint64_t lcn = it->lcn + run.lcn;
                const uint64_t limit = ntfs_volume_run_limit(v);
                if (int64_t(lcn) < 0 || lcn >= limit || run.count > limit - lcn) {
                    it->error = NTFS_ERROR(v, kNTFSErrorCorrupt);
                    return nullptr;
                }
                it->lcn = lcn;
                run.lcn = lcn;
            }
            it->run = run;
            it->vcn = it->next_vcn;
            it->next_vcn += run.count;
            return &it->run;
        }
        // End of this extent's pairs: they must describe the whole extent.
        if (it->next_vcn != it->extent_end) {
            it->error = NTFS_ERROR(v, kNTFSErrorCorrupt);
            return nullptr;
        }
        if (!it->stream || it->next_vcn >= it->total_clusters) return nullptr;
        ntfs_stream* s = it->stream;
        const uint64_t want = it->next_vcn;
        const uint8_t* a =
            ntfs_attr_find(s->record, s->type, s->has_name ? s->name : nullptr, s->name_length, want, nullptr);
        if (!a || ntfs_attr_resident(a) || ntfs_attr_first_vcn(a) != want || set_extent(it, a) != 0 ||
            it->extent_end <= want) {
            it->error = a ? NTFS_ERROR(v, kNTFSErrorCorrupt) : -1;
            return nullptr;
        }
    }
}

uint64_t ntfs_runs_vcn(const ntfs_runs* it) { return it->vcn; }

ntfs_runs* ntfs_runs_copy(const ntfs_runs* it) { return new (std::nothrow) ntfs_runs(*it); }

void ntfs_runs_free(ntfs_runs* it) { delete it; }
