// One expat parser set up the way every XML reader of ours needs it:
// - no namespace processing (the readers resolve prefixes themselves);
// - a document type of the document's own (an internal subset) refused as
//   soon as it opens, so no entity or attribute default is ever declared,
//   no document expands beyond its own size and parsing takes time and
//   memory in proportion to the input; a document type that only names an
//   external or public one is read, and the external one never loaded;
// - external entities never loaded;
// - windows-1252 and ISO-8859-15 read besides expat's own encodings.
//
// The parser's user data is this object; a reader's callbacks reach their
// own state through HVExpat::client<T>(userData).
#pragma once

#include <expat.h>

#include <cstddef>
#include <string>

class HVExpat {
public:
    explicit HVExpat(void* client);
    ~HVExpat();
    HVExpat(const HVExpat&) = delete;
    HVExpat& operator=(const HVExpat&) = delete;

    // Null when expat could not allocate a parser.
    XML_Parser parser() const { return parser_; }

    template <class T>
    static T* client(void* userData) {
        return static_cast<T*>(static_cast<HVExpat*>(userData)->client_);
    }
    static HVExpat* of(void* userData) { return static_cast<HVExpat*>(userData); }

    // Parses the whole document in one call; false after an error or a stop.
    bool parse(const void* bytes, size_t length);
    // Stops the parse from inside a callback.
    void stop();

    // True when the parse was stopped because the document carries a
    // document type of its own, or declares an entity.
    bool refusedDocumentType() const { return refusedDocumentType_; }
    bool refusedEntityDeclaration() const { return refusedEntity_; }
    // The document type's public and system identifiers, "" when absent.
    const std::string& publicID() const { return publicID_; }
    const std::string& systemID() const { return systemID_; }
    // Why the last parse failed, with its line and column.
    std::string errorText() const;
    long lineNumber() const;
    long columnNumber() const;

private:
    static void entityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*);
    static void documentType(void* user, const XML_Char*, const XML_Char* systemID, const XML_Char* publicID,
                             int hasInternalSubset);

    XML_Parser parser_ = nullptr;
    void* client_ = nullptr;
    bool refusedEntity_ = false;
    bool refusedDocumentType_ = false;
    std::string publicID_, systemID_;
};
