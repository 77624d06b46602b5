// libFuzzer target: the input is a codepage file (plain image in either
// byte order, or a gzip stream of one). It is read the way the loader reads
// files, and when it loads, both conversions run over fixed inputs with
// every policy. Build with clang and -DQV_FUZZ=ON; seed the corpus with
// resources/codepages, and pass -close_fd_mask=2 to silence the engine's
// program-error messages.
#include "CodepageTestSupport.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cptest::Codepage cp = cptest::read_memory(data, size);
    if (cp && !cptest::exercise(cp.get()))
        std::abort();
    return 0;
}
