#include "update/HVUpdateRSSScanner.h"

#include "update/HVUpdateNamespaces.h"

namespace {
bool inRSS(const HVXMLElement& e) {
    return e.namespaceURI() && (*e.namespaceURI() == kHVRSS2NamespaceURI || *e.namespaceURI() == kHVRSS1NamespaceURI);
}
}  // namespace

void HVUpdateRSSScanner::xmlParserDidStartElement(HVXMLParser& parser, const HVXMLElementRef& element) {
    const HVXMLElement& e = *element;
    const std::string& n = e.name();
    if (n == "rss" && !e.namespaceURI()) {
        parser.setCurrentNamespaceURI(kHVRSS2NamespaceURI);
    } else if (e.namespaceURI() == kHVRSS2NamespaceURI) {
        if (n == "item") current_.emplace();
        else if (n == "description" || n == "pubDate" || n == "title") parser.accumulateContents();
    } else if (e.namespaceURI() == kHVRSS1NamespaceURI) {
        if (n == "item") current_.emplace();
        else if (n == "description" || n == "title") parser.accumulateContents();
    } else if (e.namespaceURI() == kHVDublinCoreNamespaceURI) {
        if (n == "description" || n == "date" || n == "title") parser.accumulateContents();
    }
}

void HVUpdateRSSScanner::endElement(HVXMLParser&, const HVXMLElementRef& element, const std::string* contents) {
    const HVXMLElement& e = *element;
    const std::string& n = e.name();
    bool dc = e.namespaceURI() == kHVDublinCoreNamespaceURI;
    bool own = e.namespaceURI() == kHVHalvornUpdateNamespaceURI;
    if ((n == "description" || n == "title") && (inRSS(e) || dc)) {
        if (current_ && contents) (n == "title" ? current_->title : current_->description) = *contents;
    } else if ((n == "pubDate" && e.namespaceURI() == kHVRSS2NamespaceURI) || (n == "date" && dc)) {
        if (current_ && contents)
            if (auto date = hv_date_from_natural_language(*contents)) current_->date = date;
    } else if (own && n == "link") {
        const std::string* rel = e.attributeValueForName("rel");
        if (current_ && rel && *rel == "enclosure" && qualifiesAsEnclosure(e, "href")) current_->enclosure = element;
    } else if (inRSS(e) && n == "enclosure") {
        if (current_ && qualifiesAsEnclosure(e, "url")) current_->enclosure = element;
    } else if (inRSS(e) && n == "item") {
        if (!current_) return;
        HVUpdateScannerRecord record = std::move(*current_);
        current_.reset();
        if (!record.enclosure) return;
        bool ownLink = record.enclosure->namespaceURI() == kHVHalvornUpdateNamespaceURI;
        finishRecord(std::move(record), ownLink ? "href" : "url");
    }
}
