// libFuzzer entry: patches over a seed volume made once at start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "NtfsFixture.h"
#include "NtfsFuzzOne.h"

namespace {
std::vector<uint8_t>* g_seed = nullptr;
ntfstest::TempDir* g_dir = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = new ntfstest::TempDir();
    g_seed = new std::vector<uint8_t>(ntfstest::ntfs_fuzz_seed(g_dir->file("").c_str()));
    if (g_seed->empty()) std::abort();  // mkntfs or the FUSE driver failed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ntfstest::ntfs_fuzz_one(*g_seed, data, size);
    return 0;
}
