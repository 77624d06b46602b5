// One fuzz case through open, volume fields, a walk of the directory tree
// with lookups by name, reads of every stream reached, the consistency
// check, the used map, and writes and resizes of two files: a seed image
// with patches laid over it in memory (writes land in the overlay). Shared by the libFuzzer target and
// the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntfstest {

// Patches are records of a u32 offset (taken modulo the image size), a u8
// length (at most 32 bytes used) and the bytes; the image is never copied.
void ntfs_fuzz_one(const std::vector<uint8_t>& seed, const uint8_t* patches, size_t size);

// The seed volume: mkntfs, files through ntfscp and the FUSE driver (a
// compressed file, a sparse file, a folder with index blocks). Empty when
// the tools fail.
std::vector<uint8_t> ntfs_fuzz_seed(const char* folder);

}  // namespace ntfstest
