// The process-wide registry of partition types: translates the
// scheme-independent type names to and from PC type codes and GUID partition
// types, knows which names each scheme can hold, which PC codes use CHS
// addressing, the display names, menu tags and the support class of each
// type. Filled from the resource "partitionTypeInfo" at first use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/HVUUID.h"
#include "base/Value.h"
#include "shared/model/PartitionMapClass.h"

class PartitionSupportClass;

class PartitionTypeMap {
public:
    // The one registry, loaded from the resource on first use.
    static PartitionTypeMap& sharedPartitionTypeMap();
    // A registry built from a resource dictionary (or from nothing: the 256
    // placeholder PC names only).
    explicit PartitionTypeMap(const Value* resource);

    void registerPartitionType(const std::string& type, const std::string& displayName);
    void registerPartitionType(const std::string& type, const PartitionSupportClass* supportClass);

    std::optional<std::string> genericDisplayNameForPartitionType(const std::string& type) const;
    const PartitionSupportClass* supportClassForPartitionType(const std::string& type,
                                                              const PartitionMapClass& scheme) const;
    std::vector<std::string> knownPartitionTypes() const;
    std::vector<std::string> knownDisplayTypes() const;
    // Dictionaries with "tag", "partType" and "displayName".
    ValueArray knownDisplayTypesWithExtraInfo() const;
    int32_t tagForPartitionType(const std::string& type, const PartitionMapClass& scheme) const;
    std::optional<std::string> partitionTypeForTag(uint32_t tag) const;

    std::string partitionTypeFromPCTypeCode(uint32_t code) const;
    // The code, or -1. A placeholder name "PC_xx" gives back its code.
    int32_t pcTypeCodeFromPartitionType(const std::string& type) const;
    bool pcTypeCodeIsCHS(uint32_t code) const;
    bool partitionTypeUsesCHS(const std::string& type) const;
    std::optional<std::string> partitionTypeFromGUID(const HVUUID& guid) const;
    // The table's GUID, else the type text itself read as a GUID.
    std::optional<HVUUID> guidFromPartitionType(const std::string& type) const;
    bool isKnownType(const std::string& type, const PartitionMapClass& scheme) const;
    bool isKnownType(const std::string& type, PartitionTypeScheme scheme) const;

    // The resource as loaded, for checks of its contents.
    const std::map<std::string, uint32_t>& inversePCPartitionTypeMap() const { return inversePC_; }
    const std::map<std::string, HVUUID>& inverseGUIDPartitionTypeMap() const { return inverseGUID_; }
    const std::map<HVUUID, std::string>& guidPartitionTypes() const { return guidTypes_; }
    const std::set<std::string>& applePartitionTypes() const { return appleTypes_; }

private:
    using Entry = std::variant<std::string, const PartitionSupportClass*>;
    std::string displayNameOf(const std::string& type, const Entry& entry) const;
    void assignTag(const std::string& type);

    std::map<std::string, Entry> partitionTypes_;
    std::vector<std::string> pcTypes_;
    std::map<HVUUID, std::string> guidTypes_;
    std::map<std::string, std::string> displayNames_;
    std::set<std::string> appleTypes_;
    std::set<uint32_t> pcCHSTypes_;
    std::map<std::string, uint32_t> inversePC_;
    std::map<std::string, HVUUID> inverseGUID_;
    std::map<uint32_t, std::string> tagMap_;
    std::map<std::string, uint32_t> inverseTagMap_;
    uint32_t nextTag_ = 1;
    std::set<std::string> guidSchemeTypes_;
    std::set<std::string> pcSchemeTypes_;
};
