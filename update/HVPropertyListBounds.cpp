#include "update/HVPropertyListBounds.h"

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

    // The references of a container object: where they start and how many;
    // false when the object is malformed. Leaves answer zero references.
    bool references(uint64_t object, uint64_t& first, uint64_t& count) const {
        uint64_t at = offsetOf(object);
        if (at < 8 || at >= table) return false;
        uint8_t marker = data[at];
        unsigned type = marker >> 4;
        count = 0;
        first = at + 1;
        if (type < 0xA || type > 0xD) return true;  // not a container
        uint64_t n = marker & 0xF;
        if (n == 0xF) {  // the count follows as an integer object
            if (first >= table) return false;
            uint8_t intMarker = data[first];
            if ((intMarker >> 4) != 0x1 || (intMarker & 0xF) > 3) return false;
            size_t width = size_t(1) << (intMarker & 0xF);
            if (table - (first + 1) < width) return false;
            n = readBE(data + first + 1, width);
            first += 1 + width;
        }
        if (type == 0xD) {  // a dictionary: keys, then values
            if (n > UINT64_MAX / 2) return false;
            n *= 2;
        }
        if (n > (table - first) / refSize) return false;
        count = n;
        return true;
    }
    uint64_t reference(uint64_t first, uint64_t k) const { return readBE(data + first + k * refSize, refSize); }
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
    // with its height and the number of values it expands to.
    enum : uint8_t { Unvisited, Open, Done };
    std::vector<uint8_t> state(b.objects, Unvisited);
    std::vector<uint32_t> expanded(b.objects, 0);  // saturates above kMaximumValues
    std::vector<uint16_t> height(b.objects, 0);
    struct Frame {
        uint64_t object, first, count, next;
    };
    std::vector<Frame> stack;
    auto open = [&](uint64_t object) {
        Frame f{object, 0, 0, 0};
        if (!b.references(object, f.first, f.count)) return false;
        state[object] = Open;
        expanded[object] = 1;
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
        if (state[child] == Open) return refuse(why, "the binary property list refers to itself");
        if (state[child] == Unvisited) {
            if (stack.size() >= HVPropertyListBounds::kMaximumDepth)
                return refuse(why, "the property list is nested too deeply");
            if (!open(child)) return refuse(why, "the binary property list has a malformed object");
            continue;  // counted into its parent once it is done
        }
        ++f.next;
        uint64_t parent = f.object;
        uint64_t sum = uint64_t(expanded[parent]) + expanded[child];
        if (sum > HVPropertyListBounds::kMaximumValues)
            return refuse(why, "the property list holds too many values");
        expanded[parent] = uint32_t(sum);
        if (height[child] + 1u > height[parent]) height[parent] = uint16_t(height[child] + 1);
        if (height[parent] >= HVPropertyListBounds::kMaximumDepth)
            return refuse(why, "the property list is nested too deeply");
    }
    return true;
}

}  // namespace

bool HVPropertyListBounds::check(const uint8_t* bytes, size_t length, std::string* why) {
    if (length >= 8 && std::memcmp(bytes, "bplist00", 8) == 0) return checkBinary(bytes, length, why);
    return checkXML(bytes, length, why);
}
