/*
 * Converts text to and from its XML-escaped form, working on bytes held as UTF-8. Escaping is a
 * single pass with five fixed substitutions. Unescaping copies the text between references, then
 * resolves each one either as a number, whose character is encoded as UTF-8, or through a
 * dictionary of names. The functions keep no state between calls apart from a constant table of
 * standard names.
 */
#include "update/HVXMLUtils.h"

#include <cstdint>

#include "update/HVUpdateLog.h"

// The replacement comes before the length is chosen, so an invalid code point takes the three-byte
// branch and gives EF BF BD. U+20AC likewise gives E2 82 AC.
void hv_append_utf8(std::string& out, uint32_t cp) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Each input byte is looked at once, so the ampersands added here are not escaped again, but text
// already escaped is: "&lt;" becomes "&amp;lt;". Bytes of multi-byte characters match no case and
// pass unchanged.
std::string HVXMLUtils::stringByEscapingEntitiesForXML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The code of a numeric reference ("#65", "#x41"), kept to 16 bits; false
// when the name is not one.
bool numericReference(std::string_view name, uint32_t& code) {
    if (name.size() < 2 || name[0] != '#') return false;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Without this, "#x" would count as a reference with code 0.
    if (digits.empty()) return false;
    uint32_t v = 0;
    for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return false;
        // Masking at every digit keeps the sum from overflowing however long the number is;
        // "#65601" leaves 65, an "A".
        v = (v * (hex ? 16 : 10) + d) & 0xFFFF;
    }
    code = v;
    return true;
}

}  // namespace

std::string HVXMLUtils::stringByReplacingXMLEntitiesFromDictionary(
    std::string_view text, const std::map<std::string, std::string>& entities) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        size_t semi = text.find(';', amp + 1);
        if (semi == std::string_view::npos) {  // a lone "&" is dropped
            i = amp + 1;
            continue;
        }
        std::string name(text.substr(amp + 1, semi - amp - 1));
        uint32_t code = 0;
        if (!name.empty() && name[0] == '#') {
            if (numericReference(name, code)) {
                hv_append_utf8(out, code);
            } else {
                HVUpdateLog("Unknown or malformed entity \"&" + name + "\";");
                out += "&" + name + ";";
            }
        } else if (auto it = entities.find(name); it != entities.end()) {
            out += it->second;
        } else {
            HVUpdateLog("Unknown or malformed entity \"&" + name + "\";");
            out += "&" + name + ";";
        }
        // Going on after the semicolon means replaced text is not scanned again: "&amp;lt;" gives
        // "&lt;", not "<".
        i = semi + 1;
    }
    return out;
}

std::string HVXMLUtils::stringByReplacingStandardXMLEntities(std::string_view text) {
    static const std::map<std::string, std::string> standard = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
    return stringByReplacingXMLEntitiesFromDictionary(text, standard);
}
