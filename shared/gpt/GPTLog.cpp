#include "shared/gpt/GPTLog.h"

#include "shared/model/QVLog.h"
#include <mutex>

namespace {
std::mutex gLock;
GPTLogHandler gHandler;
}  // namespace

void gpt_log(const std::string& line) {
    GPTLogHandler h;
    {
        std::lock_guard<std::mutex> g(gLock);
        h = gHandler;
    }
    if (h) {
        h(line);
        return;
    }
    qv_log(line);
}

GPTLogHandler gpt_set_log_handler(GPTLogHandler handler) {
    std::lock_guard<std::mutex> g(gLock);
    GPTLogHandler old = std::move(gHandler);
    gHandler = std::move(handler);
    return old;
}
