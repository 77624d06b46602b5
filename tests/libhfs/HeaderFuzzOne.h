// One fuzz input through the header parse, the header write, the key
// compares and the printers. Shared by the libFuzzer target and the replay
// test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfstest {

// Bytes 0-511 are the header sector (short input reads as zeros), bytes
// 512-519 the volume size (big-endian; absent: 1 GiB), the rest two keys
// and a record for the compares and printers. Any broken rule aborts.
// Answers 1 when the header was accepted.
int hfs_header_fuzz_one(const uint8_t* data, size_t size);

}  // namespace hfstest
