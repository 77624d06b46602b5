#include "update/HVXMLElement.h"

std::string HVXMLElement::description() const {
    std::string attrs = "(";
    for (size_t i = 0; i < attributes_.size(); ++i) attrs += (i ? ", " : "") + attributes_[i].description();
    attrs += ")";
    if (prefix_ && !prefix_->empty()) return "<HVXMLElement " + *prefix_ + ":" + name_ + " " + attrs + ">";
    return "<HVXMLElement " + name_ + " " + attrs + ">";
}

const HVXMLAttribute* HVXMLElement::attributeForName(const std::string& name, const std::string& ns) const {
    for (const auto& a : attributes_)
        if (a.namespaceURI() && *a.namespaceURI() == ns && a.name() == name) return &a;
    return nullptr;
}

const std::string* HVXMLElement::attributeValueForName(const std::string& name, const std::string& ns) const {
    const HVXMLAttribute* a = attributeForName(name, ns);
    return a ? &a->value() : nullptr;
}

const HVXMLAttribute* HVXMLElement::attributeForName(const std::string& name) const {
    return namespaceURI_ ? attributeForName(name, *namespaceURI_) : nullptr;
}

const std::string* HVXMLElement::attributeValueForName(const std::string& name) const {
    const HVXMLAttribute* a = attributeForName(name);
    return a ? &a->value() : nullptr;
}
