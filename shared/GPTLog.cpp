#include "shared/GPTLog.h"

#include <cstdio>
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
    std::string text = line;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stderr);
}

GPTLogHandler gpt_set_log_handler(GPTLogHandler handler) {
    std::lock_guard<std::mutex> g(gLock);
    GPTLogHandler old = std::move(gHandler);
    gHandler = std::move(handler);
    return old;
}
