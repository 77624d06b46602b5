/*
 * Converts a 16-byte identifier between text, raw bytes and the mixed-endian layout, and makes
 * random ones. Whatever the source, the bytes are kept in text order, so hashing, comparison and
 * printing need no knowledge of it. One index table serves both mixed-endian directions. Failed
 * random reads and rejected text come back as an empty optional.
 */
#include "base/HVUUID.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Mixed-endian order: the first three groups are little-endian.
constexpr int kMixedOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<HVUUID> HVUUID::uuid() {
    Bytes b;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `got` until all 16 are filled.
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    // The masks keep the remaining random bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes
    // 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return HVUUID(b);
}

HVUUID HVUUID::fromBytes(const uint8_t* bytes) {
    Bytes b;
    std::memcpy(b.data(), bytes, b.size());
    return HVUUID(b);
}

HVUUID HVUUID::fromLittleEndianBytes(const uint8_t* bytes) {
    Bytes b;
    // The table is its own inverse, so copyLittleEndianBytes can use it on the output side. Stored
    // 33 22 11 00 reads as 00 11 22 33.
    for (int i = 0; i < 16; ++i) b[i] = bytes[kMixedOrder[i]];
    return HVUUID(b);
}

std::optional<HVUUID> HVUUID::fromData(const void* data, size_t length) {
    if (!data || length < 16) return std::nullopt;
    return fromBytes(static_cast<const uint8_t*>(data));
}

std::optional<HVUUID> HVUUID::fromString(std::string_view text) {
    static constexpr std::string_view kTemplate = "00000000-0000-0000-0000-000000000000";
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    Bytes b{};
    size_t count = 0, t = 0, s = 0;
    while (s < text.size() && t < kTemplate.size()) {
        if (kTemplate[t] == '-') {
            if (text[s] != '-') return std::nullopt;
            ++s;
            ++t;
            continue;
        }
        // Digits are taken in pairs, so a lone last digit is rejected before text[s + 1] is read.
        if (s + 1 >= text.size()) return std::nullopt;
        int hi = hexDigit(text[s]), lo = hexDigit(text[s + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[count++] = static_cast<uint8_t>(hi << 4 | lo);
        s += 2;
        t += 2;
    }
    // Text that ends early leaves the loop without an error: "00000000-" gives a count of 4, empty
    // text 0.
    if (count != 16) return std::nullopt;
    return HVUUID(b);
}

void HVUUID::copyLittleEndianBytes(uint8_t* out) const {
    for (int i = 0; i < 16; ++i) out[kMixedOrder[i]] = bytes_[i];
}

uint32_t HVUUID::hash() const {
    uint32_t h = 0x8a7943fd;
    // Rotates left by 5 bits before mixing in each byte, so the order of the bytes affects the
    // result.
    for (uint8_t byte : bytes_) h = ((h << 5) | (h >> 27)) ^ byte;
    return h;
}

std::string HVUUID::description() const {
    // 32 digits, 4 hyphens and the terminating null.
    char buf[37];
    const Bytes& b = bytes_;
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}
