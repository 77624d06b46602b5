#include "base/QVProperty.h"

#include "base/Format.h"

const char* const QVPropertyTypeNil = "Nil";
const char* const QVPropertyTypeDate = "Date";
const char* const QVPropertyTypeNumber = "Number";
const char* const QVPropertyTypeString = "String";
const char* const QVPropertyTypeSignatureHex = "Signature (Hex)";
const char* const QVPropertyTypeSignature = "Signature";
const char* const QVPropertyTypeFlags = "Flags";
const char* const QVPropertyTypeChecksum = "Checksum";
const char* const QVPropertyTypeAddress = "Address";
const char* const QVPropertyTypeSizeBytes = "Size (Bytes)";
const char* const QVPropertyTypeSizeBlocks = "Size (Blocks)";
const char* const QVPropertyTypeBlockNumber = "Block Number";
const char* const QVPropertyTypeBoolean = "Boolean";

QVProperty::QVProperty(QVPropertyKey key, std::string name, const char* type, std::shared_ptr<const Value> value,
                       std::shared_ptr<const QVPropertyArray> children)
    : key_(key), name_(std::move(name)), value_(std::move(value)), type_(type), children_(std::move(children)) {}

QVPropertyRef QVProperty::propertyWithKey(QVPropertyKey key, std::string name, const char* type, Value value,
                                          QVPropertyArray children) {
    std::shared_ptr<const Value> v;
    if (!value.isNull()) v = std::make_shared<const Value>(std::move(value));
    std::shared_ptr<const QVPropertyArray> c;
    if (!children.empty()) c = std::make_shared<const QVPropertyArray>(std::move(children));
    return std::make_shared<QVProperty>(key, std::move(name), type, std::move(v), std::move(c));
}

QVPropertyRef QVProperty::boolPropertyWithKey(QVPropertyKey key, std::string name, bool value) {
    return propertyWithKey(key, std::move(name), QVPropertyTypeBoolean, Value(value));
}

QVPropertyRef QVProperty::flagsPropertyWithKey(QVPropertyKey key, std::string name, uint32_t value,
                                               QVPropertyArray children) {
    return propertyWithKey(key, std::move(name), QVPropertyTypeFlags, Value(uint64_t(value)), std::move(children));
}

const Value& QVProperty::value() const {
    static const Value null;
    return value_ ? *value_ : null;
}

void QVProperty::setValue(Value value) {
    value_ = value.isNull() ? nullptr : std::make_shared<const Value>(std::move(value));
}

QVPropertyRef QVProperty::copy() const { return std::make_shared<QVProperty>(*this); }

std::string QVProperty::description() const {
    std::string kids = "(null)";
    if (children_) {
        kids = "(";
        for (size_t i = 0; i < children_->size(); ++i) {
            if (i) kids += ", ";
            kids += (*children_)[i] ? (*children_)[i]->description() : "(null)";
        }
        kids += ")";
    }
    const Value* v = value_.get();
    return hv::format("QVProperty %p <%@: name %@, type %@, value %@> { %@ }", static_cast<const void*>(this),
                      key_, name_, type_, v, kids);
}
