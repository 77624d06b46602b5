#include "update/HVUpdateLog.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex gLock;
HVUpdateLogSink gSink;
}  // namespace

void HVUpdateLog(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLock);
    if (gSink) gSink(line);
    else std::fprintf(stderr, "HVUpdate: %s\n", line.c_str());
}

HVUpdateLogSink hv_update_set_log_sink(HVUpdateLogSink sink) {
    std::lock_guard<std::mutex> lock(gLock);
    std::swap(gSink, sink);
    return sink;
}
