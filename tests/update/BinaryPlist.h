// Writes binary property lists object by object, for fixtures whose shape
// (depth, shared references, cycles) no property-list writer would produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update_test {

class BinaryPlistWriter {
public:
    // Object references take `refSize` bytes, offsets 4.
    explicit BinaryPlistWriter(unsigned refSize = 4) : refSize_(refSize) {}

    uint64_t addTrue() { return add({0x09}); }
    uint64_t addString(const std::string& ascii) {
        std::vector<uint8_t> o;
        marker(o, 0x5, ascii.size());
        o.insert(o.end(), ascii.begin(), ascii.end());
        return add(o);
    }
    uint64_t addUTF16(const std::u16string& text) {
        std::vector<uint8_t> o;
        marker(o, 0x6, text.size());
        for (char16_t c : text) be(o, c, 2);
        return add(o);
    }
    uint64_t addInteger(uint8_t value) { return add({0x10, value}); }
    // Objects may refer to objects added later; the numbers are the caller's.
    uint64_t addArray(const std::vector<uint64_t>& refs) {
        std::vector<uint8_t> o;
        marker(o, 0xA, refs.size());
        for (uint64_t r : refs) ref(o, r);
        return add(o);
    }
    uint64_t addDict(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
        std::vector<uint8_t> o;
        marker(o, 0xD, entries.size());
        for (const auto& e : entries) ref(o, e.first);
        for (const auto& e : entries) ref(o, e.second);
        return add(o);
    }
    // The number the next added object gets.
    uint64_t next() const { return offsets_.size(); }

    std::vector<uint8_t> finish(uint64_t top) const {
        std::vector<uint8_t> out(body_);
        uint64_t table = out.size();
        for (uint64_t off : offsets_) be(out, off, 4);
        out.insert(out.end(), 6, 0);
        out.push_back(4);
        out.push_back(uint8_t(refSize_));
        be(out, offsets_.size(), 8);
        be(out, top, 8);
        be(out, table, 8);
        return out;
    }

private:
    static void be(std::vector<uint8_t>& o, uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) o.push_back(uint8_t(v >> (8 * i)));
    }
    static void marker(std::vector<uint8_t>& o, uint8_t type, size_t count) {
        if (count < 15) {
            o.push_back(uint8_t(type << 4 | count));
        } else {
            o.push_back(uint8_t(type << 4 | 0xF));
            o.push_back(0x12);  // a 4-byte integer holds the count
            be(o, count, 4);
        }
    }
    void ref(std::vector<uint8_t>& o, uint64_t r) const { be(o, r, refSize_); }
    uint64_t add(const std::vector<uint8_t>& o) {
        offsets_.push_back(body_.size());
        body_.insert(body_.end(), o.begin(), o.end());
        return offsets_.size() - 1;
    }

    unsigned refSize_;
    std::vector<uint8_t> body_{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets_;
};

}  // namespace update_test
