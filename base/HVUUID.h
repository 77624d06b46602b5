// A 16-byte identifier with its big-endian (text) and mixed-endian (GUID
// partition table) forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class HVUUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    // All zero bytes.
    HVUUID() = default;
    explicit HVUUID(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier; empty when the system's random
    // source fails.
    static std::optional<HVUUID> uuid();
    // 16 bytes in standard (text) order.
    static HVUUID fromBytes(const uint8_t* bytes);
    // 16 bytes in mixed-endian order, as GUID partition tables store them.
    static HVUUID fromLittleEndianBytes(const uint8_t* bytes);
    // The first 16 bytes of the data; empty when it is shorter.
    static std::optional<HVUUID> fromData(const void* data, size_t length);
    // "00000000-0000-0000-0000-000000000000" form, either case, white space
    // around it allowed; empty when the text is not one.
    static std::optional<HVUUID> fromString(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    // Writes the mixed-endian form into a 16-byte buffer.
    void copyLittleEndianBytes(uint8_t* out) const;

    uint32_t hash() const;
    bool operator==(const HVUUID& o) const { return bytes_ == o.bytes_; }
    bool operator<(const HVUUID& o) const { return bytes_ < o.bytes_; }
    // Upper-case text form.
    std::string description() const;

private:
    Bytes bytes_{};
};

template <>
struct std::hash<HVUUID> {
    size_t operator()(const HVUUID& u) const noexcept { return u.hash(); }
};
