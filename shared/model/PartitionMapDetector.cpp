#include "shared/model/PartitionMapDetector.h"

#include <algorithm>

#include <zlib.h>

#include "shared/apple/ApplePartitionMap.h"
#include "shared/apple/AppleSupportClasses.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "disk/DiskCache.h"
#include "shared/operations/ConversionJournal.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

struct Binding {
    const char* type;
    const char* supportClass;
};

constexpr Binding kBindings[] = {
    {"Apple_partition_map", "ApplePartitionMapSupportClass"},
    {"Apple_Free", "AppleFreeSupportClass"},
    {"Apple_HFS", "HFSPartitionSupportClass"},
    {"Apple_HFSX", "HFSXPartitionSupportClass"},
    {"MS_Data_Partition", "MSDataPartitionSupportClass"},
    {"DOS_FAT_12", "FATPartitionSupportClass"},
    {"DOS_FAT_12_Hidden", "FATPartitionSupportClass"},
    {"DOS_FAT_16", "FATPartitionSupportClass"},
    {"DOS_FAT_16_Hidden", "FATPartitionSupportClass"},
    {"DOS_FAT_16_S", "FATPartitionSupportClass"},
    {"DOS_FAT_16_S_FreeDOS", "FATPartitionSupportClass"},
    {"DOS_FAT_16_S_Hidden", "FATPartitionSupportClass"},
    {"DOS_FAT_32", "FATPartitionSupportClass"},
    {"DOS_FAT_32_FreeDOS", "FATPartitionSupportClass"},
    {"DOS_FAT_32_Hidden", "FATPartitionSupportClass"},
    {"NEC_FAT_16_Big_Sectors", "FATPartitionSupportClass"},
    {"Olivetti_Service_Partition", "FATPartitionSupportClass"},
    {"Windows_FAT_16", "FATPartitionSupportClass"},
    {"Windows_FAT_16_Hidden", "FATPartitionSupportClass"},
    {"Windows_FAT_32", "FATPartitionSupportClass"},
    {"Windows_FAT_32_FreeDOS", "FATPartitionSupportClass"},
    {"Windows_FAT_32_Hidden", "FATPartitionSupportClass"},
    {"ATT_FAT_16_Big_Sectors", "FATPartitionSupportClass"},
    {"Windows_NTFS", "NTFSPartitionSupportClass"},
    {"Windows_NTFS_Hidden", "NTFSPartitionSupportClass"},
};

}  // namespace

std::vector<const PartitionMapClass*> PartitionMapDetector::builtInSchemes() {
    return {
        &ApplePartitionMap::classObject(),
        &GPTPartitionMap::classObject(),
        &PCPartitionMap::classObject(),
    };
}

void PartitionMapDetector::bindSupportClasses() {
    registerAppleSupportClasses();
    registerFilesystemSupportClasses();
    PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    for (const Binding& b : kBindings)
        if (const PartitionSupportClass* c = PartitionSupportClass::classNamed(b.supportClass))
            types.registerPartitionType(b.type, c);
}

PartitionMapDetector& PartitionMapDetector::sharedPartitionMapDetector() {
    static PartitionMapDetector* shared = [] {
        auto* d = new PartitionMapDetector();
        for (const PartitionMapClass* c : builtInSchemes()) d->registerPartitionMapClass(c);
        bindSupportClasses();
        return d;
    }();
    return *shared;
}

void PartitionMapDetector::registerPartitionMapClass(const PartitionMapClass* mapClass) {
    if (!mapClass) return;
    std::string name = mapClass->userVisibleName();
    std::lock_guard<std::mutex> guard(lock_);
    partitionMapClasses_.push_back(mapClass);
    partitionMapMap_[name] = mapClass;
    isSorted_ = false;
}

void PartitionMapDetector::unregisterPartitionMapClass(const PartitionMapClass* mapClass) {
    std::lock_guard<std::mutex> guard(lock_);
    partitionMapClasses_.erase(std::remove(partitionMapClasses_.begin(), partitionMapClasses_.end(), mapClass),
                               partitionMapClasses_.end());
    for (auto it = partitionMapMap_.begin(); it != partitionMapMap_.end();)
        it = it->second == mapClass ? partitionMapMap_.erase(it) : std::next(it);
}

void PartitionMapDetector::sortClassesLocked() {
    if (isSorted_) return;
    std::stable_sort(partitionMapClasses_.begin(), partitionMapClasses_.end(),
                     [](const PartitionMapClass* a, const PartitionMapClass* b) { return a->order() > b->order(); });
    isSorted_ = true;
}

PartitionMapReadResult PartitionMapDetector::detectPartitionMap(DiskCache* cache, PartitionMapDeviceRef device) {
    // A conversion cut short: the disk reads as the conversion leaves it, in
    // repair state, and the repair writes the rest.
    if (cache && device)
        if (auto journal = ConversionJournal::pendingFor(*cache, device->mediaSize())) {
            auto view = journal->finishedView(*cache);
            PartitionMapReadResult result = detectScheme(view.get(), device);
            if (result.isMap()) {
                result.map->setRepairStateTo(1);
                result.map->setPendingRepair(journal);
            }
            return result;
        }
    PartitionMapReadResult result = detectScheme(cache, device);
    // A FAT volume's resize cut short while its data area was shifting.
    if (cache && result.isMap() && result.map->repairState() == 0)
        if (PendingRepairRef fat = hv_fat_pending_resize(*cache, *result.map)) {
            result.map->setRepairStateTo(1);
            result.map->setPendingRepair(fat);
        }
    // An HFS wrapper cut short while a resize wrote it.
    if (cache && result.isMap() && result.map->repairState() == 0)
        if (PendingRepairRef hfs = hv_hfs_pending_wrapper_repair(*cache, *result.map)) {
            result.map->setRepairStateTo(1);
            result.map->setPendingRepair(hfs);
        }
    return result;
}

PartitionMapReadResult PartitionMapDetector::detectScheme(DiskCache* cache, const PartitionMapDeviceRef& device) {
    std::vector<const PartitionMapClass*> order = schemes();
    PartitionMapReadResult result = PartitionMapReadResult::notThisScheme();
    for (const PartitionMapClass* c : order) {
        if (!result.isNull()) break;
        result = c->partitionMapWithDiskCache(cache, device);
    }
    uint8_t first[512];
    if (result.isMap() && cache && cache->readFrom(0, first, sizeof first))
        result.map->setBlockZeroDigest(uint32_t(crc32(crc32(0, nullptr, 0), first, sizeof first)) | 1);
    return result;
}

const PartitionMapClass* PartitionMapDetector::partitionMapClassForName(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = partitionMapMap_.find(name);
    return it == partitionMapMap_.end() ? nullptr : it->second;
}

std::vector<std::string> PartitionMapDetector::partitionMapNames() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& [name, c] : partitionMapMap_) out.push_back(name);
    return out;
}

std::vector<const PartitionMapClass*> PartitionMapDetector::schemes() {
    std::lock_guard<std::mutex> guard(lock_);
    sortClassesLocked();
    return partitionMapClasses_;
}
