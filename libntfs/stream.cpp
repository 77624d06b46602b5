// Streams: open attributes of one MFT record, read resident, plain, sparse
// and compressed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/compress.h"
#include "libntfs/file.h"
#include "libntfs/runs.h"
#include "libntfs/volume.h"

namespace {

// Largest compression unit the engine decompresses (NTFS uses 16 clusters
// of at most 4 KiB).
constexpr uint32_t kMaxUnitBytes = 1u << 21;

uint8_t* first_extent(ntfs_stream* s) {
    ntfs_record* found = nullptr;
    return ntfs_attr_find(s->record, s->type, s->has_name ? s->name : nullptr, s->name_length, 0, &found);
}

// Reads [offset, offset + length) of a non-resident stream from its runs;
// sparse runs give zeros. The range lies below the allocated size.
int read_runs(ntfs_stream* s, uint64_t offset, uint8_t* out, uint32_t length) {
    ntfs_volume* v = s->volume;
    const uint64_t cs = v->cluster_size;
    ntfs_runs* it = ntfs_runs_open(s, offset / cs);
    if (!it) return -1;
    uint32_t done = 0;
    int rc = 0;
    while (done < length) {
        const ntfs_run* run = ntfs_runs_next(it);
        if (!run) {
            if (!it->error) NTFS_ERROR(v, kNTFSErrorCorrupt);  // runs end before the allocation
            rc = -1;
            break;
        }
        const uint64_t start = it->vcn * cs, end = it->next_vcn * cs, at = offset + done;
        if (end <= at) continue;
        if (start > at) {
            rc = NTFS_ERROR(v, kNTFSErrorCorrupt);
            break;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(length - done, end - at));
        if (run->lcn == kNTFSSparseLCN) {
            std::memset(out + done, 0, n);
        } else if (cache_read(v->cache, v->offset + run->lcn * cs + (at - start), out + done, n) != 0) {
            rc = NTFS_ERROR(v, kNTFSErrorIO);
            break;
        }
        done += n;
    }
    ntfs_runs_free(it);
    return rc;
}

// Fills s->unit with compression unit `number` of a compressed stream.
int load_unit(ntfs_stream* s, uint64_t number, uint32_t unit_clusters) {
    ntfs_volume* v = s->volume;
    const uint64_t cs = v->cluster_size;
    const uint32_t unit_bytes = uint32_t(unit_clusters * cs);
    if (s->unit_size != unit_bytes) {
        std::free(s->unit);
        s->unit = static_cast<uint8_t*>(std::malloc(unit_bytes));
        s->unit_size = s->unit ? unit_bytes : 0;
        s->unit_number = ~0ull;
        if (!s->unit) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    }
    if (s->unit_number == number) return 0;
    s->unit_number = ~0ull;

    const uint64_t first = number * unit_clusters, last = first + unit_clusters;
    struct Piece {
        uint64_t lcn, count;
    };
    std::vector<Piece> pieces;
    uint64_t real = 0;
    ntfs_runs* it = ntfs_runs_open(s, first);
    if (!it) return -1;
    while (const ntfs_run* run = ntfs_runs_next(it)) {
        if (it->next_vcn <= first) continue;
        if (it->vcn >= last) break;
        const uint64_t from = std::max(it->vcn, first), to = std::min(it->next_vcn, last);
        if (run->lcn != kNTFSSparseLCN) {
            pieces.push_back({run->lcn + (from - it->vcn), to - from});
            real += to - from;
        }
        if (it->next_vcn >= last) break;
    }
    const int damaged = it->error;
    ntfs_runs_free(it);
    if (damaged) return -1;

    uint8_t* unit = s->unit;
    if (real == 0) {
        std::memset(unit, 0, unit_bytes);
    } else {
        std::vector<uint8_t> packed(size_t(real * cs));
        uint64_t at = 0;
        for (const Piece& p : pieces) {
            if (cache_read(v->cache, v->offset + p.lcn * cs, packed.data() + at, uint32_t(p.count * cs)) != 0)
                return NTFS_ERROR(v, kNTFSErrorIO);
            at += p.count * cs;
        }
        if (real == unit_clusters) {
            std::memcpy(unit, packed.data(), unit_bytes);
        } else if (ntfs_lznt1_decompress_unit(packed.data(), uint32_t(packed.size()), unit, unit_bytes) != 0) {
            return NTFS_ERROR(v, kNTFSErrorCompression);
        }
    }
    s->unit_number = number;
    return 0;
}

int read_compressed(ntfs_stream* s, const uint8_t* attr, uint64_t offset, uint8_t* out, uint32_t length) {
    ntfs_volume* v = s->volume;
    const uint32_t cu = ntfs_attr_compression_unit(attr);
    if (cu == 0 || cu > 16 || (uint64_t(v->cluster_size) << cu) > kMaxUnitBytes ||
        ((uint64_t(v->cluster_size) << cu) % kNTFSChunkSize) != 0)
        return NTFS_ERROR(v, kNTFSErrorCompression);
    const uint32_t unit_clusters = 1u << cu;
    const uint64_t unit_bytes = uint64_t(v->cluster_size) << cu;
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done, number = at / unit_bytes, inside = at % unit_bytes;
        if (load_unit(s, number, unit_clusters) != 0) return -1;
        const uint32_t n = uint32_t(std::min<uint64_t>(length - done, unit_bytes - inside));
        std::memcpy(out + done, s->unit + inside, n);
        done += n;
    }
    return 0;
}

}  // namespace

ntfs_stream* ntfs_stream_open(ntfs_volume* v, uint32_t lo, int32_t hi, uint32_t type, const char* name) {
    ntfs_record* r = ntfs_record_get(v, lo, hi);
    if (!r) return nullptr;
    if (!(ntfs_le16(r->data + 22) & 1)) {
        ntfs_record_release(r);
        NTFS_ERROR(v, kNTFSErrorBadMagic);
        return nullptr;
    }
    ntfs_stream* s = new (std::nothrow) ntfs_stream();
    if (!s) {
        ntfs_record_release(r);
        NTFS_ERROR(v, kNTFSErrorNoMemory);
        return nullptr;
    }
    s->volume = v;
    s->number = r->number;
    s->sequence = r->sequence;
    s->type = type;
    s->record = r;
    s->read = ntfs_stream_read_data;
    if (name) {
        s->has_name = 1;
        const size_t bytes = std::strlen(name);
        s->name = static_cast<uint16_t*>(std::malloc((bytes + 1) * sizeof(uint16_t)));
        if (!s->name) {
            ntfs_stream_close(s);
            NTFS_ERROR(v, kNTFSErrorNoMemory);
            return nullptr;
        }
        s->name_length = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(bytes), s->name,
                                       uint32_t(bytes + 1), 1);
    }
    // Link first, so a failed lookup is undone by the one close path.
    s->next = v->streams;
    if (v->streams) v->streams->prev = s;
    v->streams = s;
    if (!first_extent(s)) {
        ntfs_stream_close(s);
        return nullptr;
    }
    return s;
}

void ntfs_stream_close(ntfs_stream* s) {
    if (!s) return;
    ntfs_volume* v = s->volume;
    if (s->prev || v->streams == s) {
        (s->prev ? s->prev->next : v->streams) = s->next;
        if (s->next) s->next->prev = s->prev;
    }
    ntfs_record_release(s->record);
    std::free(s->name);
    std::free(s->unit);
    delete s;
}

uint64_t ntfs_stream_size(ntfs_stream* s) {
    const uint8_t* a = first_extent(s);
    if (!a) return ~0ull;
    return ntfs_attr_resident(a) ? ntfs_attr_value_length(a) : ntfs_attr_data_size(a);
}

int32_t ntfs_stream_read(ntfs_stream* s, uint64_t offset, void* buffer, uint32_t length) {
    return s->read(s, offset, buffer, length);
}

int32_t ntfs_stream_read_data(ntfs_stream* s, uint64_t offset, void* buffer, uint32_t length) {
    ntfs_volume* v = s->volume;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint8_t* a = first_extent(s);
    if (!a) {
        ntfs_message("ntfs: couldn't find extended attribute for read\n");
        return -1;
    }
    length = std::min<uint32_t>(length, 0x7FFFFFFF);
    if (ntfs_attr_resident(a)) {
        const uint32_t size = ntfs_attr_value_length(a);
        if (offset >= size) return 0;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, size - offset));
        std::memcpy(out, ntfs_attr_value(a) + offset, n);
        return int32_t(n);
    }
    const uint64_t size = ntfs_attr_data_size(a);
    if (offset >= size) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, size - offset));
    if (size > ntfs_attr_allocated_size(a)) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    if (ntfs_attr_flags(a) & kAttrCompressed) {
        if (read_compressed(s, a, offset, out, n) != 0) return -1;
        return int32_t(n);
    }
    // Bytes past the initialised size read as zeros, whatever the disk holds.
    const uint64_t initialized = std::min(ntfs_attr_initialized_size(a), size);
    const uint32_t real = offset >= initialized ? 0 : uint32_t(std::min<uint64_t>(n, initialized - offset));
    if (real && read_runs(s, offset, out, real) != 0) return -1;
    std::memset(out + real, 0, n - real);
    return int32_t(n);
}

int32_t ntfs_stream_read_record(ntfs_stream* s, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t magic) {
    ntfs_volume* v = s->volume;
    const int32_t n = ntfs_stream_read(s, offset, buffer, length);
    if (n < 0) return -1;
    if (uint32_t(n) != length) return NTFS_ERROR(v, kNTFSErrorShortRead);
    if (ntfs_le32(buffer) != magic) return NTFS_QUIET_ERROR(v, kNTFSErrorBadMagic);
    if (ntfs_fixup_remove(v, buffer, length) != 0) return -1;
    return n;
}
