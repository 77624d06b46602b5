// The partition model's log: one line per message to standard error (the
// system log of the application); tests install a sink to capture lines.
#pragma once

#include <functional>
#include <string>

using QVLogSink = std::function<void(const std::string& line)>;

void qv_log(const std::string& line);
// Replaces the sink; an empty function restores standard error. Answers the
// previous sink.
QVLogSink qv_set_log_sink(QVLogSink sink);
