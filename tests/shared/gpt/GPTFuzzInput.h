// One fuzz input run through the GUID table reader: the bytes are a small
// disk image (their first byte picks 512- or 4096-byte blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Answers the map reader's answer (0 read), -1 for an empty input. When bit
// 1 of the first byte is set, both headers' array and header CRCs are
// computed again before reading, so that the mutated header fields and
// entries are what the checks see.
int gpt_fuzz_one(const uint8_t* data, size_t size);

// A valid table on a small image: the seed the mutations start from.
std::vector<uint8_t> gpt_fuzz_seed(uint32_t blockSize);
