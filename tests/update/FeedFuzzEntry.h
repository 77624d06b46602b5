// One input through everything that reads outside update data: kind
// detection, the three feed forms, the namespace parser with both kinds of
// collection, versions, Base64 and entities. Shared by the libFuzzer target
// and the corpus-replay test.
#pragma once

#include <cstddef>
#include <cstdint>

void update_fuzz_one_input(const uint8_t* data, size_t size);
