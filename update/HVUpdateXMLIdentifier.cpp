#include "update/HVUpdateXMLIdentifier.h"

#include <cstring>
#include <string>

#include "update/HVExpat.h"
#include "update/HVScopedMap.h"
#include "update/HVUpdateNamespaces.h"
#include "update/HVXMLParser.h"

namespace {

struct Detection {
    HVExpat* expat = nullptr;
    HVScopedMap prefixes;
    int kind = HVUpdateFeedUnknown;
    bool rootSeen = false;
};

void startElement(void* user, const XML_Char* qualified, const XML_Char** atts) {
    auto* d = HVExpat::client<Detection>(user);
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
    d->expat->stop();
}

void endElement(void* user, const XML_Char*) { HVExpat::client<Detection>(user)->prefixes.popScope(); }

// The magic that begins every binary property list.
constexpr char kBinaryPlistMagic[] = "bplist00";

}  // namespace

HVUpdateXMLIdentifier& HVUpdateXMLIdentifier::identifier() {
    static HVUpdateXMLIdentifier shared;
    return shared;
}

int HVUpdateXMLIdentifier::kindOfData(const void* bytes, size_t length) const {
    if (length > HVXMLParser::kMaximumDocumentSize) return HVUpdateFeedUnknown;
    if (length >= 8 && std::memcmp(bytes, kBinaryPlistMagic, 8) == 0) return HVUpdateFeedPropertyList;
    Detection d;
    HVExpat expat(&d);
    if (!expat.parser()) return HVUpdateFeedUnknown;
    d.expat = &expat;
    XML_SetElementHandler(expat.parser(), startElement, endElement);
    expat.parse(bytes, length);
    return d.kind;
}
