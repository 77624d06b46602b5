// Diagnostic lines of the GUID map reader and writer. They go to standard
// error unless a handler is installed (tests capture them).
#pragma once

#include <functional>
#include <string>

using GPTLogHandler = std::function<void(const std::string& line)>;

void gpt_log(const std::string& line);
// Installs a handler and answers the previous one (empty for standard error).
GPTLogHandler gpt_set_log_handler(GPTLogHandler handler);
