// libFuzzer target: CC=clang CXX=clang++ cmake -DQV_FUZZ=ON, then run
// build/.../tests/update/update_feed_fuzzer.
#include "update/FeedFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)update_fuzz_one_input(data, size);
    return 0;
}
