// What the RSS and Atom feed scanners share: one record per item or entry,
// the test for a qualifying enclosure, and the choice of the newest entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "base/Value.h"
#include "update/HVVersion.h"
#include "update/HVXMLParser.h"

// One RSS item or Atom entry. `enclosure` is the chosen enclosure element
// (Atom: the "link"); `url` its address (RSS "url", Atom "href").
struct HVUpdateScannerRecord {
    std::optional<std::string> title, description, summary, content;
    std::optional<ValueDate> date, updated, published;
    HVXMLElementRef enclosure;
    std::optional<HVVersion> version;
    std::string versionText;  // the enclosure's "version" as the feed wrote it
    std::optional<std::string> url;
    std::optional<std::string> critical;
    // The enclosure's own-namespace "signature" (else "signature2")
    // attribute, decoded; none when it carried neither attribute.
    std::optional<ValueData> signature;
};

class HVUpdateScanner : public HVXMLParserDelegate {
public:
    explicit HVUpdateScanner(std::vector<uint8_t> data) : data_(std::move(data)) {}

    void setIgnoresPreReleaseSoftware(bool ignores) { ignoresPreRelease_ = ignores; }
    bool ignoresPreReleaseSoftware() const { return ignoresPreRelease_; }

    // Parses the whole document; false when the parser reported an error.
    bool scanForUpdatesForBundleWithIdentifier(const std::string& bundleIdentifier);
    const std::optional<HVUpdateScannerRecord>& mostRecentUpdate() const { return result_; }
    const std::optional<HVError>& scanError() const { return error_; }

    bool respondsToDidEndElementContents() const override { return true; }
    void xmlParserDidEndElement(HVXMLParser& p, const HVXMLElementRef& e) override { endElement(p, e, nullptr); }
    void xmlParserDidEndElementContents(HVXMLParser& p, const HVXMLElementRef& e, const std::string& c) override {
        endElement(p, e, &c);
    }
    void xmlParserParseErrorOccurred(HVXMLParser&, const HVError& error) override;

protected:
    virtual void reset() {}
    virtual void endElement(HVXMLParser& parser, const HVXMLElementRef& element, const std::string* contents) = 0;

    // True when the element names this application in the own namespace
    // ("bundle"), a version that parses ("version"), and its address
    // attribute `urlAttribute` (in the element's namespace) makes a URL.
    bool qualifiesAsEnclosure(const HVXMLElement& element, const std::string& urlAttribute) const;
    // Fills the record's version, url, critical and signature from its enclosure, then
    // takes it as the result when it is newer than the result so far.
    void finishRecord(HVUpdateScannerRecord record, const std::string& urlAttribute);

    std::string bundleIdentifier_;
    std::optional<HVUpdateScannerRecord> current_;

private:
    std::vector<uint8_t> data_;
    bool ignoresPreRelease_ = false;
    std::optional<HVUpdateScannerRecord> result_;
    std::optional<HVError> error_;
};

// True when the text is an absolute https URL the updater may fetch:
// "https://" (scheme in any case), a host name, IPv4 or bracketed IPv6
// address with an optional port and no user information, then printable
// ASCII without blanks or the characters URLs never hold, "%" only before two
// hexadecimal digits. Other schemes ("http:", "file:", scripts) and
// relative references are refused.
bool hv_is_https_url(const std::string& text);
// A date from RFC 822 or ISO 8601 text; none when it reads as no date.
std::optional<ValueDate> hv_date_from_natural_language(const std::string& text);
