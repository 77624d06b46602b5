// Reads RSS 0.9x/2.0 (with or without a namespace) and RSS 1.0 feeds: each
// item with a qualifying enclosure for this application is a candidate.
#pragma once

#include "update/HVUpdateScanner.h"

class HVUpdateRSSScanner : public HVUpdateScanner {
public:
    using HVUpdateScanner::HVUpdateScanner;
    static std::unique_ptr<HVUpdateRSSScanner> scannerForData(std::vector<uint8_t> data) {
        return std::make_unique<HVUpdateRSSScanner>(std::move(data));
    }

    void xmlParserDidStartElement(HVXMLParser& parser, const HVXMLElementRef& element) override;

protected:
    void endElement(HVXMLParser& parser, const HVXMLElementRef& element, const std::string* contents) override;
};
