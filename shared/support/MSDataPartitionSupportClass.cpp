#include "shared/support/MSDataPartitionSupportClass.h"

#include "disk/DiskCache.h"
#include "libfat/fat_boot.h"
#include "libfat/fat_volume.h"
#include "libntfs/volume.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/SupportContext.h"
#include "shared/support/VolumeLease.h"

namespace {

const PartitionSupportClass* classOfName(const std::string& name) {
    if (name.empty() || name == MSDataPartitionSupportClass::shared().className()) return nullptr;
    return PartitionSupportClass::classNamed(name);
}

bool inHybridMBR(const GPTPartitionObj& p) {
    auto* map = dynamic_cast<const GPTPartitionMap*>(p.partitionMap());
    if (!map) return false;
    for (int32_t id : map->mbrPartitions())
        if (id == p.partitionID()) return true;
    return false;
}

class MSDataSupportObject : public PartitionSupportObject {
public:
    explicit MSDataSupportObject(PartitionObj& partition) : partition_(partition) {}

    PartitionSupportObject* forward() {
        if (!forward_)
            if (const PartitionSupportClass* c = MSDataPartitionSupportClass::filesystemSupportClassForPartition(partition_))
                forward_ = c->makeSupportObject(partition_);
        return forward_.get();
    }
    // The object for the class the format parameters name.
    PartitionSupportObject* forFormat(const ValueDict& parameters) {
        auto it = parameters.find(kFormatFilesystemSupportClass);
        const PartitionSupportClass* c =
            it != parameters.end() && it->second.isString() ? classOfName(it->second.string()) : nullptr;
        if (!c) return nullptr;
        if (!forward_ || &forward_->filesystemSupportClass() != c) forward_ = c->makeSupportObject(partition_);
        return forward_.get();
    }

    const PartitionSupportClass& filesystemSupportClass() const override {
        auto* f = const_cast<MSDataSupportObject*>(this)->forward();
        return f ? f->filesystemSupportClass() : MSDataPartitionSupportClass::shared();
    }
    std::string failureReason() const override { return forward_ ? forward_->failureReason() : std::string(); }
    std::optional<std::string> volumeName() override {
        auto* f = forward();
        return f ? f->volumeName() : std::nullopt;
    }
    std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache* cache) override {
        auto* f = forward();
        return f ? f->filesystemSpecificProperties(cache) : std::nullopt;
    }
    std::optional<bool> filesystemIsValid(DiskCache* cache) override {
        auto* f = forward();
        return f ? f->filesystemIsValid(cache) : std::nullopt;
    }
    std::optional<uint64_t> minimumVolumeSize() override {
        auto* f = forward();
        return f ? f->minimumVolumeSize() : std::nullopt;
    }
    std::optional<uint64_t> maximumVolumeSize() override {
        auto* f = forward();
        return f ? f->maximumVolumeSize() : std::nullopt;
    }
    bool respondsToSetVolumeName() const override {
        auto* self = const_cast<MSDataSupportObject*>(this);
        auto* f = self->forward();
        return f && f->respondsToSetVolumeName();
    }
    bool setVolumeName(const std::string& name, DiskCache* cache) override {
        auto* f = forward();
        return f && f->setVolumeName(name, cache);
    }
    std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                   PartOperation* operation) override {
        auto* f = forFormat(parameters);
        if (!f) return std::nullopt;
        // The hybrid-MBR entry names the new filesystem before it is made.
        if (auto* g = dynamic_cast<GPTPartitionObj*>(&partition_); g && inHybridMBR(*g))
            if (auto code = f->filesystemSupportClass().mbrType()) g->setMBRType(*code);
        return f->formatVolumeWithParameters(parameters, cache, operation);
    }
    std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict& parameters) override {
        auto* f = forFormat(parameters);
        return f ? f->filesystemPropertiesAfterFormat(parameters) : std::nullopt;
    }
    std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict& parameters) override {
        auto* f = forFormat(parameters);
        return f ? f->maximumSizeAfterFormat(parameters) : std::nullopt;
    }
    std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict& parameters) override {
        auto* f = forFormat(parameters);
        return f ? f->minimumSizeAfterFormat(parameters) : std::nullopt;
    }
    std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                           uint32_t options) override {
        auto* f = forward();
        return f ? f->resizeVolumeToSize(blocks, cache, operation, options) : std::nullopt;
    }
    std::optional<std::string> resizeRefusal() override {
        auto* f = forward();
        return f ? f->resizeRefusal() : std::nullopt;
    }
    bool respondsToWillWritePartitionTable() const override {
        auto* f = const_cast<MSDataSupportObject*>(this)->forward();
        return f && f->respondsToWillWritePartitionTable();
    }
    void willWritePartitionTable(DiskCache* cache) override {
        if (auto* f = forward()) f->willWritePartitionTable(cache);
    }

private:
    PartitionObj& partition_;
    std::shared_ptr<PartitionSupportObject> forward_;
};

}  // namespace

const MSDataPartitionSupportClass& MSDataPartitionSupportClass::shared() {
    static const MSDataPartitionSupportClass c;
    return c;
}

std::shared_ptr<PartitionSupportObject> MSDataPartitionSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<MSDataSupportObject>(partition);
}

const PartitionSupportClass* MSDataPartitionSupportClass::filesystemSupportClassForPartition(
    const PartitionObj& partition) {
    if (const Value* queued = partition.attributeValueForKey("filesystemSupportClass"); queued && queued->isString())
        return classOfName(queued->string());
    const PartitionMap* map = partition.partitionMap();
    const PartitionMapDeviceRef disk = map ? map->device() : nullptr;
    if (!disk) return nullptr;
    PartMapController& controller = hv_support_controller();
    if (auto known = controller.valueForKey(kProbedSupportClassKey, partition, disk); known && known->isString())
        return classOfName(known->string());
    VolumeLease lease;
    if (!lease.borrow(controller, disk, nullptr)) return nullptr;
    const uint64_t bs = map->blockSize() ? map->blockSize() : 512;
    const PartitionSupportClass* found = nullptr;
    if (fat_volume* v = fat_fs_open(lease.cache()->cache(), partition.base() * bs, partition.size() * bs, "r")) {
        fat_fs_free(v);
        found = &FATPartitionSupportClass::shared();
    } else if (ntfs_volume* n = ntfs_volume_alloc()) {
        // A volume not shut down cleanly, or one whose boot sector names
        // NTFS but which does not open, is NTFS too; its object says so.
        if (ntfs_volume_open(n, lease.cache()->cache(), partition.base() * bs, partition.size() * bs, "r!") == 0 ||
            ntfs_boot_is_ntfs(n->boot))
            found = &NTFSPartitionSupportClass::shared();
        ntfs_volume_free(n);
    }
    // A FAT boot sector that does not open: the FAT object tells the damage.
    uint8_t first[512];
    if (!found && lease.cache()->readFrom(partition.base() * bs, first, sizeof first) && fat_boot_looks_like_fat(first))
        found = &FATPartitionSupportClass::shared();
    lease.release();
    controller.setValue(Value(found ? found->className() : std::string()), kProbedSupportClassKey, partition, disk);
    return found;
}

std::optional<uint64_t> MSDataPartitionSupportClass::roundSizeInBytes(uint64_t bytes,
                                                                      const PartitionObj& partition) const {
    const PartitionSupportClass* c = filesystemSupportClassForPartition(partition);
    return c ? c->roundSizeInBytes(bytes, partition).value_or(bytes) : bytes;
}

std::shared_ptr<HVUsedBitmap> MSDataPartitionSupportClass::usedBitmapForPartition(PartitionObj& partition,
                                                                                  DiskCache* cache) const {
    const PartitionSupportClass* c = filesystemSupportClassForPartition(partition);
    return c ? c->usedBitmapForPartition(partition, cache) : nullptr;
}

std::string MSDataPartitionSupportClass::formattedParametersFromFormatParameters(const ValueDict& parameters) const {
    auto it = parameters.find(kFormatFilesystemSupportClass);
    const PartitionSupportClass* c =
        it != parameters.end() && it->second.isString() ? classOfName(it->second.string()) : nullptr;
    return c ? c->formattedParametersFromFormatParameters(parameters)
             : PartitionSupportClass::formattedParametersFromFormatParameters(parameters);
}
