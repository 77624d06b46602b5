#include "platform/iokit/AtaIdentify.h"

#include <cctype>

std::optional<HVAtaGeometry> hv_ata_identify_geometry(const std::vector<uint16_t>& words) {
    if (words.size() < 57) return std::nullopt;
    HVAtaGeometry g;
    if (words[53] & 1) {
        g = {words[54], words[55], words[56]};
    } else {
        g = {words[1], words[3], words[6]};
    }
    return g;
}

std::optional<std::vector<uint16_t>> hv_parse_ata_identify_text(const std::string& text) {
    std::vector<uint16_t> words;
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        uint32_t v = 0;
        size_t n = 0;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            int c = static_cast<unsigned char>(text[i]);
            if (!std::isxdigit(c) || ++n > 4) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
            ++i;
        }
        if (n != 4 || words.size() >= 256) return std::nullopt;
        words.push_back(static_cast<uint16_t>(v));
    }
    if (words.size() != 256) return std::nullopt;
    return words;
}
