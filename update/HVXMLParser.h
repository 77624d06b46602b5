// Event parser on expat that resolves namespace prefixes through nested
// scopes, reports elements as HVXMLElement objects with their parents, and
// can collect an element's whole content as plain text or literal markup.
//
// Outside input is bounded: no external entities or DTDs are loaded, no
// document may carry a document type of its own (so no entity or attribute
// default is ever declared), nothing is fetched from the network, documents
// above kMaximumDocumentSize bytes or nested deeper than kMaximumDepth
// elements, or collecting more than kMaximumContentSize bytes of content,
// are refused with an error.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "update/HVScopedMap.h"
#include "update/HVStack.h"
#include "update/HVXMLElement.h"

class HVExpat;
class HVXMLParser;
using HVXMLElementRef = std::shared_ptr<const HVXMLElement>;

// The namespace that XML Namespaces fixes for the prefix "xml".
extern const char* const kHVXMLXMLNamespaceURI;
// The error domain of parse errors; codes are expat's, or the two below.
extern const char* const HVXMLParserErrorDomain;
enum HVXMLParserErrorCode {
    HVXMLParserAbortedError = 512,      // the delegate aborted parsing
    HVXMLParserLimitExceededError = 513,  // document too large or too deeply nested
    HVXMLParserEntityDeclarationError = 514,  // the document declares an entity
    HVXMLParserDocumentTypeDeclarationError = 515  // the document carries a document type of its own
};

// Every operation is optional; the base does nothing.
class HVXMLParserDelegate {
public:
    virtual ~HVXMLParserDelegate() = default;
    virtual void xmlParserDidStartDocument(HVXMLParser&) {}
    virtual void xmlParserDidEndDocument(HVXMLParser&) {}
    virtual void xmlParserDidStartElement(HVXMLParser&, const HVXMLElementRef&) {}
    virtual void xmlParserDidEndElement(HVXMLParser&, const HVXMLElementRef&) {}
    // A delegate that answers true receives collected content here instead
    // of in xmlParserDidEndElement.
    virtual bool respondsToDidEndElementContents() const { return false; }
    virtual void xmlParserDidEndElementContents(HVXMLParser&, const HVXMLElementRef&, const std::string&) {}
    virtual void xmlParserFoundCharacters(HVXMLParser&, const std::string&) {}
    virtual void xmlParserFoundCDATA(HVXMLParser&, const std::vector<uint8_t>&) {}
    virtual void xmlParserFoundComment(HVXMLParser&, const std::string&) {}
    virtual void xmlParserFoundIgnorableWhitespace(HVXMLParser&, const std::string&) {}
    virtual void xmlParserParseErrorOccurred(HVXMLParser&, const HVError&) {}
};

class HVXMLParser {
public:
    static constexpr size_t kMaximumDocumentSize = 4u << 20;
    static constexpr size_t kMaximumDepth = 128;
    // Collected content (escaped literal markup grows beyond its source) is limited too.
    static constexpr size_t kMaximumContentSize = 8u << 20;

    explicit HVXMLParser(std::vector<uint8_t> data);
    HVXMLParser(const void* bytes, size_t length);
    ~HVXMLParser();
    HVXMLParser(const HVXMLParser&) = delete;
    HVXMLParser& operator=(const HVXMLParser&) = delete;

    static std::unique_ptr<HVXMLParser> parserForData(std::vector<uint8_t> data);
    // Only local files ("file://" URLs or absolute paths) are read; any other
    // URL, or a file above the size limit, answers nullptr.
    static std::unique_ptr<HVXMLParser> parserForContentsOfURL(const std::string& url);

    HVXMLParserDelegate* delegate() const { return delegate_; }
    void setDelegate(HVXMLParserDelegate* delegate) { delegate_ = delegate; }

    // Parses the whole document; false after an error or an abort.
    bool parse();
    void abortParsing();
    const std::optional<HVError>& parserError() const { return error_; }
    long lineNumber() const;
    long columnNumber() const;
    const std::string& publicID() const;
    const std::string& systemID() const;

    HVXMLElementRef currentElement() const;
    std::optional<std::string> currentNamespaceURI() const { return namespaceURIForPrefix(""); }
    std::optional<std::string> namespaceURIForPrefix(const std::string& prefix) const;
    void setNamespaceURI(const std::string& uri, const std::string& prefix) { namespaces_.setObject(uri, prefix); }
    void setCurrentNamespaceURI(const std::string& uri) { setNamespaceURI(uri, ""); }

    // Called by the delegate while it handles an element's start: the rest of
    // that element's content is collected and delivered when it ends. Raise
    // HVException "HVXMLParserAlreadyAccumulatingContents" when a collection
    // of the kind that forbids it already runs.
    void accumulateContents();
    void accumulateLiteralContents();
    const std::optional<std::string>& accumulatedContent() const { return accumulatedContent_; }

private:
    friend struct HVXMLParserCallbacks;

    void startElement(const char* qualifiedName, const char** attributes);
    void endElement();
    void characters(const char* text, int length);
    void comment(const char* text);
    void cdata(const std::string& bytes);
    void fail(int64_t code, const std::string& text);
    void checkContentSize();
    void stopWithException(std::exception_ptr e);

    std::vector<uint8_t> data_;
    HVExpat* impl_ = nullptr;  // the expat parser while parsing
    HVXMLParserDelegate* delegate_ = nullptr;
    bool accumulateContents_ = false;
    bool accumulateLiteralContents_ = false;
    std::optional<std::string> accumulatedContent_;
    int accumulationDepth_ = 0;
    HVStack<std::string> contentStack_;
    HVStack<HVXMLElementRef> elements_;
    HVScopedMap namespaces_;

    size_t depth_ = 0;
    bool inCDATA_ = false;
    std::string cdataBuffer_;
    bool aborted_ = false;
    std::optional<HVError> error_;
    std::exception_ptr pendingException_;
    long lastLine_ = 0, lastColumn_ = 0;
    std::string publicID_, systemID_;
};
