// One fuzz input run through the Apple map reader and writer: the bytes are
// a small disk image (their first byte picks 512- or 2048-byte map blocks
// for the seed layout and the disk cache's sector size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Answers the map reader's answer (0 read), -1 for an empty input.
int apple_fuzz_one(const uint8_t* data, size_t size);

// A driver descriptor block and a map of five entries (the map, three
// partitions, free space) on a small image: the seed the mutations start from.
std::vector<uint8_t> apple_fuzz_seed(uint32_t blockSize);
// Byte offsets (into a seed input) of the descriptor and the entries' fields.
std::vector<size_t> apple_fuzz_hot_offsets(uint32_t blockSize);
