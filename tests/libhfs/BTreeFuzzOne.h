// One fuzz input through bt_open, leaf walks both ways, searches, node
// dumps and close. Shared by the libFuzzer target and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfstest {

// Byte 0 picks the key order (catalog HFS+, HFSX, HFS, extents HFS+); the
// rest is a tree file, placed as the catalog file of an HFS+ volume in
// memory opened for reading. Any broken rule aborts. Answers the leaf
// records walked (0 when the tree did not open).
size_t btree_fuzz_one(const uint8_t* data, size_t size);

}  // namespace hfstest
