/*
 * Gives the base behaviour of a scheme's class object: ancestry, translation of partition types
 * between schemes, display names and the guarded reading of a map. Class objects are compared by
 * address and linked through superclass(), so a scheme must be represented by one shared object.
 * Questions about types go to the shared PartitionTypeMap, and readInto turns a map's numeric read
 * answer into a result.
 */
#include "shared/model/PartitionMapClass.h"

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/model/QVLog.h"

// A class counts as a subclass of itself, because the walk starts at this.
bool PartitionMapClass::isSubclassOfClass(const PartitionMapClass& other) const {
    for (const PartitionMapClass* c = this; c; c = c->superclass())
        if (c == &other) return true;
    return false;
}

// Answers with an error, not with "not this scheme".
PartitionMapReadResult PartitionMapClass::partitionMapWithDiskCache(DiskCache*, PartitionMapDeviceRef) const {
    qv_log(hv::format("Class %@ needs an implementation of +partitionMapWithDiskCache:device:\n", className()));
    return PartitionMapReadResult::error();
}

std::string PartitionMapClass::userVisibleName() const {
    throw HVException("UnimplementedMethod",
                      hv::format("Class %@ needs an implementation of +userVisibleName", className()));
}

// The largest 32-bit value, which no other order can exceed.
uint32_t PartitionMapClass::order() const {
    qv_log(hv::format("Class %@ needs an implementation of -order.\n", className()));
    return 4294967295u;
}

std::shared_ptr<PartitionObj> PartitionMapClass::partitionWithBase(uint64_t, uint64_t, const std::string&,
                                                                   const std::optional<std::string>&,
                                                                   int32_t) const {
    throw HVException("UnimplementedMethod",
                      hv::format("Class %@ needs an implementation of +partitionClass", className()));
}

std::optional<std::string> PartitionMapClass::mapPartitionTypeForPartition(const PartitionObj*,
                                                                           const std::string& type,
                                                                           const PartitionMapClass& scheme) const {
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    // A type from this scheme or one derived from it passes unchanged, without asking the type
    // table, if this scheme supports it.
    if (scheme.isSubclassOfClass(*this) && isSupportedPartitionType(type)) return type;
    // From here the type must be known to the source scheme. The exact match in this scheme comes
    // before the Linux fallback, so a scheme that knows Linux_Home keeps it, and one that knows
    // only Linux_Ext2FS gets that.
    if (!types.isKnownType(type, scheme)) return std::nullopt;
    if (types.isKnownType(type, *this)) return type;
    // The Linux filesystem types of a GUID map are the one Linux filesystem
    // type (0x83) of schemes that have no finer ones.
    if ((type == "Linux_Filesystem" || type == "Linux_Root_x86_64" || type == "Linux_Home") &&
        types.isKnownType("Linux_Ext2FS", *this))
        return std::string("Linux_Ext2FS");
    return std::nullopt;
}

std::string PartitionMapClass::displayNameForPartitionType(const std::string& type, bool withRawName) const {
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    if (types.isKnownType(type, *this)) {
        // A known type without a generic name also falls through to the "Unrecognized" text.
        if (auto name = types.genericDisplayNameForPartitionType(type)) {
            return withRawName ? *name + hv::format(" (%@)", type) : *name;
        }
    }
    return hv::format(HVLocalized("Unrecognized (%@)"), type);
}

// NTFS is decided by the support class, FAT12 and FAT16 by the filesystem property. Everything
// else, including a null partition or a property that is not a string, gives Windows_FAT_32.
std::string PartitionMapClass::windowsDataPartitionType(const PartitionObj* partition) {
    if (partition) {
        auto support = PartitionSupportClass::supportObjectWithPartition(const_cast<PartitionObj&>(*partition));
        const PartitionSupportClass* ntfs = PartitionSupportClass::classNamed("NTFSPartitionSupportClass");
        if (support && ntfs && support->filesystemSupportClass().isSubclassOfClass(*ntfs))
            return std::string("Windows_NTFS");
        const Value fs = findPropertyValueForKeyText(partition->filesystemProperties(), "kPropFSType");
        if (fs.isString() && fs.string() == "FAT12") return std::string("DOS_FAT_12");
        if (fs.isString() && fs.string() == "FAT16") return std::string("Windows_FAT_16");
    }
    return std::string("Windows_FAT_32");
}

PartitionMapReadResult PartitionMapClass::readInto(std::shared_ptr<PartitionMap> emptyMap, DiskCache* cache) {
    if (!emptyMap) return PartitionMapReadResult::error();
    // Nothing to read from: no scheme can recognise it.
    if (!cache || !emptyMap->device()) return PartitionMapReadResult::notThisScheme();
    // Stays 2, a read error, unless the reader returns. Of the reader's answers only 0 hands out
    // the map and only 1 means another scheme; 2 and 3 both end as errors.
    int answer = 2;
    try {
        // The reader fills the map in place, so an exception can leave it half filled; setting the
        // answer to 2 keeps such a map from being handed out.
        answer = emptyMap->readPartitionMapWithDiskCache(cache);
    } catch (const std::exception& e) {
        // A map the model cannot hold is a disk that cannot be read, never
        // the end of the program.
        qv_log(hv::format("%@ map could not be read: %@", emptyMap->mapClass().className(), std::string(e.what())));
        answer = 2;
    }
    if (answer == 0) return PartitionMapReadResult::withMap(std::move(emptyMap));
    if (answer == 1) return PartitionMapReadResult::notThisScheme();
    return PartitionMapReadResult::error();
}
