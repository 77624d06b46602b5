#include "shared/model/PartitionTypeMap.h"

#include <cctype>

#include "base/Format.h"
#include "base/Localize.h"
#include "base/QVResources.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"

namespace {

// Hexadecimal key text (optionally "0x"), 0..255.
std::optional<uint32_t> parseHexCode(const std::string& text) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 2) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                      : std::tolower(c) - 'a' + 10);
    }
    return v;
}

std::string placeholderName(uint32_t code) { return hv::format("PC_%02x", code); }

std::string localizedTypeName(const std::string& text) {
    // String table "PartitionType": the text is the key and the fallback.
    return HVLocalized(text);
}

}  // namespace

PartitionTypeMap& PartitionTypeMap::sharedPartitionTypeMap() {
    static PartitionTypeMap* shared = [] {
        std::string path = qv_resource_path("partitionTypeInfo", "plist");
        std::optional<Value> resource;
        if (!path.empty()) {
            HVError error;
            resource = Value::fromPlistFile(path, &error);
            if (!resource) qv_log(hv::format("Unable to read partitionTypeInfo: %@", error.localizedDescription));
        } else {
            qv_log("Unable to find the resource partitionTypeInfo.plist");
        }
        return new PartitionTypeMap(resource ? &*resource : nullptr);
    }();
    return *shared;
}

PartitionTypeMap::PartitionTypeMap(const Value* resource) {
    const ValueDict empty;
    auto section = [&](const char* key) -> const ValueDict& {
        const Value* v = resource ? resource->get(key) : nullptr;
        return v && v->isDict() ? v->dict() : empty;
    };

    for (const auto& [type, text] : section("displayNames")) {
        if (!text.isString()) continue;
        std::string name = localizedTypeName(text.string());
        partitionTypes_[type] = name;
        displayNames_[type] = name;
    }

    pcTypes_.resize(256);
    for (uint32_t code = 0; code < 256; ++code) pcTypes_[code] = placeholderName(code);
    for (const auto& [key, type] : section("pcTypes")) {
        auto code = parseHexCode(key);
        if (!code || !type.isString()) {
            qv_log(hv::format("Bad hex in pcTypes: %@", key));
            continue;
        }
        pcTypes_[*code] = type.string();
        inversePC_[type.string()] = *code;
    }

    for (const auto& [key, type] : section("gptTypes")) {
        auto guid = HVUUID::fromString(key);
        if (!guid || !type.isString()) {
            qv_log(hv::format("Bad GUID in gptTypes: %@", key));
            continue;
        }
        guidTypes_[*guid] = type.string();
        inverseGUID_[type.string()] = *guid;
    }

    for (const auto& [type, unused] : section("appleTypes")) appleTypes_.insert(type);

    for (const auto& [key, unused] : section("pcCHSTypes")) {
        auto code = parseHexCode(key);
        if (!code) {
            qv_log(hv::format("Bad hex in pcCHSTypes: %@", key));
            continue;
        }
        pcCHSTypes_.insert(*code);
    }

    nextTag_ = 1;
    for (const auto& [type, entry] : partitionTypes_) assignTag(type);

    for (const auto& [guid, type] : guidTypes_) guidSchemeTypes_.insert(type);
    pcSchemeTypes_.insert(pcTypes_.begin(), pcTypes_.end());
}

void PartitionTypeMap::assignTag(const std::string& type) {
    if (inverseTagMap_.count(type)) return;
    tagMap_[nextTag_] = type;
    inverseTagMap_[type] = nextTag_;
    ++nextTag_;
}

void PartitionTypeMap::registerPartitionType(const std::string& type, const std::string& displayName) {
    partitionTypes_[type] = displayName;
    assignTag(type);
}

void PartitionTypeMap::registerPartitionType(const std::string& type, const PartitionSupportClass* supportClass) {
    partitionTypes_[type] = supportClass;
    assignTag(type);
}

std::string PartitionTypeMap::displayNameOf(const std::string& type, const Entry& entry) const {
    if (auto* s = std::get_if<std::string>(&entry)) return *s;
    const PartitionSupportClass* c = std::get<const PartitionSupportClass*>(entry);
    if (c)
        if (auto name = c->displayName()) return *name;
    auto it = displayNames_.find(type);
    return it != displayNames_.end() ? it->second : type;
}

std::optional<std::string> PartitionTypeMap::genericDisplayNameForPartitionType(const std::string& type) const {
    auto it = partitionTypes_.find(type);
    if (it != partitionTypes_.end()) {
        if (auto* s = std::get_if<std::string>(&it->second)) return *s;
        if (auto* c = std::get<const PartitionSupportClass*>(it->second))
            if (auto name = c->displayName()) return name;
    }
    auto d = displayNames_.find(type);
    if (d != displayNames_.end()) return d->second;
    return std::nullopt;
}

const PartitionSupportClass* PartitionTypeMap::supportClassForPartitionType(const std::string& type,
                                                                           const PartitionMapClass& scheme) const {
    if (!isKnownType(type, scheme)) return nullptr;
    auto it = partitionTypes_.find(type);
    if (it == partitionTypes_.end()) return nullptr;
    auto* c = std::get_if<const PartitionSupportClass*>(&it->second);
    return c ? *c : nullptr;
}

std::vector<std::string> PartitionTypeMap::knownPartitionTypes() const {
    std::vector<std::string> out;
    for (const auto& [type, entry] : partitionTypes_) out.push_back(type);
    return out;
}

std::vector<std::string> PartitionTypeMap::knownDisplayTypes() const {
    std::vector<std::string> out;
    for (const auto& [type, entry] : partitionTypes_) {
        auto* c = std::get_if<const PartitionSupportClass*>(&entry);
        if (c && *c)
            if (auto several = (*c)->supportedDisplayTypes()) {
                out.insert(out.end(), several->begin(), several->end());
                continue;
            }
        out.push_back(displayNameOf(type, entry));
    }
    return out;
}

ValueArray PartitionTypeMap::knownDisplayTypesWithExtraInfo() const {
    ValueArray out;
    for (const auto& item : partitionTypes_) {
        const std::string& type = item.first;  // lambdas capture no structured binding before clang 16
        const auto& entry = item.second;
        auto tag = inverseTagMap_.find(type);
        Value tagValue = tag != inverseTagMap_.end() ? Value(tag->second) : Value(-1);
        auto add = [&](const std::string& display) {
            out.push_back(Value(ValueDict{{"tag", tagValue}, {"partType", Value(type)}, {"displayName", Value(display)}}));
        };
        auto* c = std::get_if<const PartitionSupportClass*>(&entry);
        if (c && *c)
            if (auto several = (*c)->supportedDisplayTypes()) {
                for (const auto& d : *several) add(d);
                continue;
            }
        add(displayNameOf(type, entry));
    }
    return out;
}

int32_t PartitionTypeMap::tagForPartitionType(const std::string& type, const PartitionMapClass& scheme) const {
    if (!isKnownType(type, scheme)) return -1;
    auto it = inverseTagMap_.find(type);
    return it == inverseTagMap_.end() ? -1 : static_cast<int32_t>(it->second);
}

std::optional<std::string> PartitionTypeMap::partitionTypeForTag(uint32_t tag) const {
    auto it = tagMap_.find(tag);
    if (it == tagMap_.end()) return std::nullopt;
    return it->second;
}

std::string PartitionTypeMap::partitionTypeFromPCTypeCode(uint32_t code) const {
    return code < pcTypes_.size() ? pcTypes_[code] : placeholderName(code);
}

int32_t PartitionTypeMap::pcTypeCodeFromPartitionType(const std::string& type) const {
    auto it = inversePC_.find(type);
    if (it != inversePC_.end()) return static_cast<int32_t>(it->second);
    // An unlisted code keeps its placeholder name and comes back from it.
    if (type.size() == 5 && type.compare(0, 3, "PC_") == 0) {
        auto code = parseHexCode(type.substr(3));
        if (code && pcTypes_[*code] == type) return static_cast<int32_t>(*code);
    }
    return -1;
}

bool PartitionTypeMap::pcTypeCodeIsCHS(uint32_t code) const { return pcCHSTypes_.count(code) != 0; }

bool PartitionTypeMap::partitionTypeUsesCHS(const std::string& type) const {
    int32_t code = pcTypeCodeFromPartitionType(type);
    return code >= 0 && pcTypeCodeIsCHS(static_cast<uint32_t>(code));
}

std::optional<std::string> PartitionTypeMap::partitionTypeFromGUID(const HVUUID& guid) const {
    auto it = guidTypes_.find(guid);
    if (it == guidTypes_.end()) return std::nullopt;
    return it->second;
}

std::optional<HVUUID> PartitionTypeMap::guidFromPartitionType(const std::string& type) const {
    auto it = inverseGUID_.find(type);
    if (it != inverseGUID_.end()) return it->second;
    return HVUUID::fromString(type);
}

bool PartitionTypeMap::isKnownType(const std::string& type, PartitionTypeScheme scheme) const {
    switch (scheme) {
        case PartitionTypeScheme::Apple: return appleTypes_.count(type) != 0;
        case PartitionTypeScheme::GUID: return guidSchemeTypes_.count(type) != 0;
        case PartitionTypeScheme::PC: return pcSchemeTypes_.count(type) != 0;
        case PartitionTypeScheme::None: return false;
    }
    return false;
}

bool PartitionTypeMap::isKnownType(const std::string& type, const PartitionMapClass& scheme) const {
    return isKnownType(type, scheme.typeScheme());
}
