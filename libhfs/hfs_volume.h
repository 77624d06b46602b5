// The volume handle of an open HFS, HFS+ or HFSX volume, the two on-disk
// header layouts it is read from and written to, and the small services
// every part of the engine uses: the recursive volume lock, catalog node IDs,
// the 1904-based clock, the option words and the volume-kind queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct cache;
struct BTree;
struct hfs_volume;

inline constexpr uint16_t HFS_SIG_HFS = 0x4244;       // "BD"
inline constexpr uint16_t HFS_SIG_HFSPLUS = 0x482B;   // "H+"
inline constexpr uint16_t HFS_SIG_HFSX = 0x4858;      // "HX"
inline constexpr uint16_t HFS_VERSION_HFSPLUS = 4;
inline constexpr uint16_t HFS_VERSION_HFSX = 5;

// Volume attribute bits.
inline constexpr uint32_t hfsVolumeUnmounted = 0x0100;
inline constexpr uint32_t hfsVolumeInconsistent = 0x0800;
inline constexpr uint32_t hfsCatalogNodeIDsReused = 0x1000;
inline constexpr uint32_t hfsVolumeJournaled = 0x2000;
inline constexpr uint32_t hfsVolumeSoftwareLock = 0x8000;

// Catalog node IDs of the special files.
inline constexpr uint32_t HFS_ROOT_PARENT_ID = 1;
inline constexpr uint32_t HFS_ROOT_FOLDER_ID = 2;
inline constexpr uint32_t HFS_EXTENTS_FILE_ID = 3;
inline constexpr uint32_t HFS_CATALOG_FILE_ID = 4;
inline constexpr uint32_t HFS_BAD_BLOCK_FILE_ID = 5;
inline constexpr uint32_t HFS_ALLOCATION_FILE_ID = 6;
inline constexpr uint32_t HFS_STARTUP_FILE_ID = 7;
inline constexpr uint32_t HFS_ATTRIBUTES_FILE_ID = 8;
inline constexpr uint32_t HFS_FIRST_USER_CNID = 16;

// Offsets of the header sector copies from the start of the volume.
inline constexpr uint32_t HFS_HEADER_OFFSET = 1024;
inline constexpr uint32_t HFS_MDB_SIZE = 162;
inline constexpr uint32_t HFS_HEADER_SIZE = 512;

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr uint32_t HFS_EPOCH_OFFSET = 2082844800u;

// Process-wide option words; they only ever gain bits.
inline constexpr uint32_t HFSOF_ALLOW_LARGE_HFS = 1;
inline constexpr uint32_t HFSOF_ALLOW_LARGE_WRAPPER = 2;
extern std::atomic<uint32_t> hfs_option_flags;
void hfs_set_option_flags(uint32_t bits);

// A range of allocation blocks, host order (HFS's 16-bit extents widened).
struct hfs_extent {
    uint32_t startBlock;
    uint32_t blockCount;
};

inline constexpr uint32_t HFS_MAX_EXTENTS_PER_RECORD = 8;

// Fork data in host order; extentsPerRecord of the slots are used.
struct hfs_fork {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    hfs_extent extents[HFS_MAX_EXTENTS_PER_RECORD];
};

// File handle flags.
inline constexpr uint32_t HFSFF_WRITABLE = 1;
inline constexpr uint32_t HFSFF_DIRTY = 2;
inline constexpr uint32_t HFSFF_NO_OVERFLOW = 4;
inline constexpr uint32_t HFSFF_FORK_CLUMP = 8;

// A file handle; the special files are embedded in the volume handle.
struct hfs_file {
    hfs_file* next;            // volume's list of open handles
    hfs_file** prevLink;       // the link that points here; null when not listed
    hfs_volume* volume;
    hfs_file* hashNext;        // CNID hash chain
    hfs_file* hashPrev;
    uint32_t refCount;
    uint32_t fileID;
    uint32_t parentID;
    hfs_fork dataFork;
    hfs_fork resourceFork;
    uint32_t flags;
    uint32_t catalogNode;      // catalog position when last seen
    uint32_t catalogRecord;
    const char* name;
};

// Journal info block, host order.
struct hfs_journal_info {
    uint32_t flags;
    uint32_t deviceSignature[8];
    uint64_t offset;
    uint64_t size;
    uint32_t reserved[32];
};

// Journal header: the raw first sector (null when no journal is open) and
// its host-order copy.
struct hfs_journal_header {
    uint8_t* buffer;
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdrSize;
    uint32_t checksum;
    uint32_t jhdrSize;
};

inline constexpr uint32_t HFS_OPEN_FILE_BUCKETS = 256;

// Told of extents that change owner or place (kind 4: a fork exchanged by a
// B-tree rebuild); null unless a caller installs one.
inline constexpr uint32_t HFS_EXTENT_EXCHANGED = 4;
typedef void (*hfs_extent_change_fn)(hfs_volume* vol, hfs_file* file, int resourceFork, hfs_extent extent,
                                     uint32_t kind, void* context);

struct hfs_volume {
    uint8_t header[HFS_HEADER_SIZE];   // header sector as read, big-endian
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint16_t volumeSequence;           // HFS drVSeqNum
    uint32_t nextAllocation;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t blockSize;
    uint32_t dataClumpSize;
    uint32_t rsrcClumpSize;
    uint16_t firstBlockSector;         // HFS drAlBlSt
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint16_t rootFileCount;            // HFS drNmFls
    uint16_t rootFolderCount;          // HFS drNmRtDirs
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t writable;
    uint64_t offset;                   // byte offset of the volume on the cache
    uint64_t containerOffset;          // byte offset of the partition holding it
    uint64_t size;                     // volume size in bytes
    uint32_t sectorSize;
    uint32_t extentsPerRecord;         // 3 on HFS, 8 on HFS+/HFSX
    hfs_journal_info journalInfo;
    hfs_journal_header journalHeader;
    uint32_t privateFolderID;
    uint32_t hotFileBlocks;
    hfs_file allocationFile;
    hfs_file extentsFile;
    hfs_file catalogFile;
    hfs_file attributesFile;
    hfs_file startupFile;
    hfs_file badBlockFile;
    hfs_file* hotFilesFile;
    BTree* extentsTree;
    BTree* catalogTree;
    BTree* hotFilesTree;
    struct cache* cache;               // not owned
    hfs_file* openFiles;
    hfs_file* openFileHash[HFS_OPEN_FILE_BUCKETS];
    uint32_t lockCount;
    std::recursive_mutex lock;
    uint32_t allocationLimit;
    hfs_extent_change_fn extentChangeHook;
    void* extentChangeContext;
};

// A handle with every field zero, the lock made, sector size 512 and the
// special files' IDs, names and parents filled in; released with
// hfs_volume_free. Null when out of memory (error 1).
hfs_volume* hfs_volume_alloc();
void hfs_volume_free(hfs_volume* vol);

int hfs_is_wrapped(const hfs_volume* vol);
int hfs_is_hfs_plus(const hfs_volume* vol);
uint32_t hfs_end_reserved_blocks(const hfs_volume* vol);

// The embedded volume's extent in wrapper allocation blocks (HFS only).
hfs_extent hfs_embedded_extent(const hfs_volume* vol);

// The recursive volume lock; callers pass their source file and line.
void hfs_fs_lock_real(hfs_volume* vol, const char* file, uint32_t line);
int hfs_fs_trylock_real(hfs_volume* vol, const char* file, uint32_t line);
void hfs_fs_unlock_real(hfs_volume* vol, const char* file, uint32_t line);
#define hfs_fs_lock(vol) hfs_fs_lock_real((vol), __FILE__, __LINE__)
#define hfs_fs_trylock(vol) hfs_fs_trylock_real((vol), __FILE__, __LINE__)
#define hfs_fs_unlock(vol) hfs_fs_unlock_real((vol), __FILE__, __LINE__)

// Holds the volume lock for a scope.
class hfs_volume_lock_guard {
public:
    explicit hfs_volume_lock_guard(hfs_volume* vol) : vol_(vol) { hfs_fs_lock(vol_); }
    ~hfs_volume_lock_guard() { hfs_fs_unlock(vol_); }
    hfs_volume_lock_guard(const hfs_volume_lock_guard&) = delete;
    hfs_volume_lock_guard& operator=(const hfs_volume_lock_guard&) = delete;

private:
    hfs_volume* vol_;
};

// A new catalog node ID, or 0 when none is left (error 32, HFS).
uint32_t hfs_next_cnid(hfs_volume* vol);

// Seconds since 1904-01-01 00:00 UTC; the local wall-clock time counted the
// same way.
uint32_t hfs_time_now();
uint32_t hfs_local_time_now();

// Header sector codecs. `header` already holds the sector read from disk;
// the parse fills the handle from it and checks what a damaged disk can
// hold: 1 on success, 0 with the error recorded.
int hfs_parse_volume_header(hfs_volume* vol, uint64_t offset, uint64_t size);
// Writes the handle's fields back into `header`, keeping every byte the
// engine does not interpret.
void hfs_encode_volume_header(hfs_volume* vol);
// The header write of a flush: counts the write, resets an allocation hint
// inside the end-reserved blocks, then encodes.
void hfs_build_volume_header(hfs_volume* vol);
// Writes both header copies of a writable volume (a read-only one: nothing,
// 0). 0, or -1 with error 31.
int hfs_flush_volume_header(hfs_volume* vol);
