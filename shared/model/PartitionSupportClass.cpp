#include "shared/model/PartitionSupportClass.h"

#include <map>
#include <mutex>

#include "base/Format.h"
#include "base/Localize.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, const PartitionSupportClass*>& registry() {
    static std::map<std::string, const PartitionSupportClass*> r;
    return r;
}

}  // namespace

bool PartitionSupportClass::isSubclassOfClass(const PartitionSupportClass& other) const {
    for (const PartitionSupportClass* c = this; c; c = c->superclass())
        if (c == &other) return true;
    return false;
}

const PartitionSupportClass* PartitionSupportClass::supportClassForPartition(const PartitionObj& partition) {
    const PartitionMap* map = partition.partitionMap();
    if (!map) return nullptr;
    return PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(partition.type(), map->mapClass());
}

std::shared_ptr<PartitionSupportObject> PartitionSupportClass::supportObjectWithPartition(PartitionObj& partition) {
    const PartitionSupportClass* c = supportClassForPartition(partition);
    return c ? c->makeSupportObject(partition) : nullptr;
}

void PartitionSupportClass::registerClass(const PartitionSupportClass* supportClass) {
    if (!supportClass) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[supportClass->className()] = supportClass;
}

const PartitionSupportClass* PartitionSupportClass::classNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

std::string PartitionSupportClass::formattedParametersFromFormatParameters(const ValueDict& parameters) const {
    std::string out;
    for (const auto& [key, value] : parameters) {
        std::string piece;
        if (key == kFormatFilesystemSupportClass) continue;
        if (key == kFormatVolumeName)
            piece = hv::format(HVLocalized("Volume Name: \"%@\""), value);
        else
            piece = hv::format("<Unknown Parameter: %@ = %@>", key, value);
        if (!out.empty()) out += ", ";
        out += piece;
    }
    return out;
}

bool hv_format_flag_is_on(const ValueDict& parameters, const std::string& key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return false;
    const Value& v = it->second;
    switch (v.type()) {
        case Value::Type::Null: return true;
        case Value::Type::Bool:
        case Value::Type::Integer:
        case Value::Type::Real: return v.boolValue();
        default: return false;
    }
}

std::optional<uint64_t> hv_format_journal_size(const ValueDict& parameters) {
    auto it = parameters.find(kHFSFormatJournaled);
    if (it == parameters.end()) return std::nullopt;
    const Value& v = it->second;
    switch (v.type()) {
        case Value::Type::Null: return 0;
        case Value::Type::Bool: return v.boolValue() ? std::optional<uint64_t>(0) : std::nullopt;
        case Value::Type::Integer: return v.int64Value() < 0 ? std::nullopt : std::optional<uint64_t>(v.uint64Value());
        case Value::Type::Real:
            return v.doubleValue() < 0 || v.doubleValue() >= 18446744073709551615.0
                       ? std::nullopt
                       : std::optional<uint64_t>(static_cast<uint64_t>(v.doubleValue()));
        case Value::Type::String: {
            const std::string& t = v.string();
            if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            return std::stoull(t);
        }
        default: return std::nullopt;
    }
}
