#include "shared/gpt/GPTEntryArray.h"

#include <cstring>

#include "base/HVException.h"

GPTEntryArray::GPTEntryArray(uint32_t n, uint32_t size)
    : bytes_(size_t(n) * size, 0), numEntries_(n), entrySize_(size) {
    HV_ASSERT(size >= kSlotLayoutSize);
}

GPTEntryArray::GPTEntryArray(std::vector<uint8_t> bytes, uint32_t n, uint32_t size)
    : bytes_(std::move(bytes)), numEntries_(n), entrySize_(size) {
    HV_ASSERT(size >= kSlotLayoutSize && bytes_.size() == size_t(n) * size);
}

bool GPTEntryArray::isEmpty(uint32_t i) const {
    const uint8_t* s = slot(i);
    return gpt::is_zero(s, 16) && gpt::is_zero(s + kFirstOffset, entrySize_ - kFirstOffset);
}

bool GPTEntryArray::isUnused(uint32_t i) const { return gpt::is_zero(slot(i) + kTypeOffset, 16); }

void GPTEntryArray::clear(uint32_t i) {
    uint8_t* s = slot(i);
    std::memset(s, 0, 16);
    std::memset(s + kFirstOffset, 0, entrySize_ - kFirstOffset);
}

void GPTEntryArray::swap(uint32_t i, uint32_t j) {
    if (i == j) return;
    std::vector<uint8_t> tmp(slot(i), slot(i) + entrySize_);
    std::memcpy(slot(i), slot(j), entrySize_);
    std::memcpy(slot(j), tmp.data(), entrySize_);
}

std::array<uint8_t, 8> GPTEntryArray::attributes(uint32_t i) const {
    std::array<uint8_t, 8> a;
    std::memcpy(a.data(), slot(i) + kAttrOffset, 8);
    return a;
}

void GPTEntryArray::setAttributes(uint32_t i, const std::array<uint8_t, 8>& a) {
    std::memcpy(slot(i) + kAttrOffset, a.data(), 8);
}

std::string GPTEntryArray::name(uint32_t i) const {
    const uint8_t* p = slot(i) + kNameOffset;
    size_t n = 0;
    while (n < kNameUnits && gpt::get16(p + 2 * n) != 0) n++;
    return gpt_utf16le_to_utf8(p, n);
}

void GPTEntryArray::setName(uint32_t i, const std::string& utf8) {
    uint8_t* p = slot(i) + kNameOffset;
    std::memset(p, 0, 2 * kNameUnits);
    std::vector<uint16_t> u = gpt_utf8_to_utf16(utf8);
    size_t n = u.size() < kNameUnits ? u.size() : kNameUnits;
    if (n == kNameUnits && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] < 0xDC00) n--;
    for (size_t k = 0; k < n; k++) gpt::put16(p + 2 * k, u[k]);
}

void GPTEntryArray::fillMissingUniqueGUIDs() {
    for (uint32_t i = 0; i < numEntries_; i++)
        if (gpt::is_zero(slot(i) + kUniqueOffset, 16)) setUniqueGUID(i, gpt::guid_random());
}

gpt::guid_bytes GPTEntryArray::guidAt(uint32_t i, uint32_t off) const {
    gpt::guid_bytes g;
    std::memcpy(g.data(), slot(i) + off, 16);
    return g;
}

void GPTEntryArray::setGUIDAt(uint32_t i, uint32_t off, const gpt::guid_bytes& g) {
    std::memcpy(slot(i) + off, g.data(), 16);
}

namespace {
void appendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}
}  // namespace

std::string gpt_utf16le_to_utf8(const uint8_t* p, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; k++) {
        uint32_t c = gpt::get16(p + 2 * k);
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < count) {
            const uint32_t d = gpt::get16(p + 2 * (k + 1));
            if (d >= 0xDC00 && d < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                k++;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        appendUTF8(out, c);
    }
    return out;
}

std::vector<uint16_t> gpt_utf8_to_utf16(const std::string& s) {
    std::vector<uint16_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        if (ok && len > 1) {
            c &= (0x7F >> len);
            for (size_t k = 1; k < len; k++) {
                if ((p[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = c << 6 | (p[i + k] & 0x3F);
            }
            static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
        }
        if (!ok) {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(uint16_t(0xD800 + (c >> 10)));
            out.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(uint16_t(c));
        }
    }
    return out;
}
