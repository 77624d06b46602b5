// Disk images for the mover tests: every block of a partition carries a tag
// naming its partition and block, so a checksum per partition shows whether
// its bytes arrived whole, and a block's tag shows which data it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "shared/model/PartitionMap.h"

namespace movertest {

// A tagged block: "QVTAGBLK", the tag's owner (u32), the block index (u64),
// filler from a generator seeded by both.
void fillBlock(uint8_t* block, uint32_t owner, uint64_t index);
// Fills [base, base + count) blocks of the image with tags of `owner`.
void fillTagged(const std::string& path, uint64_t base, uint64_t count, uint32_t owner);
void fillTagged(std::vector<uint8_t>& image, uint64_t base, uint64_t count, uint32_t owner);
// Fills `count` blocks at `base` with tags of `owner` numbered from `first`.
void fillTaggedFrom(std::vector<uint8_t>& image, uint64_t base, uint64_t first, uint64_t count, uint32_t owner);
// The tag of a block: owner << 40 | index, or 0 for a block without a tag.
uint64_t tagOf(const uint8_t* block);
// FNV-1a of a block range of an image.
uint64_t checksum(const std::string& path, uint64_t base, uint64_t count);
uint64_t checksum(const std::vector<uint8_t>& image, uint64_t base, uint64_t count);
// The checksum of `count` blocks tagged for `owner` from index 0, or from
// index `first`.
uint64_t expectedChecksum(uint32_t owner, uint64_t count);
uint64_t expectedChecksumFrom(uint32_t owner, uint64_t first, uint64_t count);

// Block ranges {offset, count} inside a partition.
using BlockRanges = std::vector<std::pair<uint64_t, uint64_t>>;
// A volume's used-block bitmap over `blocks` 512-byte blocks, one bit per
// `perBit` blocks, set over `used` (offsets and counts multiples of perBit).
std::shared_ptr<HVUsedBitmap> usedBitmapOf(uint64_t blocks, uint32_t perBit, const BlockRanges& used);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The partition of the map at a base (null when none starts there).
PartitionObjRef partitionAtBase(const PartitionMap& map, uint64_t base);

}  // namespace movertest
