// An open or finished element: local name, resolved namespace, attributes
// (namespace declarations excluded) and the enclosing element.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/HVXMLAttribute.h"

class HVXMLElement {
public:
    HVXMLElement(std::string name, std::optional<std::string> namespaceURI, std::optional<std::string> prefix,
                 std::vector<HVXMLAttribute> attributes, std::shared_ptr<const HVXMLElement> parent)
        : name_(std::move(name)), namespaceURI_(std::move(namespaceURI)), prefix_(std::move(prefix)),
          attributes_(std::move(attributes)), parent_(std::move(parent)) {}

    const std::string& name() const { return name_; }
    const std::optional<std::string>& namespaceURI() const { return namespaceURI_; }
    const std::optional<std::string>& prefix() const { return prefix_; }
    const std::vector<HVXMLAttribute>& attributes() const { return attributes_; }
    const std::shared_ptr<const HVXMLElement>& parent() const { return parent_; }

    std::string qualifiedName() const { return prefix_ && !prefix_->empty() ? *prefix_ + ":" + name_ : name_; }
    std::string description() const;

    // True when the element is `name` in namespace `ns`.
    bool is(const std::string& name, const std::string& ns) const { return namespaceURI_ == ns && name_ == name; }

    // The first attribute with this local name in this namespace; an
    // attribute without a namespace is never found.
    const HVXMLAttribute* attributeForName(const std::string& name, const std::string& ns) const;
    const std::string* attributeValueForName(const std::string& name, const std::string& ns) const;
    // The same in the element's own namespace.
    const HVXMLAttribute* attributeForName(const std::string& name) const;
    const std::string* attributeValueForName(const std::string& name) const;

private:
    std::string name_;
    std::optional<std::string> namespaceURI_;
    std::optional<std::string> prefix_;
    std::vector<HVXMLAttribute> attributes_;
    std::shared_ptr<const HVXMLElement> parent_;
};
