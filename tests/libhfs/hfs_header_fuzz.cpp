// libFuzzer entry: volume header sectors, keys and catalog records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "HeaderFuzzOne.h"
#include "base/engine_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;  // the printers' output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hfstest::hfs_header_fuzz_one(data, size);
    return 0;
}
