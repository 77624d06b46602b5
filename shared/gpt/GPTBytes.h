// Little-endian field access and checked arithmetic for the GUID table
// structures, which are read from outside and never trusted.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace gpt {

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// a x b, or nothing when the product does not fit 64 bits.
inline std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<uint64_t> add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// A GUID in the byte order a table stores (first three groups little-endian).
using guid_bytes = std::array<uint8_t, 16>;

inline bool is_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Text form "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" of a stored GUID.
std::string guid_to_string(const guid_bytes& stored);
// Parses the text form (case-insensitive, surrounding blanks allowed) into
// the stored byte order; nothing for malformed text.
std::optional<guid_bytes> guid_from_string(const std::string& text);
// A new random GUID (version 4), in stored order.
guid_bytes guid_random();

// CRC-32 of the table structures (zlib's crc32 started from crc32(0, NULL, 0)).
uint32_t crc32_of(const uint8_t* data, size_t len);

}  // namespace gpt
