// libFuzzer entry for the GUID table reader (built with QV_FUZZ=ON, clang).
#include <cstddef>
#include <cstdint>

#include "shared/gpt/GPTFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gpt_fuzz_one(data, size);
    return 0;
}
