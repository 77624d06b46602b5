#include "shared/apple/AppleMapEntry.h"

#include <algorithm>
#include <cstring>

namespace apm {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

namespace {
bool isUTF8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        size_t more;
        uint32_t cp, min;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (more >= n - i) return false;
        for (size_t k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}
}  // namespace

std::string textFromField(const uint8_t* field, size_t length) {
    size_t n = 0;
    while (n < length && field[n]) n++;
    if (isUTF8(field, n)) return std::string(reinterpret_cast<const char*>(field), n);
    std::string out;
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = field[i];
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void textToField(const std::string& text, uint8_t* field, size_t length) {
    std::memset(field, 0, length);
    size_t n = std::min(length, text.size());
    // A longer text is cut before the character the field cannot hold
    // whole, never inside it.
    if (n < text.size())
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n--;
    std::memcpy(field, text.data(), n);
}

}  // namespace apm

Partition Partition::fromBytes(const uint8_t* b) {
    using namespace apm;
    Partition e;
    e.pmSig = get16(b);
    e.pmSigPad = get16(b + 2);
    e.pmMapBlkCnt = get32(b + 4);
    e.pmPyPartStart = get32(b + 8);
    e.pmPartBlkCnt = get32(b + 12);
    std::memcpy(e.pmPartName.data(), b + 16, 32);
    std::memcpy(e.pmParType.data(), b + 48, 32);
    e.pmLgDataStart = get32(b + 80);
    e.pmDataCnt = get32(b + 84);
    e.pmPartStatus = get32(b + 88);
    e.pmLgBootStart = get32(b + 92);
    e.pmBootSize = get32(b + 96);
    e.pmBootAddr = get32(b + 100);
    e.pmBootAddr2 = get32(b + 104);
    e.pmBootEntry = get32(b + 108);
    e.pmBootEntry2 = get32(b + 112);
    e.pmBootCksum = get32(b + 116);
    std::memcpy(e.pmProcessor.data(), b + 120, 16);
    std::memcpy(e.pmPad.data(), b + 136, kPadSize);
    return e;
}

void Partition::toBytes(uint8_t* b) const {
    using namespace apm;
    put16(b, pmSig);
    put16(b + 2, pmSigPad);
    put32(b + 4, pmMapBlkCnt);
    put32(b + 8, pmPyPartStart);
    put32(b + 12, pmPartBlkCnt);
    std::memcpy(b + 16, pmPartName.data(), 32);
    std::memcpy(b + 48, pmParType.data(), 32);
    put32(b + 80, pmLgDataStart);
    put32(b + 84, pmDataCnt);
    put32(b + 88, pmPartStatus);
    put32(b + 92, pmLgBootStart);
    put32(b + 96, pmBootSize);
    put32(b + 100, pmBootAddr);
    put32(b + 104, pmBootAddr2);
    put32(b + 108, pmBootEntry);
    put32(b + 112, pmBootEntry2);
    put32(b + 116, pmBootCksum);
    std::memcpy(b + 120, pmProcessor.data(), 16);
    std::memcpy(b + 136, pmPad.data(), kPadSize);
}
