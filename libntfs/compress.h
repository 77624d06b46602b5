// LZNT1 decompression of compressed streams.
#pragma once

#include <cstdint>

constexpr uint32_t kNTFSChunkSize = 4096;

// One chunk at `chunk` (its 16-bit header first), with `available` bytes of
// input: decompresses into `out` up to `out_size` bytes (at most 4096);
// *next points behind the chunk. *produced (when given) receives the bytes
// written. 0, or -1 when the chunk is malformed.
int ntfs_lznt1_decompress_chunk(const uint8_t* chunk, uint32_t available, uint8_t* out, uint32_t out_size,
                                const uint8_t** next, uint32_t* produced = nullptr);

// A whole compression unit: chunks from `data` (size bytes) into `out`
// (out_size bytes, a multiple of 4096); output past the last chunk, and
// past a short chunk's output within its 4096 bytes, is zero. 0 or -1.
int ntfs_lznt1_decompress_unit(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t out_size);
