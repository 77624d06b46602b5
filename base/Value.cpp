/*
 * Turns a variant value into Booleans, numbers and readable text, and carries it to and from
 * property lists through libplist. Reading parses the bytes into a libplist tree, copies that tree
 * recursively into Values and frees it, so the result owns everything it holds. Writing runs the
 * other way: a tree is built from the Value, libplist serialises it, and both tree and buffer are
 * freed once the bytes are copied out. A file is read whole and then takes the same path as bytes
 * in memory.
 */
#include "base/Value.h"

#include <plist/plist.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

ValueDate ValueDate::now() {
    using namespace std::chrono;
    // system_clock counts from 1970 while ValueDate counts from 2001, so Unix time 978307200
    // becomes 0 seconds.
    double unixNow = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromUnix(unixNow);
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        case Type::Integer: return std::get<int64_t>(v_) != 0;
        case Type::Real: return std::get<double>(v_) != 0.0;
        case Type::String: {  // as NSString boolValue: Y, y, T, t or a non-zero digit
            const std::string& s = std::get<std::string>(v_);
            size_t i = s.find_first_not_of(" \t\n");
            if (i == std::string::npos) return false;
            // One sign and then the leading zeros are passed over, and the next character decides:
            // " -007" stops at 7 and is true, "000" runs out and is false, "0.5" stops at the
            // point and is false.
            if (s[i] == '+' || s[i] == '-') ++i;
            while (i < s.size() && s[i] == '0') ++i;
            return i < s.size() && (std::string("YyTt123456789").find(s[i]) != std::string::npos);
        }
        default: return false;
    }
}

int64_t Value::int64Value() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return std::get<int64_t>(v_);
        case Type::Real: {
            double d = std::get<double>(v_);
            // NaN must be caught first, because it fails both range tests below and would reach
            // the cast.
            if (std::isnan(d)) return 0;
            // Converting a double outside the int64_t range is undefined, so such values are
            // clamped. The bound is 2^63, one above the largest int64_t, which a double cannot
            // hold exactly; hence >= and not >.
            if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
            if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        // Reads the leading decimal digits only: "12abc" gives 12 and "abc" gives 0. Numbers out
        // of range saturate at the int64_t limits.
        case Type::String: return std::strtoll(std::get<std::string>(v_).c_str(), nullptr, 10);
        default: return 0;
    }
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer: return static_cast<double>(std::get<int64_t>(v_));
        case Type::Real: return std::get<double>(v_);
        case Type::String: return std::strtod(std::get<std::string>(v_).c_str(), nullptr);
        default: return 0;
    }
}

// The pointer leads into this Value's own map, so it holds only until that entry is erased or the
// Value is assigned to or destroyed.
const Value* Value::get(const std::string& key) const {
    const ValueDict* d = dictIf();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

bool Value::boolForKey(const std::string& key) const {
    const Value* v = get(key);
    return v && v->boolValue();
}

std::string Value::description() const {
    switch (type()) {
        case Type::Null: return "(null)";
        case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
        case Type::Integer: return std::to_string(std::get<int64_t>(v_));
        case Type::Real: {
            char buf[64];
            // Seventeen significant digits are enough to read the same double back, at the price
            // of texts such as 0.10000000000000001 for 0.1.
            std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v_));
            return buf;
        }
        case Type::String: return std::get<std::string>(v_);
        case Type::Data: {
            std::string s = "<";
            const ValueData& d = std::get<ValueData>(v_);
            char buf[4];
            for (size_t i = 0; i < d.size(); ++i) {
                // Bytes are grouped in fours: 01 02 03 04 05 comes out as <01020304 05>.
                if (i && i % 4 == 0) s += ' ';
                std::snprintf(buf, sizeof buf, "%02x", d[i]);
                s += buf;
            }
            return s + ">";
        }
        case Type::Date: {
            // floor and not a bare cast, which would round towards zero: half a second before 1970
            // belongs to second -1, not 0.
            time_t t = static_cast<time_t>(std::floor(std::get<ValueDate>(v_).unix()));
            struct tm tm;
            gmtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
            return buf;
        }
        case Type::Array: {
            std::string s = "(";
            bool first = true;
            for (const Value& v : std::get<ValueArray>(v_)) {
                // The comma goes before each element but the first, so none trails. Nested
                // containers are inserted as they are, without deeper indentation.
                s += first ? "\n    " : ",\n    ";
                s += v.description();
                first = false;
            }
            return s + "\n)";
        }
        case Type::Dict: {
            std::string s = "{";
            // The map iterates in key order, so equal dictionaries give equal texts.
            for (const auto& [k, v] : std::get<ValueDict>(v_)) s += "\n    " + k + " = " + v.description() + ";";
            return s + "\n}";
        }
    }
    return {};
}

namespace {

// Bounds the recursion of from_node. The root has depth 0, so a node at depth 256 is still read
// and one at 257 fails the whole list.
constexpr int kMaxDepth = 256;

// Copies a node and everything below it into a Value. One unreadable child makes the entire result
// nullopt, so a caller never gets a partly filled container. The node stays owned by its tree.
std::optional<Value> from_node(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Keeps the 64 bits as they are: 2^64 - 1 is stored as -1, and uint64Value() gives the
            // large number back.
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            uint64_t len = 0;
            // The pointer leads into the node's own storage, so the text is copied here, before
            // fromPlist frees the tree.
            const char* p = plist_get_string_ptr(node, &len);
            return Value(std::string(p ? p : "", p ? len : 0));
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
            return Value(ValueData(b, b + (p ? len : 0)));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist dates also count from 2001, so no shift of epoch is needed; the
            // microseconds become the fraction.
            return Value(ValueDate{sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            ValueArray a;
            uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto v = from_node(plist_array_get_item(node, i), depth + 1);
                if (!v) return std::nullopt;
                a.push_back(std::move(*v));
            }
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            ValueDict d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null item marks the end of the dictionary.
                if (!item) {
                    free(key);
                    break;
                }
                auto v = from_node(item, depth + 1);
                std::string k = key ? key : "";
                // libplist allocates each key for the caller. It is freed as soon as it is copied,
                // ahead of the failure test, so that both ways out release it.
                free(key);
                if (!v) {
                    // The iterator belongs to this function and has to be freed on the early
                    // return as well as after the loop.
                    free(it);
                    return std::nullopt;
                }
                d.emplace(std::move(k), std::move(*v));
            }
            free(it);
            return Value(std::move(d));
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            // A UID becomes a plain Integer, so it is written back as an integer and not as a UID.
            return Value(static_cast<int64_t>(u));
        }
        default: return std::nullopt;
    }
}

// Builds a new tree that the caller must release with plist_free.
plist_t to_node(const Value& v) {
    switch (v.type()) {
        // Property lists have no null, so Null is written as a string and reads back as type
        // String.
        case Value::Type::Null: return plist_new_string("");
        case Value::Type::Bool: return plist_new_bool(v.boolValue());
        case Value::Type::Integer: return plist_new_uint(static_cast<uint64_t>(v.int64Value()));
        case Value::Type::Real: return plist_new_real(v.doubleValue());
        case Value::Type::String: return plist_new_string(v.string().c_str());
        case Value::Type::Data: {
            const ValueData& d = v.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Type::Date: {
            double s = v.date().seconds;
            // Rounding down keeps the microseconds from going negative: -0.25 becomes second -1
            // and 750000 microseconds.
            double whole = std::floor(s);
            return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((s - whole) * 1e6));
        }
        case Value::Type::Array: {
            plist_t a = plist_new_array();
            // The array takes ownership of the appended node, and a dictionary does the same with
            // its items, so freeing the root frees all.
            for (const Value& e : v.array()) plist_array_append_item(a, to_node(e));
            return a;
        }
        case Value::Type::Dict: {
            plist_t d = plist_new_dict();
            for (const auto& [k, e] : v.dict()) plist_dict_set_item(d, k.c_str(), to_node(e));
            return d;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Value> Value::fromPlist(const void* bytes, size_t length, HVError* error) {
    // The length is passed to libplist as 32 bits; a larger one would be cut short by the cast
    // below.
    if (!bytes || length == 0 || length > std::numeric_limits<uint32_t>::max()) {
        hv_set_error(error, "HVPropertyListErrorDomain", 1, "The property list is empty or too large.");
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
    // Success is judged by the root alone, which stays null when nothing could be parsed.
    if (!root) {
        hv_set_error(error, "HVPropertyListErrorDomain", 2, "The data is not a property list.");
        return std::nullopt;
    }
    auto v = from_node(root, 0);
    plist_free(root);
    if (!v) hv_set_error(error, "HVPropertyListErrorDomain", 3, "The property list holds a value of an unknown type or is nested too deeply.");
    return v;
}

std::optional<Value> Value::fromPlistFile(const std::string& path, HVError* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        hv_set_error(error, "HVPropertyListErrorDomain", 4, "The file " + path + " could not be opened.");
        return std::nullopt;
    }
    // Stream buffer iterators take the bytes unformatted, whitespace included. An empty file
    // yields no bytes and is refused by fromPlist with code 1.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fromPlist(bytes.data(), bytes.size(), error);
}

std::string Value::toXMLPlist() const {
    plist_t n = to_node(*this);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(n, &xml, &len);
    // If libplist hands back no buffer, the result is an empty string.
    std::string s(xml ? xml : "", xml ? len : 0);
    plist_to_xml_free(xml);
    plist_free(n);
    return s;
}

ValueData Value::toBinaryPlist() const {
    plist_t n = to_node(*this);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(n, &bin, &len);
    // A null buffer gives an empty range and so an empty result; otherwise the bytes are copied
    // before libplist's buffer is freed.
    ValueData d(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + (bin ? len : 0));
    plist_to_bin_free(bin);
    plist_free(n);
    return d;
}
