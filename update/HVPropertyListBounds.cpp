#include "update/HVPropertyListBounds.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "update/HVExpat.h"

namespace {

bool refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// ---- XML form ----

struct XMLDepth {
    HVExpat* expat = nullptr;
    size_t depth = 0;
    bool tooDeep = false;
};

void xmlStart(void* user, const XML_Char*, const XML_Char**) {
    auto* d = HVExpat::client<XMLDepth>(user);
    if (++d->depth > HVPropertyListBounds::kMaximumDepth) {
        d->tooDeep = true;
        d->expat->stop();
    }
}

void xmlEnd(void* user, const XML_Char*) { --HVExpat::client<XMLDepth>(user)->depth; }

bool checkXML(const uint8_t* bytes, size_t length, std::string* why) {
    XMLDepth d;
    HVExpat expat(&d);
    if (!expat.parser()) return refuse(why, "out of memory");
    d.expat = &expat;
    XML_SetElementHandler(expat.parser(), xmlStart, xmlEnd);
    if (expat.parse(bytes, length)) return true;
    if (d.tooDeep) return refuse(why, "the property list is nested too deeply");
    if (why) *why = expat.errorText();
    return false;
}

// ---- binary form ----
// Layout: "bplist00", the objects, the offset table, and a 32-byte trailer
// (6 unused bytes, offset size, reference size, then big-endian 64-bit
// object count, top object and offset-table position).

uint64_t readBE(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

struct Binary {
    const uint8_t* data;
    size_t size;
    size_t offsetSize, refSize;
    uint64_t objects, top, table;

    uint64_t offsetOf(uint64_t object) const { return readBE(data + table + object * offsetSize, offsetSize); }

    // Reads an object's count: the marker's low nibble, or an integer object
    // right behind the marker when the nibble is 0xF. `at` moves past it.
    bool count(uint64_t& at, uint64_t& n) const {
        n = data[at] & 0xF;
        ++at;
        if (n != 0xF) return true;
        if (at >= table) return false;
        uint8_t intMarker = data[at];
        if ((intMarker >> 4) != 0x1 || (intMarker & 0xF) > 3) return false;
        size_t width = size_t(1) << (intMarker & 0xF);
        if (table - (at + 1) < width) return false;
        n = readBE(data + at + 1, width);
        at += 1 + width;
        return true;
    }

    // A container's references (where they start and how many), or a
    // leaf's payload length in bytes; false when the object is malformed.
    bool describe(uint64_t object, uint64_t& first, uint64_t& refs, uint64_t& bytes) const {
        uint64_t at = offsetOf(object);
        if (at < 8 || at >= table) return false;
        uint8_t marker = data[at];
        unsigned type = marker >> 4;
        refs = bytes = 0;
        uint64_t n = 0;
        switch (type) {
            case 0x0: return true;                            // null, Booleans, fill
            case 0x1: case 0x2: bytes = uint64_t(1) << (marker & 0xF); first = at + 1; break;  // integer, real
            case 0x3: bytes = 8; first = at + 1; break;       // date
            case 0x8: bytes = (marker & 0xF) + 1u; first = at + 1; break;  // UID
            case 0x4:                                         // data
                first = at;
                if (!count(first, bytes)) return false;
                break;
            case 0x5: case 0x7:                               // ASCII and UTF-8 strings
                first = at;
                if (!count(first, bytes) || bytes > table - first) return false;
                // The library asserts that no string holds a zero character.
                return std::memchr(data + first, 0, bytes) == nullptr;
            case 0x6:                                         // UTF-16 string
                first = at;
                if (!count(first, n) || n > (table - first) / 2) return false;
                bytes = 2 * n;
                for (uint64_t k = 0; k < n; ++k)
                    if (data[first + 2 * k] == 0 && data[first + 2 * k + 1] == 0) return false;
                return true;
            case 0xA: case 0xB: case 0xC: case 0xD:           // array, ordered set, set, dictionary
                first = at;
                if (!count(first, n)) return false;
                if (type == 0xD) {  // keys, then values
                    if (n > UINT64_MAX / 2) return false;
                    n *= 2;
                }
                if (n > (table - first) / refSize) return false;
                refs = n;
                return true;
            default: return true;  // no such type: the library refuses it
        }
        return bytes <= table - first;
    }
    uint64_t reference(uint64_t first, uint64_t k) const { return readBE(data + first + k * refSize, refSize); }

    // Dictionary keys are strings.
    bool isString(uint64_t object) const {
        uint64_t at = offsetOf(object);
        unsigned type = at >= 8 && at < table ? data[at] >> 4 : 0;
        return type == 0x5 || type == 0x6 || type == 0x7;
    }
    bool isDictionary(uint64_t object) const {
        uint64_t at = offsetOf(object);
        return at >= 8 && at < table && (data[at] >> 4) == 0xD;
    }
};

bool checkBinary(const uint8_t* bytes, size_t length, std::string* why) {
    if (length < 8 + 32) return refuse(why, "the binary property list is truncated");
    const uint8_t* t = bytes + length - 32;
    Binary b{bytes, length, t[6], t[7], readBE(t + 8, 8), readBE(t + 16, 8), readBE(t + 24, 8)};
    uint64_t tableEnd = length - 32;
    if (b.offsetSize < 1 || b.offsetSize > 8 || b.refSize < 1 || b.refSize > 8 || b.objects == 0 ||
        b.top >= b.objects || b.table < 8 || b.table > tableEnd ||
        b.objects > (tableEnd - b.table) / b.offsetSize)
        return refuse(why, "the binary property list has a bad trailer");

    // Depth-first walk without recursion; every object is finished once,
    // with its height and what it expands to (both sums saturate above the
    // limits).
    enum : uint8_t { Unvisited, Open, Done };
    std::vector<uint8_t> state(b.objects, Unvisited);
    std::vector<uint32_t> values(b.objects, 0), bytesOf(b.objects, 0);
    std::vector<uint16_t> height(b.objects, 0);
    struct Frame {
        uint64_t object, first, count, next, keys;
    };
    std::vector<Frame> stack;
    auto open = [&](uint64_t object) {
        Frame f{object, 0, 0, 0, 0};
        uint64_t bytes = 0;
        if (!b.describe(object, f.first, f.count, bytes)) return false;
        if (b.isDictionary(object)) f.keys = f.count / 2;
        state[object] = Open;
        values[object] = 1;
        bytesOf[object] = uint32_t(std::min<uint64_t>(bytes, HVPropertyListBounds::kMaximumBytes + 1));
        stack.push_back(f);
        return true;
    };
    if (!open(b.top)) return refuse(why, "the binary property list has a malformed object");
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.count) {
            state[f.object] = Done;
            stack.pop_back();
            continue;
        }
        uint64_t child = b.reference(f.first, f.next);
        if (child >= b.objects) return refuse(why, "the binary property list refers to a missing object");
        if (f.next < f.keys && !b.isString(child)) return refuse(why, "a dictionary key is not a string");
        if (state[child] == Open) return refuse(why, "the binary property list refers to itself");
        if (state[child] == Unvisited) {
            if (stack.size() >= HVPropertyListBounds::kMaximumDepth)
                return refuse(why, "the property list is nested too deeply");
            if (!open(child)) return refuse(why, "the binary property list has a malformed object");
            continue;  // counted into its parent once it is done
        }
        ++f.next;
        uint64_t parent = f.object;
        uint64_t v = uint64_t(values[parent]) + values[child];
        uint64_t n = uint64_t(bytesOf[parent]) + bytesOf[child];
        if (v > HVPropertyListBounds::kMaximumValues) return refuse(why, "the property list holds too many values");
        if (n > HVPropertyListBounds::kMaximumBytes) return refuse(why, "the property list expands too far");
        values[parent] = uint32_t(v);
        bytesOf[parent] = uint32_t(n);
        if (height[child] + 1u > height[parent]) height[parent] = uint16_t(height[child] + 1);
        if (height[parent] >= HVPropertyListBounds::kMaximumDepth)
            return refuse(why, "the property list is nested too deeply");
    }
    if (bytesOf[b.top] > HVPropertyListBounds::kMaximumBytes) return refuse(why, "the property list expands too far");
    return true;
}

}  // namespace

bool HVPropertyListBounds::check(const uint8_t* bytes, size_t length, std::string* why) {
    if (length >= 8 && std::memcmp(bytes, "bplist00", 8) == 0) return checkBinary(bytes, length, why);
    return checkXML(bytes, length, why);
}
