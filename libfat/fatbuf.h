// The FAT table cache: one per open volume. FAT12/16 tables are held whole,
// FAT32 tables through 64 direct-mapped windows of 16384 entries. Entries
// are handed out in one normalised 28-bit form for every FAT type.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct fat_volume;
struct used_bitmap;

constexpr uint32_t FAT_FREE = 0;
constexpr uint32_t FAT_BAD = 0x0FFFFFF7;
constexpr uint32_t FAT_EOC = 0x0FFFFFFF;  // the only end mark ever stored
constexpr uint32_t FAT_EOC_MIN = 0x0FFFFFF8;

constexpr uint32_t FATBUF_WINDOW_ENTRIES = 16384;
constexpr uint32_t FATBUF_WINDOWS = 64;

struct fatbuf_window {
    uint32_t flags = 0;  // 1 holds a window, 2 changed
    uint32_t first = 0;  // number of its first entry
    std::vector<uint8_t> bytes;  // on-disk little-endian entries
};

struct fatbuf {
    fat_volume* volume = nullptr;
    std::mutex lock;
    bool dirty = false;
    std::vector<uint8_t> table;  // FAT12/16: the whole first copy
    fatbuf_window windows[FATBUF_WINDOWS];
};

enum { FATBUF_HOLDS = 1, FATBUF_CHANGED = 2 };

fatbuf* fatbuf_create(fat_volume* volume);
void fatbuf_free(fatbuf* cache);

// The caller holds the lock.
uint32_t fatbuf_get(fatbuf* cache, uint32_t cluster);
int fatbuf_set(fatbuf* cache, uint32_t cluster, uint32_t value);
// These take the lock themselves.
uint32_t fatbuf_get_locked(fatbuf* cache, uint32_t cluster);
int fatbuf_set_locked(fatbuf* cache, uint32_t cluster, uint32_t value);

// Low half: the cluster; high half: the length of the run of consecutive
// clusters from it. `next` receives the entry of the run's last cluster.
uint64_t fatbuf_run(fatbuf* cache, uint32_t cluster, uint32_t* next);

int fatbuf_free_chain(fatbuf* cache, uint32_t first);
int fatbuf_free_chain_unlocked(fatbuf* cache, uint32_t first);
// First cluster of a new chain of `count` clusters, or FAT_EOC on failure.
// Limit 0 means one past the last cluster.
uint32_t fatbuf_alloc_chain(fatbuf* cache, uint32_t hint, uint32_t count, uint32_t limit);

int fatbuf_flush(fatbuf* cache);
int fatbuf_sync(fatbuf* cache);
void fatbuf_lock(fatbuf* cache);
void fatbuf_unlock(fatbuf* cache);

// Called between FAT32 windows while counting; answering 0 stops the count.
using fat_continue_fn = int (*)(uint64_t done, uint64_t total, void* data);

int fat_fs_count_free_clusters(fat_volume* volume, fat_continue_fn fn, void* data);
int fat_fs_get_used_bitmap(fat_volume* volume, used_bitmap* out, uint32_t* cluster);
