// Resizing a volume in place: runs past the new end moved below it (the
// $MFT and its mirror too, with the boot sector following at once), then
// $BadClus and $Bitmap fitted to the new cluster count.
#include "libntfs/resize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kMaxRuns = 16384;
constexpr uint32_t kInUse = 1;
const uint16_t kBad[] = {'$', 'B', 'a', 'd'};

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

void report(ntfs_progress_context* p, int phase, uint32_t value) {
    if (p && p->fn) p->fn(phase, value, p->data);
}

bool is_bad_stream(uint64_t record, const uint8_t* a) {
    uint32_t units = 0;
    const uint8_t* name = ntfs_attr_name(a, &units);
    return record == 8 && units == 4 && std::memcmp(name, kBad, 8) == 0;
}

bool unnamed_data(const uint8_t* a) { return ntfs_attr_type(a) == kNTFSAttrData && a[9] == 0; }

// Sets or clears the bits [from, to) of $Bitmap directly in its bytes.
int set_bits(ntfs_volume* v, uint64_t from, uint64_t to, bool used) {
    if (from >= to) return 0;
    const uint64_t first = from / 8, end = (to + 7) / 8;
    std::vector<uint8_t> buf;
    for (uint64_t at = first; at < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(end - at, 65536));
        buf.resize(n);
        if (ntfs_stream_read(v->bitmap, at, buf.data(), n) != int32_t(n)) return NTFS_ERROR(v, kNTFSErrorShortRead);
        for (uint64_t bit = std::max(from, at * 8); bit < std::min(to, (at + n) * 8); ++bit) {
            uint8_t& byte = buf[size_t(bit / 8 - at)];
            const uint8_t mask = uint8_t(1u << (bit % 8));
            byte = used ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
        }
        if (ntfs_stream_write(v->bitmap, at, buf.data(), n) != int32_t(n)) return -1;
        at += n;
    }
    return 0;
}

int set_bad_size(ntfs_volume* v, uint64_t size) {
    ntfs_stream* s = ntfs_stream_open(v, 8, 0, kNTFSAttrData, "$Bad");
    if (!s) return -1;
    int rc = ntfs_stream_set_size(s, size);
    ntfs_stream_close(s);
    if (rc != 0 && v->last_error == kNTFSErrorNoSpace) NTFS_ERROR(v, kNTFSErrorTooFragmented);
    return rc;
}

int set_bitmap_size(ntfs_volume* v, uint64_t bytes) {
    const int rc = ntfs_stream_set_size(v->bitmap, bytes);
    if (rc != 0 && v->last_error == kNTFSErrorNoSpace) NTFS_ERROR(v, kNTFSErrorTooFragmented);
    return rc;
}

int read_info(ntfs_volume* v, uint8_t info[12]) {
    ntfs_stream* s = ntfs_stream_open(v, 3, 0, kNTFSAttrVolumeInformation, "");
    if (!s) return -1;
    const int32_t n = ntfs_stream_read(s, 0, info, 12);
    ntfs_stream_close(s);
    return n == 12 ? 0 : NTFS_ERROR(v, kNTFSErrorCorrupt);
}

int write_info(ntfs_volume* v, const uint8_t info[12]) {
    ntfs_stream* s = ntfs_stream_open(v, 3, 0, kNTFSAttrVolumeInformation, "");
    if (!s) return -1;
    const int32_t n = ntfs_stream_write(s, 0, info, 12);
    ntfs_stream_close(s);
    return n == 12 ? 0 : -1;
}

// The real runs of an attribute extent (absolute LCNs), sparse runs kept.
int extent_runs(ntfs_volume* v, const uint8_t* a, std::vector<ntfs_run>* out) {
    out->clear();
    ntfs_runs* it = ntfs_runs_open_attr(v, a);
    if (!it) return -1;
    while (const ntfs_run* r = ntfs_runs_next(it)) out->push_back(*r);
    const int err = it->error;
    ntfs_runs_free(it);
    return err ? -1 : 0;
}

bool beyond(const ntfs_run& r, uint64_t end) { return r.lcn != kNTFSSparseLCN && r.lcn + r.count > end; }

struct Walk {
    ntfs_volume* v;
    uint64_t new_count;
    ntfs_progress_context* progress;
    bool moving;             // second walk: move; first: count
    uint64_t total = 0;      // clusters to move
};

// Moves the runs of one attribute extent that reach past the new end, one
// at a time: each run's new place is stored in the record (and, for $MFT
// and $MFTMirr, in the boot sector) before its old clusters are freed.
int move_attribute(Walk& w, ntfs_record* r, uint8_t* a) {
    ntfs_volume* v = w.v;
    std::vector<ntfs_run> runs;
    if (extent_runs(v, a, &runs) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    uint32_t far = 0;
    for (const ntfs_run& run : runs)
        if (beyond(run, w.new_count)) {
            ++far;
            if (!w.moving) w.total += run.count;
        }
    if (far > kMaxRuns) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    if (!w.moving || far == 0) return 0;

    const bool mft = r->number == 0 && unnamed_data(a) && ntfs_attr_first_vcn(a) == 0;
    const bool mirror = r->number == 1 && unnamed_data(a) && ntfs_attr_first_vcn(a) == 0;
    std::vector<ntfs_run> fresh(kMaxRuns);
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!beyond(runs[i], w.new_count)) continue;
        const ntfs_run old = runs[i];
        // The first run of $MFT and of $MFTMirr moves in one piece: the
        // boot sector names it, and the mirror must hold four records.
        const bool first_of_system = (mft || mirror) && i == 0;
        const uint32_t n = ntfs_resize_move_run(v, &old, fresh.data(), first_of_system ? 1 : kMaxRuns, w.progress);
        if (n == 0) return -1;
        std::vector<ntfs_run> next(runs.begin(), runs.begin() + long(i));
        next.insert(next.end(), fresh.begin(), fresh.begin() + n);
        next.insert(next.end(), runs.begin() + long(i) + 1, runs.end());
        std::vector<uint8_t> pairs;
        const auto give_back = [&] {
            for (uint32_t k = 0; k < n; ++k) ntfs_bitmap_mark_free(v, &fresh[k]);
        };
        if (ntfs_runs_encode_all(next, &pairs) != 0 ||
            ntfs_attr_set_mapping_pairs(r, a, pairs.data(), uint32_t(pairs.size())) != 0) {
            give_back();
            return NTFS_ERROR(v, kNTFSErrorTooFragmented);
        }
        if (first_of_system) {
            // Record 0 is written where the boot sector says $MFT begins:
            // point it at the copy first, so the new place gets the record.
            put64(v->boot + (mft ? 48 : 56), fresh[0].lcn);
            if (mft) {
                v->mft_zone_start = fresh[0].lcn;
                ntfs_volume_update_mft_zone(v);
            }
            v->boot_dirty = 1;
        }
        // A failed write puts the old run back in the record and the boot
        // sector, so that nothing names the copy.
        const auto revert = [&](bool write) {
            const int code = v->last_error;
            std::vector<uint8_t> back;
            if (ntfs_runs_encode_all(runs, &back) == 0) ntfs_attr_set_mapping_pairs(r, a, back.data(), uint32_t(back.size()));
            if (first_of_system) {
                put64(v->boot + (mft ? 48 : 56), old.lcn);
                if (mft) {
                    v->mft_zone_start = old.lcn;
                    ntfs_volume_update_mft_zone(v);
                }
            }
            if (write) ntfs_record_write_back(r);
            give_back();
            v->last_error = code;
            return -1;
        };
        if (ntfs_record_write_back(r) != 0) return revert(true);  // either copy may hold it
        // Until the boot sector names the copy, the old place still reads
        // as before; afterwards only the copy is used.
        if (first_of_system && (ntfs_volume_write_boot(v) != 0 || cache_flush(v->cache) != 0)) {
            NTFS_ERROR(v, kNTFSErrorIO);
            return revert(true);
        }
        if (ntfs_bitmap_mark_free(v, &old) != 0) return -1;
        runs = std::move(next);
        i += n - 1;
    }
    return 0;
}

int walk_records(Walk& w) {
    ntfs_volume* v = w.v;
    const uint64_t records = ntfs_stream_size(v->mft) / v->mft_record_size;
    for (uint64_t n = 0; n < records; ++n) {
        ntfs_record* r = ntfs_record_get(v, ntfs_ref_lo(n), ntfs_ref_hi(n) & 0xFFFF);
        if (!r) {
            if (v->last_error == kNTFSErrorShortRead) break;
            if (v->last_error == kNTFSErrorIO) return -1;
            continue;  // never written: no attributes
        }
        int rc = 0;
        if (ntfs_record_flags(r->data) & kInUse) {
            int bad = 0;
            for (uint8_t* a = ntfs_attr_first(r, &bad); a && rc == 0; a = ntfs_attr_next(r, a, &bad)) {
                if (ntfs_attr_resident(a) || is_bad_stream(n, a)) continue;
                rc = move_attribute(w, r, a);
            }
            if (rc == 0 && bad) rc = NTFS_ERROR(v, kNTFSErrorCorrupt);
        }
        ntfs_record_release(r);
        if (rc != 0) return -1;
    }
    return 0;
}

}  // namespace

void ntfs_resize_progress(uint64_t, uint64_t blocks_done, void* context) {
    auto* p = static_cast<ntfs_progress_context*>(context);
    if (!p || !p->fn || p->total == 0) return;
    const uint64_t done = std::min(p->moved + blocks_done, p->total);
    p->fn(1, uint32_t(done * 10000 / p->total), p->data);
}

uint32_t ntfs_resize_move_run(ntfs_volume* v, const ntfs_run* old, ntfs_run* fresh, uint32_t room,
                              ntfs_progress_context* progress) {
    fresh[0] = {0, old->count};
    const int n = ntfs_cluster_alloc_runs(v, fresh, room);
    if (n <= 0) {
        if (n == 0) NTFS_ERROR(v, kNTFSErrorTooFragmented);
        return 0;
    }
    const uint64_t cs = v->cluster_size;
    uint64_t done = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t from = v->offset + (old->lcn + done) * cs, to = v->offset + fresh[i].lcn * cs;
        if (cache_move(v->cache, uint32_t(cs), from, to, fresh[i].count, 0, nullptr, nullptr,
                       progress ? ntfs_resize_progress : nullptr, progress) != 0) {
            for (int k = 0; k < n; ++k) ntfs_bitmap_mark_free(v, &fresh[k]);
            NTFS_ERROR(v, kNTFSErrorIO);
            return 0;
        }
        done += fresh[i].count;
        if (progress) progress->moved += fresh[i].count;
    }
    return uint32_t(n);
}

int ntfs_volume_resize(ntfs_volume* v, uint64_t new_size, ntfs_progress_fn fn, void* data) {
    const uint64_t cs = v->cluster_size, sector = v->sector_size;
    if (v->log_state == kNTFSLogDirty) return NTFS_ERROR(v, kNTFSErrorDirty);
    if (new_size <= sector) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const uint64_t old_count = v->num_clusters, new_count = (new_size - sector) / cs;
    if (new_count == 0 || new_count > 0xFFFFFFFFull) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const uint64_t spc = cs / sector;
    const uint64_t old_bitmap = ntfs_stream_size(v->bitmap);
    const uint64_t new_bitmap = (new_count + 63) / 64 * 8;
    const uint64_t old_bits = std::min<uint64_t>(old_bitmap * 8, ~0ull / 2);

    // Everything that decides whether the resize can finish, before the
    // first write: a consistent volume whose used clusters fit.
    if (ntfs_volume_check(v, 0) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    const bool middle = v->size == v->total_sectors * sector;
    const uint64_t used = v->used_clusters - (middle ? 1 : 0);
    const uint64_t growth = (new_bitmap + cs - 1) / cs - std::min((new_bitmap + cs - 1) / cs, (old_bitmap + cs - 1) / cs);
    if (new_count < old_count ? used >= new_count : used + growth > old_count)
        return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    uint8_t info[12];
    if (read_info(v, info) != 0) return -1;
    const uint8_t old_info[12] = {info[0], info[1], info[2],  info[3],  info[4],  info[5],
                                  info[6], info[7], info[8], info[9], info[10], info[11]};

    ntfs_progress_context progress{fn, data, 0, 0};
    // Undo, from the latest step done back to the first.
    enum Step { kNone, kMiddle, kMoved, kBad, kDirty, kBitmap };
    int done = kNone;
    const auto undo = [&](int rc) {
        const int code = v->last_error;
        v->num_clusters = old_count;
        v->run_limit = 0;
        ntfs_volume_update_mft_zone(v);
        if (done >= kBitmap && ntfs_stream_size(v->bitmap) != old_bitmap) set_bitmap_size(v, old_bitmap);
        if (done >= kBitmap) set_bits(v, old_count, old_bits, true);
        if (done >= kDirty) write_info(v, old_info);
        if (done >= kBad) set_bad_size(v, old_count * cs);
        if (done >= kMiddle && middle) set_bits(v, old_count / 2, old_count / 2 + 1, true);
        // Clusters a failed write left marked (an old run not freed, a
        // cut stream's tail) are found from the run lists and freed.
        if (done >= kMoved) ntfs_volume_check(v, 1);
        v->used_clusters = 0;
        v->last_error = code;
        return rc;
    };

    // Each step is recorded before it runs: a step that fails half-way is
    // undone too (every undo is harmless when its step changed nothing).
    if (middle) {
        done = kMiddle;
        if (set_bits(v, old_count / 2, old_count / 2 + 1, false) != 0) {
            ntfs_message("ntfs: resize: failed to release old middle cluster\n");
            return undo(-1);
        }
    }

    if (new_count < old_count) {
        v->run_limit = old_count;
        v->num_clusters = new_count;
        ntfs_volume_update_mft_zone(v);
        report(&progress, 1, 0xFFFFFFFF);
        Walk count{v, new_count, &progress, false};
        if (walk_records(count) != 0) return undo(-1);
        progress.total = count.total;
        Walk move{v, new_count, &progress, true};
        done = kMoved;
        if (walk_records(move) != 0) return undo(-1);
        report(&progress, 0, 0xFFFFFFFF);
        done = kBad;
        if (set_bad_size(v, new_count * cs) != 0) return undo(-1);
        info[10] |= 1;
        done = kDirty;
        if (write_info(v, info) != 0) return undo(-1);
        // $Bitmap is cut last: nothing that can fail for want of room or
        // clusters comes after it.
        done = kBitmap;
        if (set_bitmap_size(v, new_bitmap) != 0) return undo(-1);
        if (set_bits(v, new_count, new_bitmap * 8, true) != 0) return undo(-1);
        v->run_limit = 0;
    } else {
        report(&progress, 0, 0xFFFFFFFF);
        // $Bitmap grows while allocations still lie in the bits it holds.
        done = kBitmap;
        if (new_bitmap > old_bitmap && set_bitmap_size(v, new_bitmap) != 0) return undo(-1);
        if (set_bad_size(v, new_count * cs) != 0) return undo(-1);
        info[10] |= 1;
        if (write_info(v, info) != 0) return undo(-1);
        v->num_clusters = new_count;
        ntfs_volume_update_mft_zone(v);
        if (set_bits(v, old_count, std::min(old_bits, new_count), false) != 0 ||
            set_bits(v, new_count, new_bitmap * 8, true) != 0)
            return undo(-1);
    }
    const uint64_t total = new_count * spc;
    put64(v->boot + 40, total);
    v->total_sectors = total;
    v->size = new_size;
    v->boot_dirty = 1;
    v->used_clusters = 0;
    return 0;
}
