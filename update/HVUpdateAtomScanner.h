// Reads Atom 1.0 feeds: each entry with a qualifying enclosure link for this
// application is a candidate, with the archive signature it carries.
#pragma once

#include "update/HVUpdateScanner.h"

class HVUpdateAtomScanner : public HVUpdateScanner {
public:
    using HVUpdateScanner::HVUpdateScanner;
    static std::unique_ptr<HVUpdateAtomScanner> scannerForData(std::vector<uint8_t> data) {
        return std::make_unique<HVUpdateAtomScanner>(std::move(data));
    }

    void xmlParserDidStartElement(HVXMLParser& parser, const HVXMLElementRef& element) override;

protected:
    void reset() override { xhtml_.reset(); }
    void endElement(HVXMLParser& parser, const HVXMLElementRef& element, const std::string* contents) override;

private:
    std::optional<std::string> xhtml_;  // literal content of the last XHTML div
};
