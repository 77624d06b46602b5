// One expat parser set up the way every XML reader of ours needs it:
// - no namespace processing (the readers resolve prefixes themselves);
// - entity declarations refused, so no document expands beyond its own size
//   and parsing takes time and memory in proportion to the input;
// - external entities and external DTDs never loaded;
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

    // True when the parse was stopped because the document declares an entity.
    bool refusedEntityDeclaration() const { return refusedEntity_; }
    // Why the last parse failed, with its line and column.
    std::string errorText() const;
    long lineNumber() const;
    long columnNumber() const;

private:
    static void entityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*);

    XML_Parser parser_ = nullptr;
    void* client_ = nullptr;
    bool refusedEntity_ = false;
};
