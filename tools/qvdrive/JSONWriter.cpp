#include "tools/qvdrive/JSONWriter.h"

#include <cstdio>

void JSONWriter::newline() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

void JSONWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!stack_.empty()) {
        if (!stack_.back().empty) out_ += ',';
        stack_.back().empty = false;
        newline();
    }
}

void JSONWriter::beginObject() {
    beforeValue();
    out_ += '{';
    stack_.push_back({true});
}

void JSONWriter::endObject() {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += '}';
}

void JSONWriter::beginArray() {
    beforeValue();
    out_ += '[';
    stack_.push_back({false});
}

void JSONWriter::endArray() {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += ']';
}

void JSONWriter::key(const std::string& k) {
    beforeValue();
    writeString(k);
    out_ += ": ";
    afterKey_ = true;
}

void JSONWriter::value(const std::string& s) {
    beforeValue();
    writeString(s);
}

void JSONWriter::writeString(const std::string& s) {
    out_ += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out_ += buf;
            } else {
                out_ += char(c);
            }
        }
    }
    out_ += '"';
}

void JSONWriter::value(uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
}

void JSONWriter::value(int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
}

void JSONWriter::value(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void JSONWriter::null() {
    beforeValue();
    out_ += "null";
}
