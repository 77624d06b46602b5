// libFuzzer entry: mutated boot sectors, tables and directories.
#include <cstddef>
#include <cstdint>

#include "FatFuzzOne.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fattest::fat_fuzz_one(data, size);
    return 0;
}
