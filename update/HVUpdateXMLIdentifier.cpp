#include "update/HVUpdateXMLIdentifier.h"

#include <expat.h>

#include <cstring>
#include <string>

#include "update/HVScopedMap.h"
#include "update/HVUpdateNamespaces.h"
#include "update/HVXMLParser.h"

namespace {

struct Detection {
    XML_Parser parser = nullptr;
    HVScopedMap prefixes;
    int kind = HVUpdateFeedUnknown;
    bool rootSeen = false;
};

void startElement(void* user, const XML_Char* qualified, const XML_Char** atts) {
    auto* d = static_cast<Detection*>(user);
    d->prefixes.pushScope();
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
        if (std::strncmp(a[0], "xmlns:", 6) == 0) d->prefixes.setObject(a[1], a[0] + 6);
        else if (std::strncmp(a[0], "xmlns", 5) == 0) d->prefixes.setObject(a[1], "");
    }
    if (d->rootSeen) return;
    d->rootSeen = true;
    const char* colon = std::strchr(qualified, ':');
    std::string prefix = colon ? std::string(qualified, size_t(colon - qualified)) : std::string();
    std::string local = colon ? std::string(colon + 1) : std::string(qualified);
    const std::string* defaultNS = d->prefixes.objectForKey("");
    std::string rss1Stem(kHVRSS1NamespaceURI);
    rss1Stem.resize(rss1Stem.size() - std::strlen("1.0/"));  // "http://purl.org/rss/"
    const std::string* ownNS = d->prefixes.objectForKey(prefix);

    if (local == "plist") d->kind = HVUpdateFeedPropertyList;
    else if (defaultNS && defaultNS->rfind(rss1Stem, 0) == 0) d->kind = HVUpdateFeedRSS1;
    else if (local == "rss") d->kind = HVUpdateFeedRSS;
    else if (local == "feed" && ownNS && *ownNS == kHVAtomNamespaceURI) d->kind = HVUpdateFeedAtom;
    // Only the root decides: stop either way.
    XML_StopParser(d->parser, XML_FALSE);
}

void endElement(void* user, const XML_Char*) { static_cast<Detection*>(user)->prefixes.popScope(); }

int refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

HVUpdateXMLIdentifier& HVUpdateXMLIdentifier::identifier() {
    static HVUpdateXMLIdentifier shared;
    return shared;
}

int HVUpdateXMLIdentifier::kindOfData(const void* bytes, size_t length) const {
    if (length > HVXMLParser::kMaximumDocumentSize) return HVUpdateFeedUnknown;
    Detection d;
    d.parser = XML_ParserCreate(nullptr);
    if (!d.parser) return HVUpdateFeedUnknown;
    XML_SetUserData(d.parser, &d);
    XML_SetElementHandler(d.parser, startElement, endElement);
    XML_SetExternalEntityRefHandler(d.parser, refuseExternalEntity);
    XML_SetParamEntityParsing(d.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_Parse(d.parser, static_cast<const char*>(bytes), int(length), 1);
    XML_ParserFree(d.parser);
    return d.kind;
}
