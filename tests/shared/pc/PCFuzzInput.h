// One fuzz input run through the PC map reader and writer: the bytes are a
// small disk image (their first byte picks 512- or 4096-byte blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Answers the map reader's answer (0 read), -1 for an empty input.
int pc_fuzz_one(const uint8_t* data, size_t size);

// An MBR with two primaries and an extended partition of three logicals on
// a small image: the seed the mutations start from.
std::vector<uint8_t> pc_fuzz_seed(uint32_t blockSize);
// Byte offsets (into a seed input) of its boot records' record areas.
std::vector<size_t> pc_fuzz_record_offsets(uint32_t blockSize);
