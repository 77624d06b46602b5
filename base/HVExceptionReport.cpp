/*
 * Turns a caught exception into plain strings and addresses, renders these as a log entry, a text
 * report or an HTML page, and mails a finished text. fromException fills in name, reason and
 * recorded frames; symbolize is a separate later step, and the renderers cope with missing
 * symbols. The text and HTML reports share section order, date format and frame numbering.
 */
#include "base/HVExceptionReport.h"

#include <cstdio>
#include <cxxabi.h>
#include <typeinfo>

#include "base/HVException.h"
#include "base/HVReportFolder.h"
#include "base/HVSymbolizer.h"
#include "base/HVThrowRecorder.h"

namespace {

// Right-aligns the index in the given width: frame 7 with width 2 gives " 7: ", which lines up
// with "10: ".
std::string frameNumber(size_t i, unsigned width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*zu: ", int(width), i);
    return buf;
}

// The format must take exactly one unsigned long, because the address is cast to that type.
std::string addressText(uintptr_t address, const char* format) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned long>(address));
    return buf;
}

std::string userInfoDescription(const std::vector<std::pair<std::string, std::string>>& userInfo) {
    if (userInfo.empty()) return "(null)";
    std::string s = "{\n";
    for (const auto& [key, value] : userInfo) s += "    " + key + " = " + value + ";\n";
    return s + "}";
}

}  // namespace

std::string HVProductInfo::line() const { return name + " " + shortVersion + " (" + version + ")"; }

// Rethrows the exception to learn its type, and takes the name and reason from whichever handler
// matches. An object that is no std::exception has only a type name, so its reason stays empty.
HVExceptionInfo HVExceptionInfo::fromException(const std::exception_ptr& exception) {
    HVExceptionInfo info;
    // Rethrowing a null exception_ptr is undefined, so this case must leave first.
    if (!exception) {
        info.name = "unknown";
        return info;
    }
    try {
        std::rethrow_exception(exception);
    } catch (const HVException& e) {
        // This handler has to precede the std::exception one, which would also match and give the
        // C++ type instead of the exception's own name.
        info.name = e.name();
        info.reason = e.reason();
    } catch (const std::exception& e) {
        info.name = hv_demangle(typeid(e).name());
        info.reason = e.what();
    } catch (...) {
        // The current type can be asked for only while the exception is being handled, so this
        // belongs inside the catch block.
        const std::type_info* type = abi::__cxa_current_exception_type();
        info.name = type ? hv_demangle(type->name()) : "unknown";
    }
    if (auto record = HVThrowRecorder::recordFor(exception)) {
        info.backtrace = std::move(record->frames);
        // A separate flag keeps a record with no frames distinct from having no record.
        info.backtraceRecorded = true;
    }
    return info;
}

// Call this after the backtrace is filled in; a later change to the frames leaves the symbols
// stale.
void HVExceptionInfo::symbolize() { symbols = hv_symbols_for_addresses(backtrace); }

std::string HVExceptionInfo::description() const {
    std::string s = "<HVException name: \"" + name + "\"\n             reason: " + reason +
                    "\n             userInfo: " + userInfoDescription(userInfo) + "\n             backtrace (" +
                    HVExceptionReport::architecture() + "):\n";
    for (size_t i = 0; i < backtrace.size(); i++) {
        char head[64];
        std::snprintf(head, sizeof head, "      %9zu: 0x%016lx ", i, static_cast<unsigned long>(backtrace[i]));
        s += head;
        // The symbol list is empty before symbolize and may be shorter than the backtrace, so the
        // index is checked.
        s += i < symbols.size() ? symbols[i] : std::string("(null)");
        s += ",\n";
    }
    if (!backtraceRecorded) s += "      no backtrace recorded\n";
    return s + "                 end>";
}

namespace HVExceptionReport {

const char* architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

unsigned frameNumberWidth(size_t frames) {
    unsigned digits = 1;
    // Counts the digits of the highest index, not of the frame count: 10 frames end at 9 and need
    // 1 digit, 11 end at 10 and need 2. Zero frames are treated as index 0, which avoids wrapping
    // below zero.
    for (size_t last = frames > 1 ? frames - 1 : 0; last >= 10 && digits < 9; last /= 10) digits++;
    return digits;
}

std::string dateText(time_t when) {
    tm t{};
    localtime_r(&when, &t);
    char buf[64];
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &t) == 0) return {};
    return buf;
}

std::string text(const HVProductInfo& product, const HVExceptionInfo& info, time_t when) {
    std::string s;
    s += "Product\n" + product.line() + "\n\n";
    s += "Date/Time\n" + dateText(when) + "\n\n";
    s += "Exception Name\n" + info.name + "\n\n";
    s += "Description\n" + info.reason + "\n\n";
    if (!info.userInfo.empty()) {
        s += "User Information\n";
        for (const auto& [key, value] : info.userInfo) s += key + "\t" + value + "\n";
        s += "\n";
    }
    s += std::string("Backtrace (") + architecture() + ")\n";
    // One width computed for the whole list keeps the address column straight.
    const unsigned width = frameNumberWidth(info.backtrace.size());
    for (size_t i = 0; i < info.backtrace.size(); i++) {
        s += frameNumber(i, width) + addressText(info.backtrace[i], "0x%016lx ");
        if (i < info.symbols.size()) s += info.symbols[i];
        s += "\n";
    }
    if (!info.backtraceRecorded) s += "no backtrace recorded\n";
    return s;
}

std::string html(const HVProductInfo& product, const HVExceptionInfo& info, time_t when) {
    // Headings bold, body in the proportional font; keys, values and
    // addresses fixed-pitch, keys in dark grey.
    static const char* kFixed = "<span style=\"font-family:monospace\">";
    static const char* kKey = "<span style=\"font-family:monospace; color:#555555\">";
    // Only the value passes through hv_html_lines; the heading goes in as it stands and must
    // already be valid HTML.
    auto section = [](const char* heading, const std::string& value) {
        return std::string("<p><b>") + heading + "</b><br>\n" + hv_html_lines(value) + "</p>\n";
    };
    std::string s =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Unhandled exception report</title>\n"
        "</head>\n<body>\n";
    s += section("Product", product.line());
    s += section("Date/Time", dateText(when));
    s += section("Exception Name", info.name);
    s += section("Description", info.reason);
    if (!info.userInfo.empty()) {
        // The pre element preserves the tabs and newlines that separate keys, values and rows.
        s += "<p><b>User Information</b></p>\n<pre>";
        for (const auto& [key, value] : info.userInfo)
            s += kKey + hv_html_escape(key) + "</span>\t" + kFixed + hv_html_escape(value) + "</span>\n";
        s += "</pre>\n";
    }
    s += std::string("<p><b>Backtrace (") + architecture() + ")</b></p>\n<pre>";
    const unsigned width = frameNumberWidth(info.backtrace.size());
    for (size_t i = 0; i < info.backtrace.size(); i++) {
        s += kKey + frameNumber(i, width) + "</span>" + addressText(info.backtrace[i], "0x%016lx ");
        if (i < info.symbols.size())
            s += "<span style=\"font-family:sans-serif\">" + hv_html_escape(info.symbols[i]) + "</span>";
        s += "\n";
    }
    if (!info.backtraceRecorded) s += "no backtrace recorded\n";
    s += "</pre>\n</body>\n</html>\n";
    return s;
}

}  // namespace HVExceptionReport

namespace HVExceptionReport {

HVMailHeaders mailHeaders(const HVProductInfo& product, const std::string& recipient) {
    return {{"To", recipient},
            {"Subject", "Exception Report : " + product.name + " : " + product.shortVersion + " (" + product.version + ")"}};
}

bool send(HVMailClient* client, const std::string& text, const HVMailHeaders& headers) {
    if (!client) return false;
    const HVMailMessage message{text, {}};
    // Clients without attachment support skip constructMessage and go straight to delivery.
    if (client->supportsFeature(HVMailClient::kFeatureAttachments) && !client->constructMessage(message, headers))
        return false;
    return client->deliverMessage(message, headers);
}

}  // namespace HVExceptionReport
