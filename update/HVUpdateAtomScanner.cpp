#include "update/HVUpdateAtomScanner.h"

#include "update/HVUpdateNamespaces.h"

void HVUpdateAtomScanner::xmlParserDidStartElement(HVXMLParser& parser, const HVXMLElementRef& element) {
    const HVXMLElement& e = *element;
    const std::string& n = e.name();
    if (!e.namespaceURI()) return;
    if (e.is("div", kHVXHTMLNamespaceURI)) {
        parser.accumulateLiteralContents();
    } else if (*e.namespaceURI() == kHVAtomNamespaceURI) {
        if (n == "entry") {
            current_.emplace();
        } else if (current_ && (n == "title" || n == "summary" || n == "content")) {
            const std::string* type = e.attributeValueForName("type");
            if (!type || *type == "text" || *type == "html") parser.accumulateContents();
        } else if (current_ && (n == "updated" || n == "published")) {
            parser.accumulateContents();
        }
    }
}

void HVUpdateAtomScanner::endElement(HVXMLParser&, const HVXMLElementRef& element, const std::string* contents) {
    const HVXMLElement& e = *element;
    const std::string& n = e.name();
    if (e.is("div", kHVXHTMLNamespaceURI)) {
        if (contents) xhtml_ = *contents;
        return;
    }
    bool own = e.namespaceURI() == kHVHalvornUpdateNamespaceURI;
    bool atom = e.namespaceURI() == kHVAtomNamespaceURI;
    if (n == "link" && (own || (atom && current_))) {
        const std::string* rel = e.attributeValueForName("rel");
        if (current_ && rel && *rel == "enclosure" && qualifiesAsEnclosure(e, "href")) current_->enclosure = element;
        return;
    }
    if (!atom || !current_) return;
    if (n == "title" || n == "content" || n == "summary") {
        std::optional<std::string> text;
        if (xhtml_) {
            text = std::move(xhtml_);
            xhtml_.reset();
        } else if (contents) {
            text = *contents;
        }
        if (text) (n == "title" ? current_->title : n == "content" ? current_->content : current_->summary) = *text;
    } else if (n == "updated" || n == "published") {
        if (contents)
            if (auto date = hv_date_from_natural_language(*contents))
                (n == "updated" ? current_->updated : current_->published) = date;
    } else if (n == "entry") {
        HVUpdateScannerRecord record = std::move(*current_);
        current_.reset();
        if (!record.enclosure) return;
        finishRecord(std::move(record), "href");
    }
}
