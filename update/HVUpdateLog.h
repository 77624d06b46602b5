// The update framework's log: one line per message to standard error, or to
// a sink a test installs.
#pragma once

#include <functional>
#include <string>

using HVUpdateLogSink = std::function<void(const std::string& line)>;
void HVUpdateLog(const std::string& line);
// Installs a sink (an empty one restores standard error); answers the previous one.
HVUpdateLogSink hv_update_set_log_sink(HVUpdateLogSink sink);
