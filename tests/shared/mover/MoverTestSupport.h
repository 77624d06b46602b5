// Disk images for the mover tests: every block of a partition carries a tag
// naming its partition and block, so a checksum per partition shows whether
// its bytes arrived whole, and a block's tag shows which data it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/model/PartitionMap.h"

namespace movertest {

// A tagged block: "QVTAGBLK", the tag's owner (u32), the block index (u64),
// filler from a generator seeded by both.
void fillBlock(uint8_t* block, uint32_t owner, uint64_t index);
// Fills [base, base + count) blocks of the image with tags of `owner`.
void fillTagged(const std::string& path, uint64_t base, uint64_t count, uint32_t owner);
void fillTagged(std::vector<uint8_t>& image, uint64_t base, uint64_t count, uint32_t owner);
// The tag of a block: owner << 40 | index, or 0 for a block without a tag.
uint64_t tagOf(const uint8_t* block);
// FNV-1a of a block range of an image.
uint64_t checksum(const std::string& path, uint64_t base, uint64_t count);
uint64_t checksum(const std::vector<uint8_t>& image, uint64_t base, uint64_t count);
// The checksum of `count` blocks tagged for `owner` from index 0.
uint64_t expectedChecksum(uint32_t owner, uint64_t count);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The partition of the map at a base (null when none starts there).
PartitionObjRef partitionAtBase(const PartitionMap& map, uint64_t base);

}  // namespace movertest
