#include "update/HVXMLParser.h"

#include <cstring>
#include <fstream>

#include "base/HVException.h"
#include "update/HVExpat.h"
#include "update/HVXMLUtils.h"

const char* const kHVXMLXMLNamespaceURI = "http://www.w3.org/XML/1998/namespace";
const char* const HVXMLParserErrorDomain = "NSXMLParserErrorDomain";

namespace {

struct NameParts {
    std::optional<std::string> prefix;
    std::string local;
};

NameParts splitName(const char* qualified) {
    const char* colon = std::strchr(qualified, ':');
    if (!colon) return {std::nullopt, qualified};
    return {std::string(qualified, size_t(colon - qualified)), std::string(colon + 1)};
}

}  // namespace

// The expat callbacks; each forwards to the parser and keeps C++ exceptions
// from unwinding through expat.
struct HVXMLParserCallbacks {
    template <class F>
    static void guard(void* user, F&& f) {
        auto* self = HVExpat::client<HVXMLParser>(user);
        if (self->pendingException_ || self->aborted_ || self->error_) return;
        try {
            f(*self);
        } catch (...) {
            self->stopWithException(std::current_exception());
        }
    }
    static void start(void* u, const XML_Char* name, const XML_Char** atts) {
        guard(u, [&](HVXMLParser& p) { p.startElement(name, atts); });
    }
    static void end(void* u, const XML_Char*) {
        guard(u, [&](HVXMLParser& p) { p.endElement(); });
    }
    static void text(void* u, const XML_Char* s, int len) {
        guard(u, [&](HVXMLParser& p) {
            if (p.inCDATA_) {
                if (p.cdataBuffer_.size() + size_t(len) > HVXMLParser::kMaximumDocumentSize)
                    return p.fail(HVXMLParserLimitExceededError, "CDATA section too large");
                p.cdataBuffer_.append(s, size_t(len));
            } else {
                p.characters(s, len);
            }
        });
    }
    static void comment(void* u, const XML_Char* s) {
        guard(u, [&](HVXMLParser& p) { p.comment(s); });
    }
    static void startCDATA(void* u) {
        guard(u, [&](HVXMLParser& p) {
            p.inCDATA_ = true;
            p.cdataBuffer_.clear();
        });
    }
    static void endCDATA(void* u) {
        guard(u, [&](HVXMLParser& p) {
            p.inCDATA_ = false;
            std::string bytes;
            bytes.swap(p.cdataBuffer_);
            p.cdata(bytes);
        });
    }
};

HVXMLParser::HVXMLParser(std::vector<uint8_t> data) : data_(std::move(data)) {}
HVXMLParser::HVXMLParser(const void* bytes, size_t length)
    : data_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length) {}
HVXMLParser::~HVXMLParser() = default;

std::unique_ptr<HVXMLParser> HVXMLParser::parserForData(std::vector<uint8_t> data) {
    return std::make_unique<HVXMLParser>(std::move(data));
}

std::unique_ptr<HVXMLParser> HVXMLParser::parserForContentsOfURL(const std::string& url) {
    std::string path;
    if (url.rfind("file://", 0) == 0) path = url.substr(7);
    else if (!url.empty() && url[0] == '/') path = url;
    else return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<uint8_t> data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        if (data.size() > kMaximumDocumentSize) return nullptr;
    }
    return parserForData(std::move(data));
}

bool HVXMLParser::parse() {
    accumulateContents_ = accumulateLiteralContents_ = false;
    accumulatedContent_.reset();
    accumulationDepth_ = 0;
    contentStack_.removeAllObjects();
    elements_.removeAllObjects();
    namespaces_.popAllScopes();
    namespaces_.setObject(kHVXMLXMLNamespaceURI, "xml");
    depth_ = 0;
    inCDATA_ = false;
    cdataBuffer_.clear();
    aborted_ = false;
    error_.reset();
    pendingException_ = nullptr;
    publicID_.clear();
    systemID_.clear();
    lastLine_ = lastColumn_ = 0;

    if (data_.size() > kMaximumDocumentSize) {
        fail(HVXMLParserLimitExceededError, "The document is too large.");
        return false;
    }
    HVExpat expat(this);
    XML_Parser p = expat.parser();
    if (!p) {
        fail(XML_ERROR_NO_MEMORY, "Out of memory");
        return false;
    }
    impl_ = &expat;
    struct Detach {  // also when a delegate throws
        HVExpat*& impl;
        ~Detach() { impl = nullptr; }
    } detach{impl_};
    XML_SetElementHandler(p, &HVXMLParserCallbacks::start, &HVXMLParserCallbacks::end);
    XML_SetCharacterDataHandler(p, &HVXMLParserCallbacks::text);
    XML_SetCommentHandler(p, &HVXMLParserCallbacks::comment);
    XML_SetCdataSectionHandler(p, &HVXMLParserCallbacks::startCDATA, &HVXMLParserCallbacks::endCDATA);

    if (delegate_) delegate_->xmlParserDidStartDocument(*this);
    bool ok = !pendingException_ && !error_ && !aborted_ && expat.parse(data_.data(), data_.size());
    lastLine_ = expat.lineNumber();
    lastColumn_ = expat.columnNumber();
    publicID_ = expat.publicID();
    systemID_ = expat.systemID();
    if (!ok && !pendingException_ && !error_ && !aborted_) {
        if (expat.refusedDocumentType()) fail(HVXMLParserDocumentTypeDeclarationError, expat.errorText());
        else if (expat.refusedEntityDeclaration()) fail(HVXMLParserEntityDeclarationError, expat.errorText());
        else fail(XML_GetErrorCode(p), expat.errorText());
    }
    impl_ = nullptr;  // fail() above still stopped the parser
    if (pendingException_) {
        std::exception_ptr e = pendingException_;
        pendingException_ = nullptr;
        std::rethrow_exception(e);
    }
    if (aborted_ && !error_) {
        error_ = HVError(HVXMLParserErrorDomain, HVXMLParserAbortedError, "Parsing was aborted.");
        return false;
    }
    if (!ok || error_) return false;
    if (delegate_) delegate_->xmlParserDidEndDocument(*this);
    return true;
}

void HVXMLParser::abortParsing() {
    aborted_ = true;
    if (impl_) impl_->stop();
}

void HVXMLParser::fail(int64_t code, const std::string& text) {
    error_ = HVError(HVXMLParserErrorDomain, code, text);
    if (impl_) impl_->stop();
    if (delegate_) delegate_->xmlParserParseErrorOccurred(*this, *error_);
}

void HVXMLParser::stopWithException(std::exception_ptr e) {
    pendingException_ = e;
    if (impl_) impl_->stop();
}

const std::string& HVXMLParser::publicID() const { return impl_ ? impl_->publicID() : publicID_; }
const std::string& HVXMLParser::systemID() const { return impl_ ? impl_->systemID() : systemID_; }

long HVXMLParser::lineNumber() const {
    return impl_ ? impl_->lineNumber() : lastLine_;
}

long HVXMLParser::columnNumber() const {
    return impl_ ? impl_->columnNumber() : lastColumn_;
}

HVXMLElementRef HVXMLParser::currentElement() const {
    const HVXMLElementRef* top = elements_.top();
    return top ? *top : nullptr;
}

std::optional<std::string> HVXMLParser::namespaceURIForPrefix(const std::string& prefix) const {
    const std::string* uri = namespaces_.objectForKey(prefix);
    if (!uri || uri->empty()) return std::nullopt;  // xmlns="" undeclares the default namespace
    return *uri;
}

void HVXMLParser::accumulateContents() {
    if (accumulateContents_ || accumulateLiteralContents_)
        throw HVException("HVXMLParserAlreadyAccumulatingContents",
                          "Already accumulating contents; can't do so twice.");
    accumulateContents_ = true;
    accumulatedContent_ = std::string();
}

void HVXMLParser::accumulateLiteralContents() {
    if (accumulateLiteralContents_)
        throw HVException("HVXMLParserAlreadyAccumulatingContents",
                          "Already accumulating contents; can't do so twice.");
    accumulateLiteralContents_ = true;
    accumulatedContent_ = std::string();
}

void HVXMLParser::startElement(const char* qualifiedName, const char** atts) {
    if (++depth_ > kMaximumDepth)
        return fail(HVXMLParserLimitExceededError, "The document is nested too deeply.");
    if (accumulateContents_) {
        ++accumulationDepth_;
        return;
    }
    namespaces_.pushScope();
    for (const char** a = atts; a && a[0]; a += 2) {
        if (std::strncmp(a[0], "xmlns:", 6) == 0) namespaces_.setObject(a[1], a[0] + 6);
        else if (std::strcmp(a[0], "xmlns") == 0) namespaces_.setObject(a[1], "");
    }
    NameParts name = splitName(qualifiedName);
    std::optional<std::string> ns = namespaceURIForPrefix(name.prefix ? *name.prefix : "");
    std::vector<HVXMLAttribute> attributes;
    for (const char** a = atts; a && a[0]; a += 2) {
        if (std::strncmp(a[0], "xmlns:", 6) == 0 || std::strcmp(a[0], "xmlns") == 0) continue;
        NameParts an = splitName(a[0]);
        if (!an.prefix) {
            attributes.emplace_back(an.local, ns, std::nullopt, a[1]);
        } else {
            attributes.emplace_back(an.local, namespaceURIForPrefix(*an.prefix), an.prefix,
                                    HVXMLUtils::stringByReplacingStandardXMLEntities(a[1]));
        }
    }
    auto element = std::make_shared<const HVXMLElement>(name.local, ns, name.prefix, std::move(attributes),
                                                        currentElement());
    elements_.push(element);
    if (accumulateLiteralContents_) {
        ++accumulationDepth_;
        contentStack_.push(std::move(*accumulatedContent_));
        accumulatedContent_ = std::string();
    } else if (delegate_) {
        delegate_->xmlParserDidStartElement(*this, element);
    }
}

void HVXMLParser::endElement() {
    if (depth_ > 0) --depth_;
    if (accumulateContents_ && accumulationDepth_ > 0) {
        --accumulationDepth_;
        return;
    }
    HVXMLElementRef element = currentElement();
    if (!element) return;
    if ((accumulateContents_ || accumulateLiteralContents_) && accumulationDepth_ == 0) {
        std::string contents = accumulatedContent_ ? std::move(*accumulatedContent_) : std::string();
        accumulateContents_ = accumulateLiteralContents_ = false;
        accumulatedContent_.reset();
        if (delegate_) {
            if (delegate_->respondsToDidEndElementContents())
                delegate_->xmlParserDidEndElementContents(*this, element, contents);
            else
                delegate_->xmlParserDidEndElement(*this, element);
        }
        elements_.pop();
        namespaces_.popScope();
        return;
    }
    if (accumulateLiteralContents_) {
        std::string nested = std::move(*accumulatedContent_);
        --accumulationDepth_;
        std::optional<std::string> outer = contentStack_.pop();
        std::string text = outer ? std::move(*outer) : std::string();
        std::string qname = element->qualifiedName();
        std::string startTag = "<" + qname;
        for (const auto& a : element->attributes())
            startTag.append(" ").append(a.qualifiedName()).append("=\"")
                .append(HVXMLUtils::stringByEscapingEntitiesForXML(a.value())).append("\"");
        if (nested.empty()) {
            text.append(startTag).append(" />");
        } else if (text.size() >= nested.size()) {
            text.append(startTag).append(">").append(nested).append("</").append(qname).append(">");
        } else {
            // Grow the larger string in place, so deep nesting does not copy the content at every level.
            nested.insert(0, text.append(startTag).append(">"));
            nested.append("</").append(qname).append(">");
            text = std::move(nested);
        }
        accumulatedContent_ = std::move(text);
        elements_.pop();
        namespaces_.popScope();
        checkContentSize();
        return;
    }
    if (delegate_) delegate_->xmlParserDidEndElement(*this, element);
    elements_.pop();
    namespaces_.popScope();
}

void HVXMLParser::checkContentSize() {
    if (accumulatedContent_ && accumulatedContent_->size() > kMaximumContentSize)
        fail(HVXMLParserLimitExceededError, "The collected content is too large.");
}

void HVXMLParser::characters(const char* s, int length) {
    if (accumulateContents_) {
        accumulatedContent_->append(s, size_t(length));
        checkContentSize();
    } else if (accumulateLiteralContents_) {
        accumulatedContent_->append(HVXMLUtils::stringByEscapingEntitiesForXML(std::string_view(s, size_t(length))));
        checkContentSize();
    } else if (delegate_) {
        delegate_->xmlParserFoundCharacters(*this, std::string(s, size_t(length)));
    }
}

void HVXMLParser::comment(const char* s) {
    if (accumulateContents_) *accumulatedContent_ += " ";
    else if (accumulateLiteralContents_) accumulatedContent_->append("<!--").append(HVXMLUtils::stringByEscapingEntitiesForXML(s)).append("-->");
    else if (delegate_) delegate_->xmlParserFoundComment(*this, s);
    checkContentSize();
}

void HVXMLParser::cdata(const std::string& bytes) {
    if (accumulateContents_) *accumulatedContent_ += bytes;
    else if (accumulateLiteralContents_) accumulatedContent_->append("<![CDATA[").append(bytes).append("]]>");
    else if (delegate_) delegate_->xmlParserFoundCDATA(*this, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    checkContentSize();
}
