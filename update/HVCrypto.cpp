// Base64 encoding and decoding.
#include "update/HVCrypto.h"

#include <array>

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

const std::array<uint8_t, 256>& decodingTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t;
        t.fill(kInvalid);
        for (uint8_t i = 0; i < 64; ++i) {
            t[static_cast<uint8_t>(kStandard[i])] = i;
            t[static_cast<uint8_t>(kURLSafe[i])] = i;
        }
        return t;
    }();
    return table;
}

}  // namespace

ValueData HVCrypto::dataWithBase64(std::string_view text) {
    const auto& table = decodingTable();
    ValueData out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int pending = 0;
    for (char ch : text) {
        uint8_t v = table[static_cast<uint8_t>(ch)];
        if (v == kInvalid) continue;
        bits = (bits << 6) | v;
        if (++pending == 4) {
            out.push_back(uint8_t(bits >> 16));
            out.push_back(uint8_t(bits >> 8));
            out.push_back(uint8_t(bits));
            bits = 0;
            pending = 0;
        }
    }
    if (pending == 3) {
        out.push_back(uint8_t(bits >> 10));
        out.push_back(uint8_t(bits >> 2));
    } else if (pending == 2) {
        out.push_back(uint8_t(bits >> 4));
    }
    return out;
}

std::string HVCrypto::encodeData(const uint8_t* bytes, size_t count, bool urlSafe, size_t width) {
    const char* alphabet = urlSafe ? kURLSafe : kStandard;
    std::string out;
    out.reserve((count + 2) / 3 * 4 + (width ? count / width : 0) + 4);
    size_t lineLength = 0;
    for (size_t i = 0; i < count; i += 3) {
        size_t n = std::min<size_t>(3, count - i);
        uint32_t bits = uint32_t(bytes[i]) << 16;
        if (n > 1) bits |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2) bits |= bytes[i + 2];
        if (lineLength + 4 > width) {
            out += '\n';
            lineLength = 0;
        }
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += n > 1 ? alphabet[(bits >> 6) & 63] : '=';
        out += n > 2 ? alphabet[bits & 63] : '=';
        lineLength += 4;
    }
    return out;
}

std::string HVCrypto::base64(const ValueData& d) { return encodeData(d.data(), d.size(), false, 72); }
std::string HVCrypto::urlSafeBase64(const ValueData& d) { return encodeData(d.data(), d.size(), true, 72); }
std::string HVCrypto::base64WithMaximumWidth(const ValueData& d, size_t w) {
    return encodeData(d.data(), d.size(), false, w);
}
std::string HVCrypto::urlSafeBase64WithMaximumWidth(const ValueData& d, size_t w) {
    return encodeData(d.data(), d.size(), true, w);
}
