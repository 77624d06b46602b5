// libFuzzer entry for the Apple map reader and writer (built with QV_FUZZ=ON, clang).
#include <cstddef>
#include <cstdint>

#include "shared/apple/AppleFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    apple_fuzz_one(data, size);
    return 0;
}
