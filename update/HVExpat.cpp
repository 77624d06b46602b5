#include "update/HVExpat.h"

#include <strings.h>

#include <cstdint>

namespace {

// Code points of the bytes 0x80-0x9F in windows-1252; 0 marks the five
// bytes the code page leaves undefined.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// ISO-8859-15 is ISO-8859-1 but for these eight bytes.
constexpr struct {
    uint8_t byte;
    uint16_t codePoint;
} kLatin9[] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
               {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

enum class Extra { None, Windows1252, Latin9 };

Extra extraEncoding(const char* name) {
    if (!name) return Extra::None;
    for (const char* n : {"windows-1252", "cp1252"})
        if (strcasecmp(name, n) == 0) return Extra::Windows1252;
    for (const char* n : {"iso-8859-15", "iso_8859-15", "latin-9", "latin9"})
        if (strcasecmp(name, n) == 0) return Extra::Latin9;
    return Extra::None;
}

int unknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    Extra extra = extraEncoding(name);
    if (extra == Extra::None) return XML_STATUS_ERROR;
    for (int b = 0; b < 256; ++b) info->map[b] = b;
    if (extra == Extra::Windows1252) {
        for (int b = 0x80; b < 0xA0; ++b) {
            uint16_t cp = kWindows1252High[b - 0x80];
            info->map[b] = cp ? int(cp) : -1;  // an undefined byte is malformed
        }
    } else {
        for (const auto& m : kLatin9) info->map[m.byte] = m.codePoint;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

int refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

HVExpat::HVExpat(void* client) : client_(client) {
    parser_ = XML_ParserCreate(nullptr);
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetStartDoctypeDeclHandler(parser_, &HVExpat::documentType);
    XML_SetEntityDeclHandler(parser_, &HVExpat::entityDeclaration);
    XML_SetExternalEntityRefHandler(parser_, refuseExternalEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(parser_, unknownEncoding, nullptr);
}

HVExpat::~HVExpat() {
    if (parser_) XML_ParserFree(parser_);
}

void HVExpat::entityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    HVExpat* self = of(user);
    self->refusedEntity_ = true;
    self->stop();
}

void HVExpat::documentType(void* user, const XML_Char*, const XML_Char* systemID, const XML_Char* publicID,
                           int hasInternalSubset) {
    HVExpat* self = of(user);
    self->systemID_ = systemID ? systemID : "";
    self->publicID_ = publicID ? publicID : "";
    if (!hasInternalSubset) return;
    self->refusedDocumentType_ = true;
    self->stop();
}

bool HVExpat::parse(const void* bytes, size_t length) {
    if (!parser_) return false;
    refusedEntity_ = refusedDocumentType_ = false;
    publicID_.clear();
    systemID_.clear();
    if (length > size_t(INT32_MAX)) return false;
    return XML_Parse(parser_, static_cast<const char*>(bytes), int(length), 1) == XML_STATUS_OK;
}

void HVExpat::stop() {
    if (parser_) XML_StopParser(parser_, XML_FALSE);
}

long HVExpat::lineNumber() const { return parser_ ? long(XML_GetCurrentLineNumber(parser_)) : 0; }
long HVExpat::columnNumber() const { return parser_ ? long(XML_GetCurrentColumnNumber(parser_)) : 0; }

std::string HVExpat::errorText() const {
    if (!parser_) return "Out of memory";
    std::string what = refusedDocumentType_ ? std::string("a document type of the document's own is not accepted")
                       : refusedEntity_       ? std::string("entity declarations are not accepted")
                                              : std::string(XML_ErrorString(XML_GetErrorCode(parser_)));
    return what + " at line " + std::to_string(lineNumber()) + ", column " + std::to_string(columnNumber());
}
