#include "update/HVUpdateScanner.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/HVException.h"
#include "update/HVCrypto.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateNamespaces.h"

bool HVUpdateScanner::scanForUpdatesForBundleWithIdentifier(const std::string& bundleIdentifier) {
    bundleIdentifier_ = bundleIdentifier;
    current_.reset();
    result_.reset();
    error_.reset();
    reset();
    HVXMLParser parser(data_);
    parser.setDelegate(this);
    bool ok = false;
    try {
        ok = parser.parse();
    } catch (const HVException& e) {  // a collection asked for twice: the document is not a feed
        xmlParserParseErrorOccurred(parser, HVError(HVXMLParserErrorDomain, HVXMLParserAbortedError, e.reason()));
    }
    current_.reset();
    if (!ok && !error_) error_ = parser.parserError();
    return ok;
}

void HVUpdateScanner::xmlParserParseErrorOccurred(HVXMLParser&, const HVError& error) {
    error_ = error;
    HVUpdateLog(error.description());
}

bool HVUpdateScanner::qualifiesAsEnclosure(const HVXMLElement& e, const std::string& urlAttribute) const {
    const std::string* bundle = e.attributeValueForName("bundle", kHVHalvornUpdateNamespaceURI);
    const std::string* version = e.attributeValueForName("version", kHVHalvornUpdateNamespaceURI);
    const std::string* url = e.attributeValueForName(urlAttribute);
    return bundle && *bundle == bundleIdentifier_ && version && HVVersion::versionFromString(*version) && url &&
           hv_is_https_url(*url);
}

void HVUpdateScanner::finishRecord(HVUpdateScannerRecord record, const std::string& urlAttribute) {
    if (!record.enclosure) return;
    const HVXMLElement& e = *record.enclosure;
    const std::string* version = e.attributeValueForName("version", kHVHalvornUpdateNamespaceURI);
    const std::string* url = e.attributeValueForName(urlAttribute);
    if (!version || !url) return;
    record.version = HVVersion::versionFromString(*version);
    if (!record.version) return;
    record.versionText = *version;
    record.url = *url;
    if (const std::string* critical = e.attributeValueForName("critical", kHVHalvornUpdateNamespaceURI))
        record.critical = *critical;
    const std::string* signature = e.attributeValueForName("signature", kHVHalvornUpdateNamespaceURI);
    if (!signature) signature = e.attributeValueForName("signature2", kHVHalvornUpdateNamespaceURI);
    if (signature) record.signature = HVCrypto::dataWithBase64(*signature);
    if (ignoresPreRelease_ && !record.version->isFinal()) return;
    if (!result_ || record.version->compare(*result_->version) > 0) result_ = std::move(record);
}

bool hv_is_https_url(const std::string& s) {
    constexpr size_t kScheme = 8;  // "https://"
    if (s.size() <= kScheme || s.size() > 8192 || strncasecmp(s.c_str(), "https://", kScheme) != 0) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) return false;
        if (c == '%' && (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(s[i + 2]))))
            return false;
    }
    size_t end = s.find_first_of("/?#", kScheme);
    std::string_view authority = std::string_view(s).substr(kScheme, end == std::string::npos ? std::string::npos
                                                                                             : end - kScheme);
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : authority.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
        if (!rest.empty() && port.empty()) return false;
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || !std::isalnum(static_cast<unsigned char>(host.front())) ||
            !std::isalnum(static_cast<unsigned char>(host.back())))
            return false;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (port.size() > 5) return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<ValueDate> hv_date_from_natural_language(const std::string& text) {
    static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S", "%d %b %Y %H:%M:%S", "%a, %d %b %Y",
                                           "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"};
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || text.size() > 256) return std::nullopt;
    const char* s = text.c_str() + start;
    for (const char* format : kFormats) {
        std::tm tm{};
        if (strptime(s, format, &tm)) {
            time_t t = timegm(&tm);
            if (t != time_t(-1)) return ValueDate::fromUnix(double(t));
        }
    }
    return std::nullopt;
}
