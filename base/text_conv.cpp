#include "base/text_conv.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// One converter per encoding and thread (ICU converters are not shareable).
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& [enc, cv] : converters_)
            if (cv) ucnv_close(cv);
    }
    UConverter* get(HVTextEncoding encoding) {
        auto it = converters_.find(encoding);
        if (it != converters_.end()) return it->second;
        UConverter* cv = nullptr;
        if (const char* name = hv_text_encoding_converter(encoding)) {
            UErrorCode err = U_ZERO_ERROR;
            cv = ucnv_open(name, &err);
            if (U_FAILURE(err)) {
                cv = nullptr;
            } else {
                // Bytes that are not text make the whole conversion fail;
                // characters the encoding lacks become "?".
                ucnv_setToUCallBack(cv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
                ucnv_setFromUCallBack(cv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                                      nullptr, &err);
                ucnv_setSubstChars(cv, "?", 1, &err);
                if (U_FAILURE(err)) {
                    ucnv_close(cv);
                    cv = nullptr;
                }
            }
        }
        converters_[encoding] = cv;
        return cv;
    }

private:
    std::map<HVTextEncoding, UConverter*> converters_;
};

UConverter* converter(HVTextEncoding encoding) {
    thread_local ConverterCache cache;
    return cache.get(encoding);
}

// The UTF-8 form of code point c into b (C0 80 for 0 when modifiedNul);
// answers its length.
uint32_t encode_utf8(uint32_t c, uint8_t b[4], bool modifiedNul = true) {
    if (c == 0 && modifiedNul) {
        b[0] = 0xC0;
        b[1] = 0x80;
        return 2;
    }
    if (c < 0x80) {
        b[0] = uint8_t(c);
        return 1;
    }
    if (c < 0x800) {
        b[0] = uint8_t(0xC0 | (c >> 6));
        b[1] = uint8_t(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        b[0] = uint8_t(0xE0 | (c >> 12));
        b[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        b[2] = uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    b[0] = uint8_t(0xF0 | (c >> 18));
    b[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
    b[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    b[3] = uint8_t(0x80 | (c & 0x3F));
    return 4;
}

inline uint16_t read_unit(const uint16_t* units, uint32_t i, bool little) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(units + i);
    return little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}

inline void write_unit(uint16_t* out, uint32_t i, uint16_t v, bool little) {
    uint8_t* p = reinterpret_cast<uint8_t*>(out + i);
    if (little) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    } else {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}

constexpr uint32_t kBad = 0xFFFFFFFF;  // stands for "?"

// Decodes the next code point of UTF-16 input at *i, advancing it; kBad for
// an unpaired surrogate. A high surrogate consumes the unit after it even
// when that unit is not a low surrogate; a lone low surrogate consumes itself.
uint32_t next_utf16(const uint16_t* units, uint32_t count, uint32_t* i, bool little) {
    const uint16_t u = read_unit(units, (*i)++, little);
    if (u < 0xD800 || u > 0xDFFF) return u;
    if (u >= 0xDC00) return kBad;
    if (*i >= count) return kBad;
    const uint16_t lo = read_unit(units, (*i)++, little);
    if (lo < 0xDC00 || lo > 0xDFFF) return kBad;
    return (uint32_t(u) - 0xD800) * 0x400 + 0x10000 + (lo & 0x3FF);
}

}  // namespace

uint32_t pstring_to_utf8_enc(const uint8_t* pstring, char* out, uint32_t outSize,
                             HVTextEncoding encoding) {
    if (!pstring || !out || outSize == 0) return 0;
    UConverter* cv = converter(encoding);
    if (!cv) return 0;
    ucnv_reset(cv);
    UChar text[256 * 4];  // a byte may decode to more than one UTF-16 unit
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cv, text, int32_t(sizeof text / sizeof text[0]),
                                    reinterpret_cast<const char*>(pstring + 1), pstring[0], &err);
    if (U_FAILURE(err) || n < 0) return 0;

    uint32_t written = 0;
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(text, i, n, c);
        uint8_t b[4];
        const uint32_t len = (c >= 0xD800 && c <= 0xDFFF) ? (b[0] = '?', 1) : encode_utf8(uint32_t(c), b, false);
        if (written + len > outSize - 1) break;
        std::memcpy(out + written, b, len);
        written += len;
    }
    out[written] = 0;
    return written;
}

uint32_t pstring_to_utf8(const uint8_t* pstring, char* out, uint32_t outSize) {
    return pstring_to_utf8_enc(pstring, out, outSize, kHVTextEncodingMacRoman);
}

uint32_t utf8_to_encoding(const char* utf8, uint8_t* out, uint32_t outSize,
                          HVTextEncoding encoding) {
    if (!utf8 || !out) return 0;
    const size_t bytes = std::strlen(utf8);
    if (bytes > INT32_MAX / 2) return 0;
    std::vector<UChar> text(bytes + 1);
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(text.data(), int32_t(text.size()), &n, utf8, int32_t(bytes), &err);
    if (U_FAILURE(err)) return 0;  // not valid UTF-8
    UConverter* cv = converter(encoding);
    if (!cv) return 0;

    uint32_t written = 0;
    for (int32_t i = 0; i < n && written < outSize;) {
        const int32_t from = i;
        UChar32 c;
        U16_NEXT(text.data(), i, n, c);
        (void)c;
        char b[16];
        ucnv_reset(cv);
        err = U_ZERO_ERROR;
        int32_t len = ucnv_fromUChars(cv, b, int32_t(sizeof b), text.data() + from, i - from, &err);
        if (U_FAILURE(err) || len <= 0) {
            b[0] = '?';
            len = 1;
        }
        if (written + uint32_t(len) > outSize) break;
        std::memcpy(out + written, b, size_t(len));
        written += uint32_t(len);
    }
    return written;
}

uint32_t utf8_to_macroman(const char* utf8, uint8_t* out, uint32_t outSize) {
    return utf8_to_encoding(utf8, out, outSize, kHVTextEncodingMacRoman);
}

uint32_t utf16be_utf8_length(const uint16_t* units, uint32_t count) {
    if (!units) return 0;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count;) {
        const uint32_t c = next_utf16(units, count, &i, false);
        uint8_t b[4];
        total += c == kBad ? 1 : encode_utf8(c, b);
    }
    return total;
}

uint32_t utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t outSize,
                       int littleEndian) {
    if (!out || outSize == 0) return 0;
    const uint32_t room = outSize - 1;  // the terminator always fits
    uint32_t written = 0;
    for (uint32_t i = 0; units && i < count && written < room;) {
        const uint32_t c = next_utf16(units, count, &i, littleEndian != 0);
        uint8_t b[4];
        uint32_t len = c == kBad ? (b[0] = '?', 1) : encode_utf8(c, b);
        if (written + len > room) {
            b[0] = '?';
            len = 1;
        }
        std::memcpy(out + written, b, len);
        written += len;
    }
    out[written] = 0;
    return written;
}

uint32_t utf8_to_utf16(const uint8_t* utf8, uint32_t byteCount, uint16_t* out, uint32_t capacity,
                       int littleEndian) {
    const bool little = littleEndian != 0;
    if (!out) return 0;
    if (!utf8) {
        if (capacity != 0) write_unit(out, 0, 0, little);
        return 0;
    }
    uint32_t w = 0, i = 0;
    while (i < byteCount && utf8[i] != 0 && w < capacity) {
        const uint8_t lead = utf8[i];
        uint32_t more, value;
        if (lead < 0x80) {
            write_unit(out, w++, lead, little);
            i++;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, value = lead & 0x07;
        } else if ((lead & 0xFC) == 0xF8) {
            more = 4, value = lead & 0x03;
        } else if ((lead & 0xFE) == 0xFC) {
            more = 5, value = lead & 0x01;
        } else {  // a stray continuation byte, FE or FF
            write_unit(out, w++, '?', little);
            i++;
            continue;
        }
        if (uint64_t(i) + more >= byteCount) {  // the continuation bytes run past the count
            write_unit(out, w++, '?', little);
            break;
        }
        uint32_t k = 1;
        for (; k <= more; k++) {
            const uint8_t c = utf8[i + k];
            if ((c & 0xC0) != 0x80) break;
            value = (value << 6) | (c & 0x3F);
        }
        if (k <= more) {  // resume at the byte that is not a continuation byte
            write_unit(out, w++, '?', little);
            i += k;
            continue;
        }
        i += more + 1;
        if (value <= 0xFFFF) {
            write_unit(out, w++, uint16_t(value), little);
        } else if (value <= 0x10FFFF && capacity - w >= 2) {
            value -= 0x10000;
            write_unit(out, w++, uint16_t(0xD800 + (value >> 10)), little);
            write_unit(out, w++, uint16_t(0xDC00 + (value & 0x3FF)), little);
        } else {
            write_unit(out, w++, '?', little);
        }
    }
    if (w < capacity) write_unit(out, w, 0, little);
    return w;
}
