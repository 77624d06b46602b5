// The block map of a fork: the fork record's slots, then the records of the
// extents overflow tree.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

inline constexpr uint8_t HFS_DATA_FORK_TYPE = 0x00;
inline constexpr uint8_t HFS_RESOURCE_FORK_TYPE = 0xFF;
inline constexpr uint32_t HFS_EXTENT_KEY_MAX = 10;

// Fills an overflow key of the volume's format; answers its length (7 or 10).
uint32_t hfs_extent_key_make(const hfs_volume* vol, uint8_t* key, uint32_t fileID, int resourceFork,
                             uint32_t startBlock);
uint32_t hfs_extent_key_start(const hfs_volume* vol, const uint8_t* key);
hfs_extent hfs_extent_record_get(const hfs_volume* vol, const uint8_t* record, uint32_t slot);
void hfs_extent_record_set(const hfs_volume* vol, uint8_t* record, uint32_t slot, hfs_extent extent);

// Every extent of the fork in order: `count` in is the array's capacity,
// out the number of extents the fork has. 0 / -1.
int hfs_fork_get_extents(hfs_file* file, int resourceFork, hfs_extent* extents, uint32_t* count);
// The extent holding a logical block, and the block's offset inside it;
// -1 with error 61/62 when the fork does not map it.
int64_t hfs_fork_map_block(hfs_file* file, int resourceFork, uint32_t block, hfs_extent* extent);
