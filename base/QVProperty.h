// A node of the property trees that partitions and filesystems show in the
// inspector and that property operations set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"

// Property keys are shared constant strings compared by identity: declare a
// key once (`extern const char kMyKey[];`) and pass that pointer everywhere.
using QVPropertyKey = const char*;

// Type names, also shared constants compared by identity. The inspector picks
// its cell and formatter by them.
extern const char* const QVPropertyTypeNil;
extern const char* const QVPropertyTypeDate;
extern const char* const QVPropertyTypeNumber;
extern const char* const QVPropertyTypeString;
extern const char* const QVPropertyTypeSignatureHex;
extern const char* const QVPropertyTypeSignature;
extern const char* const QVPropertyTypeFlags;
extern const char* const QVPropertyTypeChecksum;
extern const char* const QVPropertyTypeAddress;
extern const char* const QVPropertyTypeSizeBytes;
extern const char* const QVPropertyTypeSizeBlocks;
extern const char* const QVPropertyTypeBlockNumber;
extern const char* const QVPropertyTypeBoolean;

class QVProperty;
using QVPropertyRef = std::shared_ptr<QVProperty>;
using QVPropertyArray = std::vector<QVPropertyRef>;

class QVProperty {
public:
    // `value` nullptr (or a Null value) for a group; `children` nullptr for none.
    QVProperty(QVPropertyKey key, std::string name, const char* type, std::shared_ptr<const Value> value,
               std::shared_ptr<const QVPropertyArray> children);

    static QVPropertyRef propertyWithKey(QVPropertyKey key, std::string name, const char* type, Value value,
                                         QVPropertyArray children = {});
    static QVPropertyRef boolPropertyWithKey(QVPropertyKey key, std::string name, bool value);
    static QVPropertyRef flagsPropertyWithKey(QVPropertyKey key, std::string name, uint32_t value,
                                              QVPropertyArray children);

    QVPropertyKey key() const { return key_; }
    const std::string& name() const { return name_; }
    const char* type() const { return type_; }
    // The value; a Null value for a group.
    const Value& value() const;
    // The shared value object itself (nullptr for none).
    const std::shared_ptr<const Value>& valueObject() const { return value_; }
    // The sub-properties; nullptr when there are none.
    const std::shared_ptr<const QVPropertyArray>& children() const { return children_; }
    void setValue(Value value);

    // A new node sharing the same key, name, type, value and children.
    QVPropertyRef copy() const;
    std::string description() const;

private:
    QVPropertyKey key_;
    std::string name_;
    std::shared_ptr<const Value> value_;
    const char* type_;
    std::shared_ptr<const QVPropertyArray> children_;
};
