#include "shared/gpt/GPTBytes.h"

#include <zlib.h>

#include "base/HVException.h"
#include "base/HVUUID.h"

namespace gpt {

std::string guid_to_string(const guid_bytes& g) { return HVUUID::fromLittleEndianBytes(g.data()).description(); }

std::optional<guid_bytes> guid_from_string(const std::string& text) {
    const auto u = HVUUID::fromString(text);
    if (!u) return std::nullopt;
    guid_bytes out;
    u->copyLittleEndianBytes(out.data());
    return out;
}

guid_bytes guid_random() {
    const auto u = HVUUID::uuid();
    HV_ASSERT(u.has_value());
    guid_bytes out;
    u->copyLittleEndianBytes(out.data());
    return out;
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
