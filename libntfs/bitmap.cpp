// Cluster allocation in $Bitmap. Changes are overlaid on every read of
// $Bitmap while they are written, so a write that itself reads the bitmap
// sees them.
#include "libntfs/bitmap.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "libntfs/file.h"
#include "libntfs/check.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kWritePiece = 16384;

struct Change {
    ntfs_run run;
    int free;
    ntfs_read_fn previous;
    void* previous_data;
};

struct Pending {
    std::vector<Change> changes;
};

Pending* pending(ntfs_volume* v) { return static_cast<Pending*>(v->bitmap_pending); }

void apply(const Change& c, uint64_t offset, uint8_t* buf, uint32_t n) {
    const uint64_t first_bit = offset * 8, last_bit = (offset + n) * 8;
    const uint64_t from = std::max(c.run.lcn, first_bit), to = std::min(c.run.lcn + c.run.count, last_bit);
    for (uint64_t bit = from; bit < to; ++bit) {
        uint8_t& byte = buf[(bit - first_bit) / 8];
        const uint8_t mask = uint8_t(1u << (bit % 8));
        byte = c.free ? uint8_t(byte & ~mask) : uint8_t(byte | mask);
    }
}

int32_t reader_hook(ntfs_stream* s, uint64_t offset, void* buffer, uint32_t length) {
    Pending* p = pending(s->volume);
    const Change& first = p->changes.front();
    const int32_t n = first.previous(s, offset, buffer, length);
    if (n <= 0) return n;
    for (const Change& c : p->changes) apply(c, offset, static_cast<uint8_t*>(buffer), uint32_t(n));
    return n;
}

// The bit of cluster c from a cached 512-byte piece of $Bitmap.
struct Scanner {
    explicit Scanner(ntfs_volume* volume) : v(volume) {}
    ntfs_volume* v;
    uint8_t buf[512] = {};
    uint64_t base = ~0ull;  // byte offset of buf
    uint32_t have = 0;
    int load(uint64_t byte) {
        const uint64_t at = byte & ~511ull;
        if (at == base) return byte - at < have ? 0 : 1;
        const int32_t n = ntfs_stream_read(v->bitmap, at, buf, 512);
        if (n < 0) {
            ntfs_message("ntfs: problem reading bitmap\n");
            return -1;
        }
        base = at;
        have = uint32_t(n);
        return byte - at < have ? 0 : 1;
    }
};

}  // namespace

int ntfs_bitmap_find_free(ntfs_volume* v, ntfs_run* req, const ntfs_range* range) {
    const uint64_t want = req->count;
    const uint64_t end = std::min<uint64_t>(range->start + std::min<uint64_t>(range->length, ~0ull - range->start), v->num_clusters);
    ntfs_run best{0, 0};
    if (range->start >= end || !v->bitmap) {
        *req = best;
        return 1;
    }
    Scanner sc(v);
    uint64_t run_start = 0, run_len = 0;
    uint64_t c = range->start & ~4095ull;
    while (c < end) {
        const int r = sc.load(c / 8);
        if (r < 0) return -1;
        if (r > 0) {
            ntfs_message("ntfs: bitmap file too short!\n");
            return NTFS_ERROR(v, kNTFSErrorShortRead);
        }
        const uint8_t byte = sc.buf[c / 8 - sc.base];
        if (c % 8 == 0 && c + 8 <= end && c >= range->start && (byte == 0xFF || (byte == 0 && run_len + 8 < want))) {
            if (byte == 0xFF) {
                if (run_len > best.count) best = {run_start, run_len};
                run_len = 0;
            } else {
                if (run_len == 0) run_start = c;
                run_len += 8;
            }
            c += 8;
            continue;
        }
        const bool used = c < range->start || (byte >> (c % 8)) & 1;
        if (!used) {
            if (run_len == 0) run_start = c;
            if (++run_len == want) {
                *req = {run_start, want};
                return 0;
            }
        } else {
            if (run_len > best.count) best = {run_start, run_len};
            run_len = 0;
        }
        ++c;
    }
    if (run_len > best.count) best = {run_start, run_len};
    *req = best;
    return 1;
}

int ntfs_cluster_find(ntfs_volume* v, ntfs_run* req) {
    const uint64_t want = req->count;
    const uint64_t zone_end = v->mft_zone_start + v->mft_zone_length;
    ntfs_run remembered{0, 0};
    if (zone_end) {
        ntfs_run r{0, want};
        const ntfs_range after{zone_end, v->num_clusters > zone_end ? v->num_clusters - zone_end : 0};
        const int rc = ntfs_bitmap_find_free(v, &r, &after);
        if (rc <= 0) {
            if (rc == 0) *req = r;
            return rc;
        }
        remembered = r;
    }
    ntfs_run r{0, want};
    const ntfs_range before{0, std::min(v->mft_zone_start, v->num_clusters)};
    int rc = ntfs_bitmap_find_free(v, &r, &before);
    if (rc <= 0) {
        if (rc == 0) *req = r;
        return rc;
    }
    if (r.count > remembered.count) {
        *req = r;
        return 1;
    }
    if (remembered.count) {
        *req = remembered;
        return 1;
    }
    // Nothing outside the zone: give up its second half, then quarters...
    while (v->mft_zone_length > 1) {
        const uint64_t old_end = v->mft_zone_start + v->mft_zone_length;
        v->mft_zone_length /= 2;
        const uint64_t new_end = v->mft_zone_start + v->mft_zone_length;
        ntfs_run z{0, want};
        const ntfs_range released{new_end, old_end - new_end};
        rc = ntfs_bitmap_find_free(v, &z, &released);
        if (rc < 0) return -1;
        if (z.count) {
            *req = z;
            return rc;
        }
    }
    *req = {0, 0};
    return 1;
}

int ntfs_cluster_place(ntfs_volume* v, ntfs_run* run) {
    ntfs_run r{run->lcn, run->count};
    const ntfs_range exact{run->lcn, run->count};
    int rc = ntfs_bitmap_find_free(v, &r, &exact);
    if (rc < 0) return -1;
    if (rc == 0 && r.lcn == run->lcn) return 0;
    r = {0, run->count};
    const ntfs_range below{0, run->lcn + run->count};
    rc = ntfs_bitmap_find_free(v, &r, &below);
    if (rc != 0) return rc < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorTooFragmented);
    *run = r;
    return 0;
}

int ntfs_cluster_alloc(ntfs_volume* v, ntfs_run* run) {
    const int rc = ntfs_cluster_find(v, run);
    if (rc < 0) return -1;
    if (run->count == 0) return NTFS_ERROR(v, kNTFSErrorTooFragmented);
    return ntfs_bitmap_mark_used(v, run);
}

int ntfs_cluster_alloc_runs(ntfs_volume* v, ntfs_run* runs, uint32_t most) {
    uint64_t remaining = runs[0].count;
    uint32_t used = 0;
    int error = 0;
    while (used < most) {
        ntfs_run r{0, remaining};
        const int rc = ntfs_cluster_find(v, &r);
        if (rc < 0) {
            error = -1;
            break;
        }
        if (r.count == 0 || (rc == 1 && used + 1 == most)) break;
        if (ntfs_bitmap_mark_used(v, &r) != 0) {
            error = -1;
            break;
        }
        runs[used++] = r;
        remaining -= r.count;
        if (rc == 0) return int(used);
    }
    for (uint32_t i = 0; i < used; ++i) ntfs_bitmap_mark_free(v, &runs[i]);
    if (!error) NTFS_QUIET_ERROR(v, kNTFSErrorTooFragmented);
    return error ? -1 : 0;
}

int ntfs_bitmap_update(ntfs_volume* v, const ntfs_run* run, int free) {
    if (!v->bitmap || run->count == 0) return 0;
    const uint64_t limit = ntfs_volume_run_limit(v);
    if (run->lcn >= limit || run->count > limit - run->lcn) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    const bool outermost = v->bitmap_pending == nullptr;
    if (outermost) {
        v->bitmap_pending = new (std::nothrow) Pending();
        if (!v->bitmap_pending) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    }
    Pending* p = pending(v);
    p->changes.push_back({*run, free, v->bitmap->read, v->bitmap->read_data});
    if (outermost) v->bitmap->read = reader_hook;
    if (v->used_clusters) v->used_clusters = free ? v->used_clusters - run->count : v->used_clusters + run->count;
    if (!outermost) return 0;

    int rc = 0;
    std::vector<uint8_t> buf(kWritePiece);
    for (size_t i = 0; i < p->changes.size(); ++i) {
        const ntfs_run r = p->changes[i].run;
        const uint64_t first = r.lcn / 8, end = (r.lcn + r.count + 7) / 8;
        for (uint64_t at = first; at < end;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kWritePiece, end - at));
            if (ntfs_stream_read(v->bitmap, at, buf.data(), n) != int32_t(n) ||
                ntfs_stream_write(v->bitmap, at, buf.data(), n) != int32_t(n)) {
                rc = -1;
                break;
            }
            at += n;
        }
    }
    v->bitmap->read = p->changes.front().previous;
    v->bitmap->read_data = p->changes.front().previous_data;
    delete p;
    v->bitmap_pending = nullptr;
    return rc;
}

int ntfs_bitmap_mark_used(ntfs_volume* v, const ntfs_run* run) { return ntfs_bitmap_update(v, run, 0); }
int ntfs_bitmap_mark_free(ntfs_volume* v, const ntfs_run* run) { return ntfs_bitmap_update(v, run, 1); }

int ntfs_volume_get_used_bitmap(ntfs_volume* v, used_bitmap* out) {
    const uint64_t used = ntfs_volume_used_clusters(v);
    if (used == 0) return -1;
    const uint64_t bytes = (v->num_clusters + 7) / 8;
    const uint64_t room = (bytes + 7) & ~7ull;
    if (room >= (1ull << 31)) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    uint8_t* bits = static_cast<uint8_t*>(std::calloc(size_t(room), 1));
    if (!bits) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    for (uint64_t at = 0; at < bytes;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(bytes - at, 1u << 20));
        const int32_t got = ntfs_stream_read(v->bitmap, at, bits + at, n);
        if (got != int32_t(n)) {
            std::free(bits);
            return got < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorShortRead);
        }
        at += n;
    }
    static const auto reversed = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= uint8_t(0x80 >> b);
            t[size_t(i)] = r;
        }
        return t;
    }();
    for (uint64_t i = 0; i < bytes; ++i) bits[i] = reversed[bits[i]];
    // Bits past the last cluster are not clusters.
    if (v->num_clusters % 8) bits[bytes - 1] &= uint8_t(0xFF << (8 - v->num_clusters % 8));
    out->offset = 0;
    out->sectorSize = v->sector_size;
    out->blockSize = v->cluster_size;
    out->length = v->num_clusters;
    out->bitmap = bits;
    out->free = v->num_clusters - std::min(used, v->num_clusters);
    return 0;
}
