#include "shared/model/QVLog.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

QVLogSink& logSink() {
    static QVLogSink sink;
    return sink;
}

}  // namespace

void qv_log(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex());
    if (logSink()) {
        logSink()(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
}

QVLogSink qv_set_log_sink(QVLogSink sink) {
    std::lock_guard<std::mutex> lock(logMutex());
    QVLogSink old = std::move(logSink());
    logSink() = std::move(sink);
    return old;
}
