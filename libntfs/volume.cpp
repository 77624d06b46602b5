#include "libntfs/volume.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/file.h"

namespace {

constexpr uint32_t kUpcaseBytes = 131072;

bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

void mft_zone_length(ntfs_volume* v) {
    v->mft_zone_length = v->num_clusters / 8;
    while (v->mft_zone_length && v->mft_zone_start + v->mft_zone_length >= v->num_clusters)
        v->mft_zone_length /= 2;
}

// Opens one system file's stream; NULL with the last error set.
ntfs_stream* open_system(ntfs_volume* v, uint32_t record, uint32_t type) {
    return ntfs_stream_open(v, record, 0, type, "");
}

// Records of $MFTMirr: as many as its data holds (one cluster's worth on
// large clusters), at least four, never more than $MFT has. A mirror that
// does not open keeps four; the check reports it.
uint32_t mirror_records(ntfs_volume* v) {
    const int error = v->last_error;
    ntfs_stream* s = open_system(v, 1, kNTFSAttrData);
    v->last_error = error;
    if (!s) return 4;
    const uint64_t bytes = ntfs_stream_size(s);
    ntfs_stream_close(s);
    const uint64_t mft = ntfs_stream_size(v->mft) / v->mft_record_size;
    return uint32_t(std::max<uint64_t>(4, std::min(bytes == ~0ull ? 0 : bytes / v->mft_record_size, mft)));
}

}  // namespace

ntfs_volume* ntfs_volume_alloc() { return new (std::nothrow) ntfs_volume(); }

uint64_t ntfs_volume_num_clusters(const ntfs_volume* v) { return v->num_clusters; }
uint32_t ntfs_volume_cluster_size(const ntfs_volume* v) { return v->cluster_size; }
uint32_t ntfs_volume_sector_size(const ntfs_volume* v) { return v->sector_size; }
int ntfs_volume_last_error(const ntfs_volume* v) { return v->last_error; }

void ntfs_volume_update_mft_zone(ntfs_volume* v) {
    if (v->mft_zone_start < v->num_clusters) mft_zone_length(v);
}

void ntfs_volume_release(ntfs_volume* v) {
    ntfs_stream** owned[] = {&v->mft_bitmap, &v->bitmap};
    for (ntfs_stream** s : owned)
        if (*s) {
            ntfs_stream_close(*s);
            *s = nullptr;
        }
    // Streams left open by callers go before $MFT, which reads their records.
    while (v->streams && (v->streams != v->mft || v->streams->next)) {
        ntfs_stream* s = v->streams == v->mft ? v->streams->next : v->streams;
        ntfs_stream_close(s);
    }
    if (v->mft) {
        ntfs_stream_close(v->mft);
        v->mft = nullptr;
    }
    while (ntfs_record* r = v->records) {
        if (r->ref_cnt > 0)
            ntfs_message("ntfs: warning: file entry leaked (ndx %llu)\n", static_cast<unsigned long long>(r->number));
        v->records = r->next;
        std::free(r->data);
        delete r;
        --v->record_count;
    }
    v->records_tail = nullptr;
    if (v->record_count != 0) ntfs_message("ntfs: warning: unexpected inconsistency\n");
    v->record_count = 0;
    std::free(v->upcase);
    v->upcase = nullptr;
    v->upcase_length = 0;
}

void ntfs_volume_free(ntfs_volume* v) {
    if (!v) return;
    ntfs_volume_release(v);
    delete v;
}

bool ntfs_boot_is_ntfs(const uint8_t boot[512]) { return std::memcmp(boot + 3, "NTFS    ", 8) == 0; }

int ntfs_volume_sync(ntfs_volume* v) { return cache_flush(v->cache) == 0 ? 0 : NTFS_ERROR(v, kNTFSErrorIO); }

int ntfs_volume_write_boot(ntfs_volume* v) {
    const auto put = [v](uint64_t at, const char* failure) {
        if (cache_write(v->cache, at, v->boot, 512) == 0 && (!v->ordered || ntfs_volume_sync(v) == 0)) return 0;
        ntfs_message("%s", failure);
        return NTFS_ERROR(v, kNTFSErrorIO);
    };
    const uint64_t backup = v->offset + v->size - v->sector_size;
    if (!v->ordered) {
        const int primary = put(v->offset, "ntfs: failed to write boot file\n");
        return put(backup, "ntfs: failed to write backup boot file\n") | primary;
    }
    // The backup first: until the primary lands, the volume reads as before
    // (the backup of a new size lies past the old end, or in free clusters).
    if (ntfs_volume_sync(v) != 0) return -1;
    if (put(backup, "ntfs: failed to write backup boot file\n") != 0) return -1;
    return put(v->offset, "ntfs: failed to write boot file\n");
}

int ntfs_logfile_reset(ntfs_volume* v) {
    if (v->log_empty) return 0;
    if (v->log_state == kNTFSLogDirty) return NTFS_ERROR(v, kNTFSErrorDirty);
    ntfs_stream* log = open_system(v, 2, kNTFSAttrData);
    if (!log) return -1;
    std::printf("ntfs: resetting log file\n");
    const uint64_t size = ntfs_stream_size(log);
    // The log records go first, the two restart pages last in one write:
    // until then the restart area still says how the volume was left.
    uint8_t head[512];
    uint64_t page = 4096;
    if (ntfs_stream_read(log, 0, head, 512) == 512 &&
        (std::memcmp(head, "RSTR", 4) == 0 || std::memcmp(head, "CHKD", 4) == 0) && power_of_two(ntfs_le32(head + 16)) &&
        ntfs_le32(head + 16) <= 65536)
        page = ntfs_le32(head + 16);
    const uint64_t restart = std::min(size, 2 * page);
    const std::vector<uint8_t> ones(std::max<uint64_t>(65536, restart), 0xFF);
    int rc = 0;
    for (uint64_t at = restart; at < size && rc == 0;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(65536, size - at));
        if (ntfs_stream_write(log, at, ones.data(), n) != int32_t(n)) rc = -1;
        at += n;
    }
    if (rc == 0 && v->ordered && ntfs_volume_sync(v) != 0) rc = -1;
    if (rc == 0 && ntfs_stream_write(log, 0, ones.data(), uint32_t(restart)) != int32_t(restart)) rc = -1;
    if (rc == 0 && v->ordered && ntfs_volume_sync(v) != 0) rc = -1;
    ntfs_stream_close(log);
    if (rc == 0) v->log_empty = 1;
    return rc;
}

void ntfs_volume_flush(ntfs_volume* v) {
    if (v->log_reset && v->log_state != kNTFSLogDirty) {
        if (ntfs_logfile_reset(v) != 0) ntfs_message("ntfs: failed to reset log file\n");
        v->log_reset = 0;
    }
    if (v->boot_dirty && ntfs_volume_write_boot(v) == 0) v->boot_dirty = 0;
}

void ntfs_volume_close(ntfs_volume* v) {
    if (!v) return;
    ntfs_volume_flush(v);
    ntfs_volume_free(v);
}

int ntfs_volume_open(ntfs_volume* v, cache* c, uint64_t offset, uint64_t size, const char* mode) {
    ntfs_volume_release(v);
    *v = ntfs_volume();
    v->cache = c;
    v->offset = offset;
    v->size = size;
    if (!c || size < 512) return NTFS_QUIET_ERROR(v, kNTFSErrorNotNTFS);
    if (cache_read(c, offset, v->boot, 512) != 0) return NTFS_ERROR(v, kNTFSErrorIO);

    const uint8_t* b = v->boot;
    const uint32_t sectors_per_cluster = b[13];
    v->total_sectors = ntfs_le64(b + 40);
    if (sectors_per_cluster == 0 || v->total_sectors == 0 || !ntfs_boot_is_ntfs(b))
        return NTFS_QUIET_ERROR(v, kNTFSErrorNotNTFS);
    // Fields of the FAT layout that NTFS keeps zero: reserved sectors,
    // FATs, root entries, small sector count, sectors per FAT, large
    // sector count.
    if (ntfs_le16(b + 14) || b[16] || ntfs_le16(b + 17) || ntfs_le16(b + 19) || ntfs_le16(b + 22) || ntfs_le32(b + 32))
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->sector_size = ntfs_le16(b + 11);
    if (v->sector_size == 0 || v->total_sectors > size / v->sector_size) {
        ntfs_message("ntfs: volume looks like NTFS but has bad number of sectors (is %llu, should be %llu)\n",
                     static_cast<unsigned long long>(v->total_sectors),
                     static_cast<unsigned long long>(v->sector_size ? size / v->sector_size : 0));
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    }
    // Geometry the rest of the engine relies on.
    if (!power_of_two(v->sector_size) || v->sector_size < 256 || v->sector_size > 4096 ||
        !power_of_two(sectors_per_cluster))
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->cluster_size = v->sector_size * sectors_per_cluster;
    v->num_clusters = v->total_sectors / sectors_per_cluster;
    const int8_t per_record = int8_t(b[64]);
    uint64_t record_size = 0;
    if (per_record > 0) record_size = uint64_t(per_record) * v->cluster_size;
    else if (per_record < 0 && per_record >= -31) record_size = 1ull << -per_record;
    if (!power_of_two(record_size) || record_size < 512 || record_size > 65536)
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->mft_record_size = uint32_t(record_size);
    const int8_t per_index = int8_t(b[68]);
    uint64_t index_size = 0;
    if (per_index > 0) index_size = uint64_t(per_index) * v->cluster_size;
    else if (per_index < 0 && per_index >= -31) index_size = 1ull << -per_index;
    if (!power_of_two(index_size) || index_size < 512 || index_size > 65536) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const uint64_t mft_lcn = ntfs_le64(b + 48), mirror_lcn = ntfs_le64(b + 56);
    if (v->num_clusters == 0 || mft_lcn >= v->num_clusters || mirror_lcn >= v->num_clusters)
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);

    v->mft_zone_start = mft_lcn;
    uint64_t small = (2ull * v->cluster_size + 8191) / v->cluster_size;
    if (small * v->cluster_size <= 16383) small = (v->cluster_size + 16383ull) / v->cluster_size;
    if (v->mft_zone_start <= small) v->mft_zone_start = 0;
    mft_zone_length(v);

    v->mft = open_system(v, 0, kNTFSAttrData);
    if (!v->mft) return -1;
    v->bitmap = open_system(v, 6, kNTFSAttrData);
    if (!v->bitmap) return -1;
    if (ntfs_stream_size(v->bitmap) < (v->num_clusters + 7) / 8) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->mirror_records = mirror_records(v);

    ntfs_stream* upcase = open_system(v, 10, kNTFSAttrData);
    if (!upcase) {
        ntfs_message("ntfs: failed to open uppercase file\n");
        return -1;
    }
    if (ntfs_stream_size(upcase) != kUpcaseBytes) {
        ntfs_stream_close(upcase);
        ntfs_message("ntfs: uppercase file has unexpected length\n");
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    }
    std::vector<uint8_t> raw(kUpcaseBytes);
    const int32_t got = ntfs_stream_read(upcase, 0, raw.data(), kUpcaseBytes);
    ntfs_stream_close(upcase);
    if (got != int32_t(kUpcaseBytes)) {
        ntfs_message("ntfs: problem reading uppercase file\n");
        return got < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorShortRead);
    }
    v->upcase = static_cast<uint16_t*>(std::malloc(kUpcaseBytes));
    if (!v->upcase) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    for (uint32_t i = 0; i < 65536; ++i) v->upcase[i] = ntfs_le16(raw.data() + 2 * i);
    v->upcase_length = 65536;

    bool accept_dirty = false;
    for (const char* m = mode ? mode : ""; *m; ++m) {
        if (*m == '!') accept_dirty = true;
        else if (*m != 'r' && *m != 'w') ntfs_message("ntfs: unrecognised mode flag '%c'\n", *m);
    }
    if (ntfs_logfile_check(v) != 0) return -1;
    if (v->log_state != kNTFSLogDirty) return 0;
    ntfs_message("ntfs: volume is dirty\n");
    return accept_dirty ? 0 : NTFS_QUIET_ERROR(v, kNTFSErrorDirty);
}

int ntfs_volume_get_name(ntfs_volume* v, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    ntfs_stream* s = open_system(v, 3, kNTFSAttrVolumeName);
    if (!s) return -1;
    const uint64_t length = ntfs_stream_size(s);
    if (length % 2 || length > 65536) {
        ntfs_stream_close(s);
        return NTFS_ERROR(v, kNTFSErrorCorrupt);
    }
    std::vector<uint8_t> raw(size_t(length) + 2);
    const int32_t n = length ? ntfs_stream_read(s, 0, raw.data(), uint32_t(length)) : 0;
    ntfs_stream_close(s);
    if (n != int32_t(length)) return n < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorShortRead);
    std::vector<uint16_t> units(size_t(length / 2) + 1);
    std::memcpy(units.data(), raw.data(), size_t(length));
    const uint32_t written = utf16_to_utf8(units.data(), uint32_t(length / 2), buffer, size, 1);
    if (written + 1 >= size && length) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    return 0;
}

char* ntfs_volume_get_version(ntfs_volume* v, char* buffer) {
    uint8_t info[12];
    if (ntfs_volume_read_information(v, info) != 0) return nullptr;
    std::snprintf(buffer, 12, "%u.%u", unsigned(info[8]), unsigned(info[9]));
    return buffer;
}

uint32_t ntfs_volume_get_flags(ntfs_volume* v) {
    uint8_t info[12];
    if (ntfs_volume_read_information(v, info) != 0) {
        ntfs_message("ntfs: warning: unable to read volume attribute information\n");
        return 0;
    }
    return ntfs_le16(info + 10);
}

int ntfs_volume_set_name(ntfs_volume* v, const char* name) {
    uint16_t units[130];
    const size_t bytes = name ? std::strlen(name) : 0;
    uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(bytes), units, 129, 1);
    if (n == 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    if (n > 128) n = 128;
    if (n == 128 && units[127] >= 0xD800 && units[127] < 0xDC00) n = 127;  // half a pair
    ntfs_stream* s = open_system(v, 3, kNTFSAttrVolumeName);
    if (!s) return -1;
    const int rc = ntfs_stream_set_size(s, 2ull * n) == 0 && ntfs_stream_write(s, 0, units, 2 * n) == int32_t(2 * n)
                       ? 0
                       : -1;
    ntfs_stream_close(s);
    return rc;
}

int ntfs_volume_read_information(ntfs_volume* v, uint8_t info[12]) {
    ntfs_stream* s = open_system(v, 3, kNTFSAttrVolumeInformation);
    if (!s) return -1;
    const int32_t n = ntfs_stream_size(s) >= 12 ? ntfs_stream_read(s, 0, info, 12) : -1;
    ntfs_stream_close(s);
    if (n != 12) return n < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorCorrupt);
    return 0;
}

int ntfs_volume_write_information(ntfs_volume* v, const uint8_t info[12]) {
    ntfs_stream* s = open_system(v, 3, kNTFSAttrVolumeInformation);
    if (!s) return -1;
    const int rc = ntfs_stream_write(s, 0, info, 12) == 12 ? 0 : -1;
    ntfs_stream_close(s);
    return rc;
}

int ntfs_volume_mark_dirty(ntfs_volume* v) {
    uint8_t info[12];
    if (ntfs_volume_read_information(v, info) != 0) return -1;
    info[10] |= 1;
    return ntfs_volume_write_information(v, info);
}

int ntfs_volume_set_hidden_sectors(ntfs_volume* v, uint32_t sectors) {
    for (int i = 0; i < 4; ++i) v->boot[28 + i] = uint8_t(sectors >> (8 * i));
    v->boot_dirty = 1;
    return 0;
}
