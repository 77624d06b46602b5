// Cuts a byte stream into lines of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HVLineBuffer {
public:
    enum class Status {
        Line,                // a line was answered
        NoLineYet,           // no newline has arrived since the last line
        InvalidLineDropped,  // a complete line was not valid UTF-8 and is gone
    };

    void appendData(const std::vector<uint8_t>& data) { appendBytes(data.data(), data.size()); }
    void appendBytes(const void* bytes, size_t length);

    // The next complete line without its newline (a carriage return before it
    // stays), removed from the buffer; none when no newline has arrived yet,
    // or when the line is not valid UTF-8 (it is removed all the same).
    std::optional<std::string> nextLine();
    // The same, telling the two kinds of none apart; `line` is set only for Line.
    Status readLine(std::string& line);

    // Bytes held that no answered or dropped line has taken yet.
    size_t pendingLength() const { return buffer_.size() - start_; }

private:
    // Bytes before start_ are taken; they are dropped in one piece once they
    // make up half the buffer, so every byte is copied a bounded number of times.
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t ndx_ = 0;  // where the search for the next newline resumes
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool hv_is_valid_utf8(const uint8_t* bytes, size_t length);
