#include "shared/GPTBytes.h"

#include <sys/random.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/HVException.h"

namespace gpt {

namespace {
// Stored byte index for each of the 16 bytes of the text form.
constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

std::string guid_to_string(const guid_bytes& g) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
    return buf;
}

std::optional<guid_bytes> guid_from_string(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) e--;
    if (e - b != 36) return std::nullopt;
    guid_bytes out{};
    int n = 0;
    for (size_t i = b; i < e;) {
        const size_t pos = i - b;
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[i] != '-') return std::nullopt;
            i++;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        const unsigned v = std::stoul(text.substr(i, 2), nullptr, 16);
        out[kOrder[n++]] = static_cast<uint8_t>(v);
        i += 2;
    }
    return out;
}

guid_bytes guid_random() {
    guid_bytes g{};
    size_t got = 0;
    while (got < g.size()) {
        const ssize_t n = getrandom(g.data() + got, g.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        HV_ASSERT(n > 0);
        got += static_cast<size_t>(n);
    }
    // Version 4 and the RFC 4122 variant; byte 7 is the high byte of the
    // third group in stored order.
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
    return g;
}

uint32_t crc32_of(const uint8_t* data, size_t len) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (len > 0) {
        const uInt chunk = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        crc = crc32(crc, data, chunk);
        data += chunk;
        len -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace gpt
