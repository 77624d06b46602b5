// Resizing a volume in place. Every record and boot-sector write reaches the
// disk alone and in order (the volume's ordered mode): clusters and copies
// before the record that names them, the record before the clusters it gave
// up are freed, and the boot sector last. A cut at any write leaves the old
// volume, the new one, or a middle the check mends (clusters marked that no
// file uses, filler bits, $MFTMirr's copy or the boot sector's idea of its
// place).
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

// Sets or clears the bits [from, to) of $Bitmap directly in its bytes,
// leaving those in [keep_from, keep_to) as they are.
int set_bits(ntfs_volume* v, uint64_t from, uint64_t to, bool used, uint64_t keep_from = 0, uint64_t keep_to = 0) {
    if (from >= to) return 0;
    const uint64_t first = from / 8, end = (to + 7) / 8;
    std::vector<uint8_t> buf;
    for (uint64_t at = first; at < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(end - at, 65536));
        buf.resize(n);
        if (ntfs_stream_read(v->bitmap, at, buf.data(), n) != int32_t(n)) return NTFS_ERROR(v, kNTFSErrorShortRead);
        for (uint64_t bit = std::max(from, at * 8); bit < std::min(to, (at + n) * 8); ++bit) {
            if (bit >= keep_from && bit < keep_to) continue;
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

// The runs of an attribute extent (absolute LCNs), sparse runs kept.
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

// Moves the runs of one attribute extent that reach past the new end: every
// run is copied to new clusters first, then the record names the copies
// (for $MFT and $MFTMirr the boot sector follows), and only then are the
// old clusters freed.
int move_attribute(Walk& w, ntfs_record* r, uint8_t* a) {
    ntfs_volume* v = w.v;
    std::vector<ntfs_run> runs;
    if (extent_runs(v, a, &runs) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    const bool mft = r->number == 0 && unnamed_data(a) && ntfs_attr_first_vcn(a) == 0;
    const bool mirror = r->number == 1 && unnamed_data(a) && ntfs_attr_first_vcn(a) == 0;
    // A run that reaches past the new end moves only its part beyond it, so
    // that the used clusters alone decide the smallest size; the first run
    // of $MFTMirr moves whole, since the mirror's records lie in it.
    const auto part_beyond = [&](size_t i) -> ntfs_run {
        const ntfs_run& run = runs[i];
        if (!beyond(run, w.new_count)) return {0, 0};
        if (run.lcn >= w.new_count || (mirror && i == 0)) return run;
        return {w.new_count, run.lcn + run.count - w.new_count};
    };
    uint32_t far = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (const ntfs_run part = part_beyond(i); part.count) {
            ++far;
            if (!w.moving) w.total += part.count;
        }
    if (far > kMaxRuns) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    if (!w.moving || far == 0) return 0;

    // When the first run of $MFT or $MFTMirr moves, the boot sector follows.
    const bool system_first = (mft || mirror) && part_beyond(0).count == runs[0].count;
    std::vector<ntfs_run> next, fresh, old, got(kMaxRuns);
    const auto give_back = [&] {
        const int code = v->last_error;
        for (const ntfs_run& f : fresh) ntfs_bitmap_mark_free(v, &f);
        v->last_error = code;
        return -1;
    };
    for (size_t i = 0; i < runs.size(); ++i) {
        const ntfs_run part = part_beyond(i);
        if (part.count == 0) {
            next.push_back(runs[i]);
            continue;
        }
        if (part.count < runs[i].count) next.push_back({runs[i].lcn, runs[i].count - part.count});
        const uint32_t n = ntfs_resize_move_run(v, &part, got.data(), i == 0 && system_first ? 1 : kMaxRuns, w.progress);
        if (n == 0) return give_back();
        next.insert(next.end(), got.begin(), got.begin() + n);
        fresh.insert(fresh.end(), got.begin(), got.begin() + n);
        old.push_back(part);
    }
    std::vector<uint8_t> pairs;
    if (ntfs_runs_encode_all(next, &pairs) != 0 ||
        ntfs_attr_set_mapping_pairs(r, a, pairs.data(), uint32_t(pairs.size())) != 0) {
        NTFS_ERROR(v, kNTFSErrorTooFragmented);
        return give_back();
    }
    const uint64_t boot_field = mft ? 48 : 56, old_lcn = runs[0].lcn;
    const auto point_boot = [&](uint64_t lcn) {
        if (!system_first) return;
        put64(v->boot + boot_field, lcn);
        if (mft) {
            v->mft_zone_start = lcn;
            ntfs_volume_update_mft_zone(v);
        }
    };
    // Record 0 is written where the boot sector says $MFT begins: point it
    // at the copy first, so that the copy gets the new record and the old
    // place keeps the old one until the boot sector names the copy.
    point_boot(next[0].lcn);
    // A failed write puts the old runs back in the record and the boot
    // sector, so that nothing names the copies.
    const auto revert = [&] {
        const int code = v->last_error;
        std::vector<uint8_t> back;
        if (ntfs_runs_encode_all(runs, &back) == 0) ntfs_attr_set_mapping_pairs(r, a, back.data(), uint32_t(back.size()));
        point_boot(old_lcn);
        ntfs_record_write_back(r);
        if (system_first) ntfs_volume_write_boot(v);
        v->last_error = code;
        return give_back();
    };
    if (ntfs_record_write_back(r) != 0) return revert();
    if (system_first) {
        v->boot_dirty = 1;
        if (ntfs_volume_write_boot(v) != 0) return revert();
    }
    for (const ntfs_run& o : old)
        if (ntfs_bitmap_mark_free(v, &o) != 0) return -1;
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

// The bytes [from, from + length) of a stream laid over `runs`, written
// straight to their clusters.
int write_over_runs(ntfs_volume* v, const std::vector<ntfs_run>& runs, uint64_t from, const uint8_t* data,
                    uint64_t length) {
    const uint64_t cs = v->cluster_size;
    uint64_t vcn = 0;
    for (const ntfs_run& r : runs) {
        const uint64_t start = vcn * cs, end = (vcn + r.count) * cs;
        vcn += r.count;
        const uint64_t s = std::max(start, from), e = std::min(end, from + length);
        if (s >= e) continue;
        if (r.lcn == kNTFSSparseLCN) return NTFS_ERROR(v, kNTFSErrorCorrupt);
        if (cache_write(v->cache, v->offset + r.lcn * cs + (s - start), data + (s - from), uint32_t(e - s)) != 0)
            return NTFS_ERROR(v, kNTFSErrorIO);
    }
    return 0;
}

// $Bitmap grown to `bytes` over `clusters` clusters at `lcn`, past the old
// end of a volume with no room left inside: the new bytes (free clusters,
// the bitmap's own ones used, filler bits behind the new end) reach their
// clusters before the record names them.
int grow_bitmap_outside(ntfs_volume* v, uint64_t lcn, uint64_t clusters, uint64_t bytes, uint64_t new_count) {
    const uint64_t cs = v->cluster_size;
    ntfs_record* holder = nullptr;
    uint8_t* a = ntfs_attr_find(v->bitmap->record, kNTFSAttrData, nullptr, 0, 0, &holder);
    if (!a || ntfs_attr_resident(a)) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    std::vector<ntfs_run> runs;
    if (extent_runs(v, a, &runs) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    const uint64_t old_clusters = ntfs_attr_allocated_size(a) / cs, old_size = ntfs_attr_data_size(a);
    if (ntfs_attr_last_vcn(a) + 1 != old_clusters || old_size > old_clusters * cs) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    runs.push_back({lcn, clusters});
    const uint64_t end = (old_clusters + clusters) * cs;
    std::vector<uint8_t> tail(size_t(end - old_size), 0);
    for (uint64_t byte = old_size; byte < end; ++byte)
        for (uint64_t bit = 0; bit < 8; ++bit) {
            const uint64_t c = byte * 8 + bit;
            if (c >= new_count || (c >= lcn && c < lcn + clusters)) tail[size_t(byte - old_size)] |= uint8_t(1u << bit);
        }
    if (write_over_runs(v, runs, old_size, tail.data(), tail.size()) != 0) return -1;
    std::vector<uint8_t> pairs;
    if (ntfs_runs_encode_all(runs, &pairs) != 0 || ntfs_attr_set_mapping_pairs(holder, a, pairs.data(), uint32_t(pairs.size())) != 0)
        return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    put64(a + 24, old_clusters + clusters - 1);
    put64(a + 40, end);
    put64(a + 48, bytes);
    put64(a + 56, bytes);
    return ntfs_record_write_back(holder);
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
    // In ordered mode the record write that names the copies syncs them.
    const int flags = v->ordered ? BMF_NO_SYNC : 0;
    uint64_t done = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t from = v->offset + (old->lcn + done) * cs, to = v->offset + fresh[i].lcn * cs;
        if (cache_move(v->cache, uint32_t(cs), from, to, fresh[i].count, flags, nullptr, nullptr,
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

uint64_t ntfs_volume_minimum_size(ntfs_volume* v) {
    const uint64_t used = ntfs_volume_used_clusters(v);
    if (used == 0) return 0;
    const bool middle = v->size == v->total_sectors * v->sector_size;
    return (used - (middle ? 1 : 0)) * v->cluster_size + v->sector_size;
}

int ntfs_volume_resize(ntfs_volume* v, uint64_t new_size, ntfs_progress_fn fn, void* data) {
    const uint64_t cs = v->cluster_size, sector = v->sector_size;
    if (v->log_state == kNTFSLogDirty) return NTFS_ERROR(v, kNTFSErrorDirty);
    if (new_size <= sector) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const uint64_t old_count = v->num_clusters, new_count = (new_size - sector) / cs;
    if (new_count == 0 || new_count > 0xFFFFFFFFull) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const uint64_t spc = cs / sector;

    // A volume a cut resize left in a middle state is mended first; any
    // other inconsistency refuses the resize before the first write.
    ntfs_check_findings found;
    if (ntfs_volume_check_findings(v, 0, &found) != 0) {
        if (!found.mendable) return NTFS_ERROR(v, kNTFSErrorCorrupt);
        ntfs_message("ntfs: resize: mending what an interrupted resize left\n");
        ntfs_volume_check(v, 1);
        if (ntfs_volume_check(v, 0) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    }
    const uint64_t old_bitmap = ntfs_stream_size(v->bitmap);
    const uint64_t new_bitmap = (new_count + 63) / 64 * 8;
    const uint64_t old_bits = std::min<uint64_t>(old_bitmap * 8, ~0ull / 2);
    // Everything that decides whether the resize can finish, before the
    // first write: the used clusters fit, and so does $Bitmap's growth,
    // inside the volume or else in the clusters the grow adds.
    const bool middle = v->size == v->total_sectors * sector;
    const uint64_t used = v->used_clusters - (middle ? 1 : 0);
    const uint64_t old_bitmap_clusters = (old_bitmap + cs - 1) / cs, new_bitmap_clusters = (new_bitmap + cs - 1) / cs;
    const uint64_t growth = new_bitmap_clusters > old_bitmap_clusters ? new_bitmap_clusters - old_bitmap_clusters : 0;
    // Past the old volume and the sector behind it, where its backup boot
    // sector usually lies.
    const uint64_t outside = ((v->total_sectors + 1) * sector + cs - 1) / cs;
    const bool grow_outside = new_count >= old_count && used + growth > old_count;
    // $Bitmap's own clusters when it grows past the old end.
    const uint64_t keep_from = grow_outside ? outside : 0, keep_to = grow_outside ? outside + growth : 0;
    if (new_count < old_count ? used > new_count : grow_outside && outside + growth > new_count)
        return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    uint8_t info[12];
    if (ntfs_volume_read_information(v, info) != 0) return -1;
    uint8_t old_info[12];
    std::memcpy(old_info, info, 12);

    ntfs_progress_context progress{fn, data, 0, 0};
    // Undo of every step begun, latest first: a step is marked before it
    // runs, and every undo is harmless when its step changed nothing.
    const uint64_t old_size = v->size, old_total = v->total_sectors;
    bool dirtied = false, released = false, moved = false, bitmap = false, bad = false, committed = false, cut = false;
    const auto undo = [&](int rc) {
        const int code = v->last_error;
        v->run_limit = std::max(old_count, new_count);
        // $Bitmap keeps the old length while the boot sector may name the
        // old size; the boot sector goes back before anything else does.
        if (cut && ntfs_stream_size(v->bitmap) < old_bitmap) set_bitmap_size(v, old_bitmap);
        if (committed) {
            put64(v->boot + 40, old_total);
            v->total_sectors = old_total;
            v->size = old_size;
            ntfs_volume_write_boot(v);
        }
        v->num_clusters = old_count;
        ntfs_volume_update_mft_zone(v);
        if (bad) set_bad_size(v, old_count * cs);
        if (bitmap && ntfs_stream_size(v->bitmap) != old_bitmap) set_bitmap_size(v, old_bitmap);
        v->run_limit = 0;
        if (released) set_bits(v, old_count / 2, old_count / 2 + 1, true);
        // Clusters a failed step left marked (an old run not freed, a cut
        // stream's tail) and filler bits are found from the run lists.
        if (moved || bitmap || committed) {
            set_bits(v, old_count, old_bits, true);
            ntfs_volume_check(v, 1);
        }
        if (dirtied) ntfs_volume_write_information(v, old_info);
        v->ordered = 0;
        v->used_clusters = 0;
        v->last_error = code;
        return rc;
    };

    v->ordered = 1;
    // The log first (a cut leaves it empty or as it was), then the volume
    // is marked for Windows to check, so that any middle state is.
    if (!v->log_empty && ntfs_logfile_reset(v) != 0) return undo(-1);
    dirtied = true;
    info[10] |= 1;
    if (ntfs_volume_write_information(v, info) != 0) return undo(-1);
    if (middle) {
        released = true;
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
        moved = true;
        if (walk_records(move) != 0) return undo(-1);
        report(&progress, 0, 0xFFFFFFFF);
        bad = true;
        if (set_bad_size(v, new_count * cs) != 0) return undo(-1);
    } else {
        report(&progress, 0, 0xFFFFFFFF);
        bitmap = true;
        if (grow_outside) {
            v->run_limit = new_count;
            if (grow_bitmap_outside(v, outside, growth, new_bitmap, new_count) != 0) return undo(-1);
        } else if (new_bitmap > old_bitmap && set_bitmap_size(v, new_bitmap) != 0) {
            return undo(-1);
        }
        bad = true;
        if (set_bad_size(v, new_count * cs) != 0) return undo(-1);
        // The bits of the new size before the boot sector names it: the
        // added clusters free (those in the old last byte once it does),
        // filler bits behind the new end.
        if (set_bits(v, (old_count + 7) / 8 * 8, std::min(old_bits, new_count), false, keep_from, keep_to) != 0 ||
            set_bits(v, new_count, new_bitmap * 8, true) != 0)
            return undo(-1);
    }
    // The bits of the new size's last byte beyond its end are set before
    // the boot sector names it: until then they are clusters marked that no
    // file uses, a middle the check mends.
    const uint64_t last_byte_end = (new_count + 7) / 8 * 8;
    if (new_count < old_count && set_bits(v, new_count, std::min(last_byte_end, old_bits), true) != 0) return undo(-1);
    // The boot sector takes the new size: the backup behind the new end
    // first, then the primary.
    committed = true;
    put64(v->boot + 40, new_count * spc);
    v->total_sectors = new_count * spc;
    v->size = new_size;
    v->num_clusters = new_count;
    ntfs_volume_update_mft_zone(v);
    if (ntfs_volume_write_boot(v) != 0) return undo(-1);
    v->boot_dirty = 1;
    if (new_count < old_count) {
        // Filler bits behind the new end, then $Bitmap cut to the new count.
        cut = true;
        if (set_bits(v, last_byte_end, old_bits, true) != 0 || set_bitmap_size(v, new_bitmap) != 0) return undo(-1);
    } else if (set_bits(v, old_count, std::min({old_bits, (old_count + 7) / 8 * 8, new_count}), false, keep_from,
                        keep_to) != 0) {
        // The clusters added in the old last byte, marked until the boot
        // sector named them.
        return undo(-1);
    }
    v->run_limit = 0;
    v->ordered = 0;
    v->used_clusters = 0;
    return 0;
}
