// Bit-array helpers over allocation bitmaps. Bit i is byte (i / 8), mask
// (0x80 >> (i % 8)): most significant bit first. "Clear" is 0, "set" is 1.
// The caller's buffer must hold every byte that the bit range touches.
#pragma once

#include <cstdint>

// 0 and the index of the first clear bit in [start, end) in *out; -1 when
// there is none or start >= end.
int bitmap_find_clear(const uint8_t* bits, uint64_t start, uint64_t end, uint64_t* out);

// 0 and the index of the last clear bit below min(position, bitCount) in
// *out; -1 when there is none or position is 0.
int bitmap_find_clear_reverse(const uint8_t* bits, uint64_t position, uint64_t bitCount,
                              uint64_t* out);

// Length of the run of clear bits that begins at start and ends at the first
// set bit, at end, or after max bits when max is not 0; 0 when start >= end.
uint64_t bitmap_clear_run(const uint8_t* bits, uint64_t start, uint64_t end, uint64_t max);

// Length of the run of clear bits that ends just below position, limited by
// max when max is not 0; 0 when position is 0 or greater than bitCount.
uint64_t bitmap_clear_run_reverse(const uint8_t* bits, uint64_t position, uint64_t bitCount,
                                  uint64_t max);

// Number of set bits in [start, end).
uint64_t bitmap_count_set(const uint8_t* bits, uint64_t start, uint64_t end);
