#include "shared/gpt/GPTTypes.h"

#include <set>

#include "shared/model/PartitionTypeMap.h"

namespace gpt_types {

namespace {
PartitionTypeMap& registry() { return PartitionTypeMap::sharedPartitionTypeMap(); }

// The FAT, NTFS and ext2 types of other schemes that become basic data
// partitions in a GUID map.
const std::set<std::string>& msDataTypes() {
    static const std::set<std::string> s = {
        "DOS_FAT_12", "DOS_FAT_12_Hidden", "DOS_FAT_16", "DOS_FAT_16_Hidden", "DOS_FAT_16_S",
        "DOS_FAT_16_S_FreeDOS", "DOS_FAT_16_S_Hidden", "DOS_FAT_32", "DOS_FAT_32_FreeDOS", "DOS_FAT_32_Hidden",
        "NEC_FAT_16_Big_Sectors", "Olivetti_Service_Partition", "Windows_FAT_16", "Windows_FAT_16_FT",
        "Windows_FAT_16_FT_Corrupt", "Windows_FAT_16_Hidden", "Windows_FAT_32", "Windows_FAT_32_FreeDOS",
        "Windows_FAT_32_Hidden", "ATT_FAT_16_Big_Sectors", "Windows_NTFS", "Windows_NTFS_FT",
        "Windows_NTFS_FT_Corrupt", "Windows_NTFS_Hidden", "Linux_Ext2FS"};
    return s;
}
}  // namespace

std::optional<HVUUID> guidForType(const std::string& type) { return registry().guidFromPartitionType(type); }

std::optional<std::string> typeForGUID(const HVUUID& guid) { return registry().partitionTypeFromGUID(guid); }

std::optional<HVUUID> guidOrTextForType(const std::string& type) {
    if (auto g = registry().guidFromPartitionType(type)) return g;
    return HVUUID::fromString(type);
}

std::string typeForPCCode(uint8_t code) { return registry().partitionTypeFromPCTypeCode(code); }

int pcCodeForType(const std::string& type) { return registry().pcTypeCodeFromPartitionType(type); }

bool isKnownType(const std::string& type, PartitionTypeScheme scheme) { return registry().isKnownType(type, scheme); }

std::optional<std::string> mapIntoGUID(const std::string& type, PartitionTypeScheme from) {
    if (from == PartitionTypeScheme::GUID) return type;
    if (!isKnownType(type, from)) return std::nullopt;
    if (type == "Apple_HFSX") return std::string("Apple_HFS");
    if (msDataTypes().count(type)) return std::string("MS_Data_Partition");
    // The base rule: the type itself when a GUID map can hold it.
    if (isKnownType(type, PartitionTypeScheme::GUID)) return type;
    return std::nullopt;
}

}  // namespace gpt_types
