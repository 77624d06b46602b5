// The NTFS volume handle: boot-sector checks, the $MFT, $Bitmap and $UpCase
// streams, the $LogFile state, the volume name, version and flags, and the
// engine's error codes, per-volume last error and messages. Everything is
// read through the disk's block cache at byte offsets from the disk start.
// One volume is used by one thread at a time; the engine takes no locks.
#pragma once

#include <cstdint>

struct cache;
struct ntfs_stream;
struct ntfs_record;

enum {
    kNTFSErrorNoMemory = 4,
    kNTFSErrorIO = 5,
    kNTFSErrorShortRead = 6,
    kNTFSErrorFixup = 7,
    kNTFSErrorBadMagic = 8,
    kNTFSErrorCorrupt = 9,
    kNTFSErrorTooFragmented = 10,
    kNTFSErrorNoAttribute = 13,
    kNTFSErrorNoSpace = 14,
    kNTFSErrorLogVersion = 15,
    kNTFSErrorCompression = 16,
    kNTFSErrorDirty = 11,
    kNTFSErrorNotNTFS = 12,
};

// State of $LogFile found at open.
enum {
    kNTFSLogClean = 0,  // restart areas say the volume was shut down cleanly
    kNTFSLogEmpty = 1,  // the log holds only 0xFF bytes
    kNTFSLogDirty = 2,  // the log may hold transactions not yet applied
};

struct ntfs_volume {
    struct cache* cache = nullptr;  // not owned
    uint8_t boot[512] = {};
    uint32_t sector_size = 0;
    uint32_t cluster_size = 0;
    uint32_t mft_record_size = 0;
    uint64_t total_sectors = 0;
    uint64_t num_clusters = 0;
    ntfs_stream* mft = nullptr;         // $DATA of record 0
    ntfs_stream* mft_bitmap = nullptr;  // $BITMAP of record 0 (opened by the format)
    ntfs_stream* bitmap = nullptr;      // $DATA of record 6
    uint64_t offset = 0;                // byte offset of the volume on the disk
    uint64_t size = 0;                  // byte size of the partition
    uint16_t* upcase = nullptr;
    uint32_t upcase_length = 0;
    ntfs_stream* streams = nullptr;     // every open stream
    ntfs_record* records = nullptr;     // cached records, least recent first
    ntfs_record* records_tail = nullptr;
    uint32_t record_count = 0;
    uint64_t mft_zone_start = 0;
    uint64_t mft_zone_length = 0;
    uint8_t log_empty = 0;              // $LogFile already holds only 0xFF bytes
    uint8_t log_state = kNTFSLogClean;  // as found at open
    uint64_t used_clusters = 0;
    uint8_t boot_dirty = 0;
    uint8_t log_reset = 0;
    int last_error = 0;
    uint32_t read_depth = 0;            // nested record reads through $MFT
    void* bitmap_pending = nullptr;     // $Bitmap changes being written (libntfs/bitmap)
    // While a resize runs: the clusters that existing runs and $Bitmap
    // updates may reach (the old count when shrinking); 0 otherwise.
    uint64_t run_limit = 0;
    // Records $MFTMirr keeps: as many as its allocation holds, at least 4.
    uint32_t mirror_records = 4;
    // Each record and boot-sector write reaches the disk alone: everything
    // before it is synced first and the write itself right after.
    uint8_t ordered = 0;
};

// Clusters that runs may reach: num_clusters, or more during a shrink.
inline uint64_t ntfs_volume_run_limit(const ntfs_volume* v) {
    return v->run_limit > v->num_clusters ? v->run_limit : v->num_clusters;
}

ntfs_volume* ntfs_volume_alloc();
// Mode letters: 'r', 'w', and '!' to accept a volume whose log is not clean.
int ntfs_volume_open(ntfs_volume* volume, struct cache* cache, uint64_t offset, uint64_t size, const char* mode);
void ntfs_volume_close(ntfs_volume* volume);
void ntfs_volume_free(ntfs_volume* volume);
void ntfs_volume_release(ntfs_volume* volume);
void ntfs_volume_flush(ntfs_volume* volume);
int ntfs_volume_write_boot(ntfs_volume* volume);
// Writes back everything the cache holds and syncs the disk; 0, or -1 (5).
int ntfs_volume_sync(ntfs_volume* volume);
// Whether a boot sector names NTFS (its OEM identifier), whatever else it
// holds: a volume the engine cannot open may still be one.
bool ntfs_boot_is_ntfs(const uint8_t boot[512]);

uint64_t ntfs_volume_num_clusters(const ntfs_volume* volume);
uint32_t ntfs_volume_cluster_size(const ntfs_volume* volume);
uint32_t ntfs_volume_sector_size(const ntfs_volume* volume);

int ntfs_volume_get_name(ntfs_volume* volume, char* buffer, uint32_t size);
// At most 128 UTF-16 units are kept, never half a surrogate pair.
int ntfs_volume_set_name(ntfs_volume* volume, const char* name);
int ntfs_volume_mark_dirty(ntfs_volume* volume);
// The 12 bytes of $VOLUME_INFORMATION (version at 8, flags at 10).
int ntfs_volume_read_information(ntfs_volume* volume, uint8_t info[12]);
int ntfs_volume_write_information(ntfs_volume* volume, const uint8_t info[12]);
// The counted used clusters, counted first by the consistency check; 0
// when the check fails.
uint64_t ntfs_volume_used_clusters(ntfs_volume* volume);
// The buffer holds at least 12 bytes; answers it holding "%u.%u", or NULL.
char* ntfs_volume_get_version(ntfs_volume* volume, char* buffer);
uint32_t ntfs_volume_get_flags(ntfs_volume* volume);
int ntfs_volume_set_hidden_sectors(ntfs_volume* volume, uint32_t sectors);
int ntfs_volume_last_error(const ntfs_volume* volume);
void ntfs_volume_update_mft_zone(ntfs_volume* volume);

// $LogFile (record 2): 0 with log_state set, or -1.
int ntfs_logfile_check(ntfs_volume* volume);
// Fills $LogFile with 0xFF unless it is empty already; never a log that was
// not clean at open.
int ntfs_logfile_reset(ntfs_volume* volume);

void ntfs_set_debug_flags(uint32_t bits);
int ntfs_debug_enabled(uint32_t bits);
// Stores the code; answers -1. Unless quiet, code 10 prints the
// too-fragmented line, other codes are printed with option bit 0.
int ntfs_error(int quiet, ntfs_volume* volume, int code, uint32_t line, const char* file, const void* caller);
// Engine messages ("ntfs: ..."), printed to standard error with option bit 0.
void ntfs_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint64_t ntfs_nt_time_now();

[[noreturn]] void ntfs_assert_fail(const char* expr, const char* file, uint32_t line);

#define NTFS_ERROR(vol, code) \
    ntfs_error(0, (vol), (code), static_cast<uint32_t>(__LINE__), __FILE__, __builtin_return_address(0))
#define NTFS_QUIET_ERROR(vol, code) \
    ntfs_error(1, (vol), (code), static_cast<uint32_t>(__LINE__), __FILE__, __builtin_return_address(0))
#define NTFS_ASSERT(e) ((e) ? (void)0 : ntfs_assert_fail(#e, __FILE__, static_cast<uint32_t>(__LINE__)))
