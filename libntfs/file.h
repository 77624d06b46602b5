// MFT records with their update-sequence protection and a small
// reference-counted cache of them, and streams: open attributes of one
// record, read plainly, sparsely or through LZNT1 decompression.
//
// An MFT reference travels as a u32 (the low 32 bits of the record number)
// and an i32 (the high 16 bits of the number, the sequence number << 16); a
// sequence number of 0 means "any".
#pragma once

#include <cstdint>

struct ntfs_volume;

inline uint64_t ntfs_ref_number(uint32_t lo, int32_t hi) {
    return uint64_t(lo) | (uint64_t(uint32_t(hi) & 0xFFFFu) << 32);
}
inline uint16_t ntfs_ref_sequence(int32_t hi) { return uint16_t(uint32_t(hi) >> 16); }
inline uint32_t ntfs_ref_lo(uint64_t ref) { return uint32_t(ref); }
inline int32_t ntfs_ref_hi(uint64_t ref) { return int32_t(uint32_t(ref >> 32)); }

constexpr uint32_t kNTFSMagicFile = 0x454C4946;  // "FILE"
constexpr uint32_t kNTFSMagicIndx = 0x58444E49;  // "INDX"
constexpr uint32_t kNTFSRecordCacheMax = 64;

// A cached MFT record: header, then the record's bytes (fix-ups removed).
struct ntfs_record {
    ntfs_record* prev = nullptr;
    ntfs_record* next = nullptr;
    int ref_cnt = 0;
    ntfs_volume* volume = nullptr;
    uint64_t number = 0;
    uint16_t sequence = 0;
    ntfs_record* base = nullptr;            // the base record this extension is chained to
    ntfs_record* extensions = nullptr;      // chain of extension records
    ntfs_record* next_extension = nullptr;
    uint8_t* data = nullptr;                // mft_record_size bytes
};

int ntfs_record_read(ntfs_volume* vol, uint32_t lo, int32_t hi, uint8_t* buffer);
ntfs_record* ntfs_record_get(ntfs_volume* vol, uint32_t lo, int32_t hi);
void ntfs_record_release(ntfs_record* record);
ntfs_record* ntfs_record_get_extension(ntfs_record* base, uint32_t lo, int32_t hi);

// Update-sequence protection in 512-byte strides (the stride NTFS uses
// whatever the sector size), or strides of the sector size where the count
// says so. 0 or -1 (code 7).
int ntfs_fixup_remove(ntfs_volume* vol, uint8_t* buffer, uint32_t size);
int ntfs_fixup_apply(ntfs_volume* vol, uint8_t* buffer, uint32_t size);

struct ntfs_stream;
using ntfs_read_fn = int32_t (*)(ntfs_stream* stream, uint64_t offset, void* buffer, uint32_t length);

struct ntfs_stream {
    ntfs_stream* prev = nullptr;
    ntfs_stream* next = nullptr;
    ntfs_volume* volume = nullptr;
    uint64_t number = 0;
    uint16_t sequence = 0;
    uint32_t type = 0;
    uint16_t* name = nullptr;   // UTF-16 units; none (has_name 0) means any name
    uint32_t name_length = 0;
    uint8_t has_name = 0;
    ntfs_record* record = nullptr;
    ntfs_read_fn read = nullptr;
    void* read_data = nullptr;
    // The last compression unit decompressed, for sequential reads.
    uint8_t* unit = nullptr;
    uint64_t unit_number = ~0ull;
    uint32_t unit_size = 0;
};

ntfs_stream* ntfs_stream_open(ntfs_volume* vol, uint32_t lo, int32_t hi, uint32_t type, const char* name);
void ntfs_stream_close(ntfs_stream* stream);
uint64_t ntfs_stream_size(ntfs_stream* stream);
int32_t ntfs_stream_read(ntfs_stream* stream, uint64_t offset, void* buffer, uint32_t length);
int32_t ntfs_stream_read_data(ntfs_stream* stream, uint64_t offset, void* buffer, uint32_t length);
// Writes never change the stream's size (set it first). Sparse parts that a
// write touches get clusters of their own, zero-filled outside the bytes
// written; compressed streams are refused (16); a volume whose log was not
// clean at open refuses every write (11). Bytes written, or -1.
int32_t ntfs_stream_write(ntfs_stream* stream, uint64_t offset, const void* buffer, uint32_t length);
// Resident values change in place (14 without room); non-resident streams
// of one extent free or allocate clusters (zero-filled), a sparse one only
// in its mapping pairs. The unnamed $DATA keeps its $FILE_NAME attributes
// and directory entries in step.
int ntfs_stream_set_size(ntfs_stream* stream, uint64_t size);
// A multi-sector record of `length` bytes at `offset`, fix-ups removed, with
// the given magic. Answers length or -1 (6 short, 8 wrong magic, 7 fix-ups).
int32_t ntfs_stream_read_record(ntfs_stream* stream, uint64_t offset, uint8_t* buffer, uint32_t length,
                                uint32_t magic);

// Little-endian field access within a buffer already bounded by the caller.
inline uint16_t ntfs_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ntfs_le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
inline uint64_t ntfs_le64(const uint8_t* p) { return uint64_t(ntfs_le32(p)) | (uint64_t(ntfs_le32(p + 4)) << 32); }
inline void ntfs_put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
