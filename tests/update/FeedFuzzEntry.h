// One input through everything that reads outside update data: kind
// detection, the three feed forms, the namespace parser with both kinds of
// collection, property-list bounds, versions, Base64, entities and lines;
// suggested download names and archive expansion.
// Shared by the libFuzzer target and the corpus-replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Answers true when the feed's entry point offered an update.
bool update_fuzz_one_input(const uint8_t* data, size_t size);
