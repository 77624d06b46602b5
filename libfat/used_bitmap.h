// The used-block record the engines fill for the copy engines.
#pragma once

#include <cstdint>

struct used_bitmap {
    uint64_t offset;      // sectors from the volume start to allocation block 0
    uint32_t sectorSize;  // bytes
    uint32_t blockSize;   // bytes per allocation block or cluster
    uint64_t length;      // number of blocks
    uint8_t* bitmap;      // malloc'd by the engine; one bit per block, MSB first, set = used
    uint64_t free;        // number of free blocks
};
