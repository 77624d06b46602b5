// One attribute of an element, with its resolved namespace.
#pragma once

#include <optional>
#include <string>

class HVXMLAttribute {
public:
    HVXMLAttribute(std::string name, std::optional<std::string> namespaceURI, std::optional<std::string> prefix,
                   std::string value)
        : name_(std::move(name)), namespaceURI_(std::move(namespaceURI)), prefix_(std::move(prefix)),
          value_(std::move(value)) {}

    const std::string& name() const { return name_; }
    const std::optional<std::string>& namespaceURI() const { return namespaceURI_; }
    const std::optional<std::string>& prefix() const { return prefix_; }
    const std::string& value() const { return value_; }
    const std::string& stringValue() const { return value_; }
    bool isEqualToString(const std::string& s) const { return value_ == s; }

    // "prefix:name", or the name when there is no prefix.
    std::string qualifiedName() const { return prefix_ && !prefix_->empty() ? *prefix_ + ":" + name_ : name_; }
    std::string description() const { return qualifiedName() + "=\"" + value_ + "\""; }

private:
    std::string name_;
    std::optional<std::string> namespaceURI_;
    std::optional<std::string> prefix_;
    std::string value_;
};
