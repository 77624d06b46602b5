// $LogFile: whether the volume was shut down cleanly.
#include <cstring>
#include <vector>

#include "libntfs/attr.h"
#include "libntfs/file.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kLogRecord = 2;

bool is_restart_magic(const uint8_t* p) { return std::memcmp(p, "RSTR", 4) == 0 || std::memcmp(p, "CHKD", 4) == 0; }

int check(ntfs_volume* v, ntfs_stream* log) {
    const uint64_t size = ntfs_stream_size(log);
    uint8_t first[512];
    if (size < 1024 || size == ~0ull) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    if (ntfs_stream_read(log, 0, first, 512) != 512) return -1;

    if (ntfs_le32(first) == 0xFFFFFFFF) {
        uint8_t page[512];
        for (uint64_t at = 1024; at + 512 <= size; at *= 2) {
            if (ntfs_stream_read(log, at, page, 512) != 512) return -1;
            if (ntfs_le32(page) != 0xFFFFFFFF) {
                v->log_state = kNTFSLogDirty;
                return 0;
            }
        }
        v->log_empty = 1;
        v->log_state = kNTFSLogEmpty;
        return 0;
    }
    if (!is_restart_magic(first)) return NTFS_ERROR(v, kNTFSErrorBadMagic);
    if (ntfs_le16(first + 26) != 1 || ntfs_le16(first + 28) != 1) return NTFS_ERROR(v, kNTFSErrorLogVersion);
    const uint32_t area = ntfs_le16(first + 24);
    const uint32_t page_size = ntfs_le32(first + 16);
    if (area + 16 >= 511 || page_size > 0x20000) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    // Both pages must be whole multi-sector records inside the log, and the
    // restart area inside its page.
    if (page_size < 512 || (page_size & (page_size - 1)) || 2ull * page_size > size || area + 48 > page_size)
        return NTFS_ERROR(v, kNTFSErrorNotNTFS);

    std::vector<uint8_t> pages[2];
    for (int i = 0; i < 2; ++i) {
        pages[i].resize(page_size);
        const int32_t n = ntfs_stream_read(log, uint64_t(i) * page_size, pages[i].data(), page_size);
        if (n < 0) return -1;
        if (uint32_t(n) != page_size) return NTFS_ERROR(v, kNTFSErrorShortRead);
        if (!is_restart_magic(pages[i].data())) return NTFS_ERROR(v, kNTFSErrorBadMagic);
        if (ntfs_fixup_remove(v, pages[i].data(), page_size) != 0) return -1;
    }
    const uint8_t* a = pages[0].data();
    const uint8_t* b = pages[1].data();
    for (uint32_t at : {8u, 12u, 16u, 20u})
        if (ntfs_le32(a + at) != ntfs_le32(b + at)) return NTFS_ERROR(v, kNTFSErrorDirty);
    if (ntfs_le32(a + 26) != ntfs_le32(b + 26)) return NTFS_ERROR(v, kNTFSErrorDirty);
    const uint8_t* ra = a + area;
    const uint8_t* rb = b + ntfs_le16(b + 24);
    if (ntfs_le16(b + 24) + 48u > page_size) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    const bool clean = std::memcmp(ra, rb, 48) == 0 && (ntfs_le16(ra + 12) == 0xFFFF || (ntfs_le16(ra + 14) & 2));
    v->log_state = clean ? kNTFSLogClean : kNTFSLogDirty;
    return 0;
}

}  // namespace

int ntfs_logfile_check(ntfs_volume* v) {
    ntfs_stream* log = ntfs_stream_open(v, kLogRecord, 0, kNTFSAttrData, "");
    if (!log) return -1;
    const int rc = check(v, log);
    ntfs_stream_close(log);
    return rc;
}
