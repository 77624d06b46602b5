// A small JSON writer with stable output: keys in the order written, two
// blanks of indentation, strings escaped per RFC 8259.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JSONWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Names the next value inside an object.
    void key(const std::string& k);
    void value(const std::string& s);
    void value(const char* s) { value(std::string(s)); }
    void value(uint64_t v);
    void value(int64_t v);
    void value(int v) { value(int64_t(v)); }
    void value(uint32_t v) { value(uint64_t(v)); }
    void value(bool b);
    void null();

    // Shorthands for one member.
    template <class T>
    void member(const std::string& k, const T& v) {
        key(k);
        value(v);
    }

    const std::string& str() const { return out_; }

private:
    void beforeValue();
    void writeString(const std::string& s);
    void newline();
    std::string out_;
    struct Level {
        bool isObject;
        bool empty = true;
    };
    std::vector<Level> stack_;
    bool afterKey_ = false;
};
