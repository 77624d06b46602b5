// One fuzz input through open, label, table walks, a directory-tree walk
// with file reads, a small write and close, then the limits, a shrink and a
// grow of the volume it left. Shared by the libFuzzer target
// and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fattest {

// The input is the start of a disk image; the rest of a 64 MiB disk reads as
// zeros. The volume starts at offset 0 and spans the disk.
void fat_fuzz_one(const uint8_t* data, size_t size);

}  // namespace fattest
