// libFuzzer entry for the PC map reader and writer (built with QV_FUZZ=ON, clang).
#include <cstddef>
#include <cstdint>

#include "shared/pc/PCFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc_fuzz_one(data, size);
    return 0;
}
