#include "update/HVLineBuffer.h"

#include <algorithm>

void HVLineBuffer::appendBytes(const void* bytes, size_t length) {
    if (!length) return;
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        ndx_ -= start_;
        start_ = 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), p, p + length);
}

HVLineBuffer::Status HVLineBuffer::readLine(std::string& line) {
    auto from = buffer_.begin() + std::ptrdiff_t(std::max(ndx_, start_));
    auto nl = std::find(from, buffer_.end(), uint8_t('\n'));
    if (nl == buffer_.end()) {
        ndx_ = buffer_.size();
        return Status::NoLineYet;
    }
    const uint8_t* begin = buffer_.data() + start_;
    size_t length = size_t(nl - buffer_.begin()) - start_;
    bool valid = hv_is_valid_utf8(begin, length);
    if (valid) line.assign(reinterpret_cast<const char*>(begin), length);
    start_ += length + 1;
    ndx_ = start_;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = ndx_ = 0;
    }
    return valid ? Status::Line : Status::InvalidLineDropped;
}

std::optional<std::string> HVLineBuffer::nextLine() {
    std::string line;
    if (readLine(line) != Status::Line) return std::nullopt;
    return line;
}

bool hv_is_valid_utf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}
