// Cuts a byte stream into lines of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HVLineBuffer {
public:
    void appendData(const std::vector<uint8_t>& data) { appendBytes(data.data(), data.size()); }
    void appendBytes(const void* bytes, size_t length);

    // The next complete line without its newline (a carriage return before it
    // stays), removed from the buffer; none when no newline has arrived yet,
    // or when the line is not valid UTF-8 (it is removed all the same).
    std::optional<std::string> nextLine();

private:
    std::vector<uint8_t> buffer_;
    size_t ndx_ = 0;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool hv_is_valid_utf8(const uint8_t* bytes, size_t length);
