// What an unhandled exception's report holds, and its texts: the log
// description, and the report as plain text (mail, log) and as HTML (the
// report window and the saved report).
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/HVMailClient.h"

// The application's bundle names, as the report and the bug reporter show them.
struct HVProductInfo {
    std::string name;          // CFBundleName
    std::string shortVersion;  // CFBundleShortVersionString
    std::string version;       // CFBundleVersion
    std::string executable;    // CFBundleExecutable
    // "name shortVersion (version)"
    std::string line() const;
};

struct HVExceptionInfo {
    std::string name;    // HVException's name, else the thrown object's type
    std::string reason;  // what(), or empty
    std::vector<std::pair<std::string, std::string>> userInfo;  // in this order
    std::vector<uintptr_t> backtrace;  // return addresses, innermost first
    bool backtraceRecorded = false;    // false: the throw passed no recorder
    std::vector<std::string> symbols;  // one per frame once symbolize() ran; may be shorter

    // Name, reason and the recorded back-trace of an exception.
    static HVExceptionInfo fromException(const std::exception_ptr& exception);
    void symbolize();

    // The text for the log:
    //   <HVException name: "NAME"
    //                reason: REASON
    //                userInfo: {...}
    //                backtrace (ARCH):
    //          0: 0x0000... SYMBOL,
    //                    end>
    std::string description() const;
};

namespace HVExceptionReport {

// The architecture named in the back-trace headings ("x86_64", ...).
const char* architecture();
// The width of the frame-number field for n frames: the decimal digits of
// n - 1, at least 1 and at most 9.
unsigned frameNumberWidth(size_t frames);
// "YYYY-MM-DD hh:mm:ss +hhmm" in local time.
std::string dateText(time_t when);

std::string text(const HVProductInfo& product, const HVExceptionInfo& info, time_t when);
std::string html(const HVProductInfo& product, const HVExceptionInfo& info, time_t when);

// "To" the recipient, "Subject" "Exception Report : NAME : SHORTVERSION (VERSION)".
HVMailHeaders mailHeaders(const HVProductInfo& product, const std::string& recipient);
// Hands the report's text to the client: a client that attaches files makes
// the message first (a refusal ends there), then every client delivers it.
// True when it was delivered.
bool send(HVMailClient* client, const std::string& text, const HVMailHeaders& headers);

}  // namespace HVExceptionReport
