// Escaping and unescaping of XML entities.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct HVXMLUtils {
    // Double quote, ampersand, apostrophe, less-than and greater-than become
    // their entities; all else is copied.
    static std::string stringByEscapingEntitiesForXML(std::string_view text);
    // Replaces "&name;" by the dictionary's text, "&#N;" and "&#xH;" by the
    // character (kept to 16 bits; a surrogate or zero gives U+FFFD). Unknown
    // or malformed entities are logged and kept; an "&" without a ";" after
    // it is dropped.
    static std::string stringByReplacingXMLEntitiesFromDictionary(std::string_view text,
                                                                  const std::map<std::string, std::string>& entities);
    // The same with lt, gt, amp, apos and quot.
    static std::string stringByReplacingStandardXMLEntities(std::string_view text);
};

// Appends the UTF-8 form of a code point (U+FFFD for invalid ones).
void hv_append_utf8(std::string& out, uint32_t codePoint);
