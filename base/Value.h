// One variant value type for everything that travels as a property-list
// object: numbers, Booleans, strings, data, dates, arrays and dictionaries.
// Values copy deeply; compare with ==. Read and written as XML or binary
// property lists (libplist).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/HVError.h"

class Value;
using ValueArray = std::vector<Value>;
using ValueDict = std::map<std::string, Value>;
using ValueData = std::vector<uint8_t>;

// A point in time as seconds since 2001-01-01 00:00:00 UTC.
struct ValueDate {
    double seconds = 0;
    bool operator==(const ValueDate&) const = default;
    static ValueDate now();
    static ValueDate fromUnix(double unixSeconds) { return {unixSeconds - 978307200.0}; }
    double unix() const { return seconds + 978307200.0; }
};

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dict };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int v) : v_(int64_t(v)) {}
    Value(unsigned v) : v_(int64_t(v)) {}
    Value(long v) : v_(int64_t(v)) {}
    Value(unsigned long v) : v_(int64_t(v)) {}
    Value(long long v) : v_(int64_t(v)) {}
    Value(unsigned long long v) : v_(int64_t(v)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(ValueData d) : v_(std::move(d)) {}
    Value(ValueDate d) : v_(d) {}
    Value(ValueArray a) : v_(std::move(a)) {}
    Value(ValueDict d) : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const { return type() == Type::Integer || type() == Type::Real || type() == Type::Bool; }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDict() const { return type() == Type::Dict; }
    explicit operator bool() const = delete;

    // Numeric views convert between Booleans, integers and reals, as a number
    // object answers boolValue, longLongValue and doubleValue; other types
    // answer 0 / false.
    bool boolValue() const;
    int64_t int64Value() const;
    uint64_t uint64Value() const { return static_cast<uint64_t>(int64Value()); }
    double doubleValue() const;

    // Typed access; the reference accessors throw std::bad_variant_access on
    // the wrong type, the pointer ones answer nullptr.
    const std::string& string() const { return std::get<std::string>(v_); }
    const ValueData& data() const { return std::get<ValueData>(v_); }
    ValueDate date() const { return std::get<ValueDate>(v_); }
    const ValueArray& array() const { return std::get<ValueArray>(v_); }
    ValueArray& array() { return std::get<ValueArray>(v_); }
    const ValueDict& dict() const { return std::get<ValueDict>(v_); }
    ValueDict& dict() { return std::get<ValueDict>(v_); }
    const std::string* stringIf() const { return std::get_if<std::string>(&v_); }
    const ValueData* dataIf() const { return std::get_if<ValueData>(&v_); }
    const ValueArray* arrayIf() const { return std::get_if<ValueArray>(&v_); }
    const ValueDict* dictIf() const { return std::get_if<ValueDict>(&v_); }

    // Dictionary lookup: nullptr when this is not a dictionary or lacks the key.
    const Value* get(const std::string& key) const;
    // The Boolean under a key; false when missing (a dictionary's boolForKey:).
    bool boolForKey(const std::string& key) const;

    bool operator==(const Value& o) const { return v_ == o.v_; }

    // A readable description, as %@ shows it.
    std::string description() const;

    // Property lists. fromPlist accepts XML and binary forms.
    static std::optional<Value> fromPlist(const void* bytes, size_t length, HVError* error = nullptr);
    static std::optional<Value> fromPlistFile(const std::string& path, HVError* error = nullptr);
    std::string toXMLPlist() const;
    ValueData toBinaryPlist() const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, ValueData, ValueDate, ValueArray, ValueDict> v_;
};
