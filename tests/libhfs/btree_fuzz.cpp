// libFuzzer entry: B-tree files opened, walked, searched and dumped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "BTreeFuzzOne.h"
#include "base/engine_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;  // the node dumps
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hfstest::btree_fuzz_one(data, size);
    return 0;
}
