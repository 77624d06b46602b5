#include "shared/support/NTFSPartitionSupportClass.h"

#include <cstring>
#include <mutex>

#include "base/Format.h"
#include "base/HVUsedBitmap.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/check.h"
#include "libntfs/file.h"
#include "libntfs/format.h"
#include "libntfs/index.h"
#include "libntfs/resize.h"
#include "libntfs/volume.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/QVLog.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/SupportContext.h"
#include "shared/support/SupportProgress.h"
#include "shared/support/VolumeGeometry.h"
#include "shared/support/VolumeLease.h"

namespace {

SupportProgress& ntfsProgress() {
    static SupportProgress p({"Resizing volume", "Relocating data"});
    return p;
}

void progressFunction(int phase, uint32_t value, void* data) {
    ntfsProgress().report(static_cast<PartOperation*>(data), phase, value);
}

// Why a volume must not change. The stored tree keeps the state, not the
// nodes, since per-partition values hold plain values.
enum class Hold { None, Dirty, Hibernated, Inconsistent, InUse, Oversized, Unreadable };

const char* holdName(Hold h) {
    switch (h) {
        case Hold::Dirty: return "Volume dirty";
        case Hold::Hibernated: return "Volume hibernated";
        case Hold::Inconsistent: return "Volume inconsistent";
        case Hold::InUse: return "Volume in use by Windows";
        case Hold::Oversized: return "Volume larger than its partition";
        case Hold::Unreadable: return "Volume unreadable";
        default: return "";
    }
}

const char* holdWarning(Hold h) {
    switch (h) {
        case Hold::Dirty:
            return "NTFS volume '%@' was not unmounted cleanly. You should run Windows and shutdown cleanly if you "
                   "want to alter this volume safely.";
        case Hold::Hibernated:
            return "NTFS volume '%@' holds a hibernated Windows. You should start Windows and shut it down fully "
                   "(not hibernate, and without Fast Startup) if you want to alter this volume safely.";
        case Hold::Inconsistent:
            return "NTFS volume '%@' is inconsistent. You should run Windows and get it to check and fix errors on "
                   "this volume.";
        case Hold::InUse:
            return "NTFS volume '%@' was left in use by Windows (Fast Startup or hibernation). You should start "
                   "Windows and shut it down fully if you want to alter this volume safely.";
        case Hold::Oversized:
            return "NTFS volume '%@' claims more sectors than its partition holds. Its partition is left as it is.";
        case Hold::Unreadable:
            return "NTFS volume '%@' cannot be read. You should run Windows and get it to check and fix errors on "
                   "this volume.";
        default: return "";
    }
}

// The per-partition value of a tree.
Value stateValue(Hold h) {
    ValueDict d;
    d["hold"] = Value(static_cast<int>(h));
    return Value(std::move(d));
}

Value analysedValue(uint64_t freeBytes, uint32_t cluster, uint32_t sector, uint32_t flags,
                    const std::optional<std::string>& version) {
    ValueDict d;
    d["hold"] = Value(0);
    d["free"] = Value(static_cast<unsigned long long>(freeBytes));
    d["cluster"] = Value(static_cast<unsigned long long>(cluster));
    d["sector"] = Value(static_cast<unsigned long long>(sector));
    d["flags"] = Value(static_cast<unsigned long long>(flags));
    if (version) d["version"] = Value(*version);
    return Value(std::move(d));
}

QVPropertyRef typeNode() {
    return QVProperty::propertyWithKey(kPropFSType, HVLocalized("Type"), "String", Value("NTFS"));
}

QVPropertyArray treeOfValue(const Value& v) {
    QVPropertyArray t;
    if (!v.isDict()) return t;
    const ValueDict& d = v.dict();
    auto number = [&](const char* k) -> uint64_t {
        auto it = d.find(k);
        return it != d.end() && it->second.isNumber() ? it->second.uint64Value() : 0;
    };
    const Hold hold = static_cast<Hold>(number("hold"));
    t.push_back(typeNode());
    if (hold != Hold::None) {
        t.push_back(QVProperty::propertyWithKey(kNTFSPropInconsistent, HVLocalized(holdName(hold)), "Boolean",
                                                Value(true)));
        return t;
    }
    t.push_back(QVProperty::propertyWithKey(kPropFreeCount, HVLocalized("Free space"), "Size (Bytes)",
                                            Value(static_cast<unsigned long long>(number("free")))));
    t.push_back(QVProperty::propertyWithKey(kPropClusterSize, HVLocalized("Cluster size"), "Size (Bytes)",
                                            Value(static_cast<unsigned long long>(number("cluster")))));
    t.push_back(QVProperty::propertyWithKey(kPropSectorSize, HVLocalized("Sector size"), "Size (Bytes)",
                                            Value(static_cast<unsigned long long>(number("sector")))));
    char flags[16];
    std::snprintf(flags, sizeof flags, "%04x", static_cast<unsigned>(number("flags")));
    t.push_back(QVProperty::propertyWithKey(kNTFSPropVolumeFlags, HVLocalized("Flags"), "String", Value(flags)));
    if (auto it = d.find("version"); it != d.end() && it->second.isString())
        t.push_back(QVProperty::propertyWithKey(kNTFSPropVersion, HVLocalized("Version"), "String", it->second));
    return t;
}

// Whether the root's hiberfil.sys holds a hibernation image: a Windows that
// hibernated (or shut down with Fast Startup) resumes from it with its own
// idea of the volume.
bool hibernated(ntfs_volume* v) {
    const int64_t ref = ntfs_dir_lookup(v, 5, 0, "hiberfil.sys");
    if (ref < 0) return false;
    ntfs_stream* s = ntfs_stream_open(v, ntfs_ref_lo(uint64_t(ref)), ntfs_ref_hi(uint64_t(ref)), kNTFSAttrData, "");
    if (!s) return false;
    uint8_t magic[4] = {};
    const bool read = ntfs_stream_size(s) >= 4 && ntfs_stream_read(s, 0, magic, 4) == 4;
    ntfs_stream_close(s);
    if (!read) return false;
    for (const char* m : {"hibr", "HIBR", "wake", "WAKE"})
        if (std::memcmp(magic, m, 4) == 0) return true;
    return false;
}

// Why a volume whose boot sector names NTFS, or cannot be read, did not
// open (the dirty log aside): it is held like a dirty one, never changed on
// a guess.
Hold holdOfUnopenable(const ntfs_volume* v, int code, uint64_t partitionBytes) {
    if (!v) return Hold::None;
    if (code == kNTFSErrorIO) return Hold::Unreadable;
    if (!ntfs_boot_is_ntfs(v->boot)) return Hold::None;
    if (code == kNTFSErrorLogVersion) return Hold::InUse;
    const uint64_t sector = uint64_t(v->boot[11]) | uint64_t(v->boot[12]) << 8;
    uint64_t total = 0;
    for (int i = 7; i >= 0; --i) total = total << 8 | v->boot[40 + i];
    if (code == kNTFSErrorNotNTFS && sector && total > partitionBytes / sector) return Hold::Oversized;
    return Hold::Unreadable;
}

// Why an open volume must not change beyond its log, which open checks.
// The dirty bit of $VOLUME_INFORMATION is no reason: a resize sets it
// itself, so that Windows checks the volume at its next start.
Hold holdOfOpenVolume(ntfs_volume* v) { return hibernated(v) ? Hold::Hibernated : Hold::None; }

// One engine volume, released on scope exit: closed (writing back) once
// opened, freed otherwise.
struct OpenVolume {
    ntfs_volume* v = ntfs_volume_alloc();
    bool opened = false;
    OpenVolume() = default;
    OpenVolume(const OpenVolume&) = delete;
    OpenVolume& operator=(const OpenVolume&) = delete;
    ~OpenVolume() { reset(); }
    bool open(DiskCache* cache, uint64_t offset, uint64_t size, const char* mode) {
        if (!v || !cache || !cache->cache()) return false;
        opened = ntfs_volume_open(v, cache->cache(), offset, size, mode) == 0;
        return opened;
    }
    int lastError() const { return v ? ntfs_volume_last_error(v) : kNTFSErrorNoMemory; }
    void reset() {
        if (!v) return;
        opened ? ntfs_volume_close(v) : ntfs_volume_free(v);
        v = nullptr;
    }
    ntfs_volume* take() {
        opened = false;
        return std::exchange(v, nullptr);
    }
    // Releases a volume that was only read: nothing is written back.
    void discard() {
        if (v) ntfs_volume_free(v);
        v = nullptr;
        opened = false;
    }
};

class NTFSSupportObject : public PartitionSupportObject {
public:
    explicit NTFSSupportObject(PartitionObj& partition) : partition_(partition) {}

    const PartitionSupportClass& filesystemSupportClass() const override { return NTFSPartitionSupportClass::shared(); }
    std::string failureReason() const override { return failureReason_; }

    std::optional<std::string> volumeName() override {
        auto v = cachedValueForKey(kNTFSVolumeNameKey);
        return v && v->isString() ? std::optional<std::string>(v->string()) : std::nullopt;
    }
    std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache*) override {
        auto v = cachedValueForKey(kNTFSPropertiesKey);
        return v ? treeOfValue(*v) : QVPropertyArray{};
    }
    std::optional<bool> filesystemIsValid(DiskCache* cache) override;
    std::optional<uint64_t> minimumVolumeSize() override {
        auto v = cachedValueForKey(kNTFSMinimumSizeKey);
        return v && v->isNumber() ? v->uint64Value() : 0;
    }
    std::optional<uint64_t> maximumVolumeSize() override {
        auto v = cachedValueForKey(kNTFSMaximumSizeKey);
        return v && v->isNumber() ? v->uint64Value() : kMaximumAfterFormat();
    }
    bool respondsToSetVolumeName() const override { return true; }
    bool setVolumeName(const std::string& name, DiskCache* cache) override;
    std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                   PartOperation* operation) override;
    std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict& parameters) override;
    std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict&) override { return kMaximumAfterFormat(); }
    std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict&) override {
        return NTFSPartitionSupportClass::kMinimumFormatBytes / blockSize();
    }
    std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                           uint32_t options) override;
    bool respondsToWillWritePartitionTable() const override { return true; }
    void willWritePartitionTable(DiskCache* cache) override;

    // The controller's value for this partition, reading the volume first
    // when it was never analysed.
    std::optional<Value> cachedValueForKey(const std::string& key);
    void readFilesystemData();

private:
    uint64_t kMaximumAfterFormat() const { return NTFSPartitionSupportClass::kMaximumFormatBytes / blockSize(); }
    uint64_t blockSize() const { return hv_partition_block_size(partition_); }
    uint64_t byteOffset() const { return partition_.base() * blockSize(); }
    uint64_t byteSize() const { return partition_.size() * blockSize(); }
    PartitionMapDeviceRef device() const {
        const PartitionMap* m = partition_.partitionMap();
        return m ? m->device() : nullptr;
    }
    // The name the warnings give: the volume's, else the partition's.
    std::string displayName() const {
        const PartitionMapDeviceRef disk = device();
        auto v = disk ? hv_support_controller().valueForKey(kNTFSVolumeNameKey, partition_, disk) : std::nullopt;
        return v && v->isString() ? v->string() : partition_.name();
    }
    void store(const std::string& key, std::optional<Value> value) {
        if (const PartitionMapDeviceRef disk = device()) hv_support_controller().setValue(std::move(value), key, partition_, disk);
    }
    void hold(Hold h) {
        store(kNTFSPropertiesKey, stateValue(h));
        if (const PartitionMapDeviceRef disk = device())
            hv_support_controller().addWarning(hv::format(HVLocalized(holdWarning(h)), displayName()), disk);
    }
    void scheduleAnalysis(std::unique_ptr<VolumeLease> lease);

    PartitionObj& partition_;
    std::string failureReason_;
};

std::optional<Value> NTFSSupportObject::cachedValueForKey(const std::string& key) {
    const PartitionMapDeviceRef disk = device();
    if (!disk) return std::nullopt;
    PartMapController& controller = hv_support_controller();
    auto v = controller.valueForKey(key, partition_, disk);
    if (!v && !controller.valueForKey(kNTFSAnalyzedKey, partition_, disk)) {
        readFilesystemData();
        v = controller.valueForKey(key, partition_, disk);
    }
    return v;
}

void NTFSSupportObject::readFilesystemData() {
    store(kNTFSAnalyzedKey, Value(true));
    auto lease = std::make_unique<VolumeLease>();
    if (!lease->borrow(hv_support_controller(), device(), &failureReason_)) return;
    OpenVolume vol;
    if (!vol.open(lease->cache(), byteOffset(), byteSize(), "r")) {
        if (vol.lastError() != kNTFSErrorDirty) {
            if (Hold h = holdOfUnopenable(vol.v, vol.lastError(), byteSize()); h != Hold::None) hold(h);
            return;
        }
        // The name, for the warning, from a volume opened as it is.
        OpenVolume named;
        if (named.open(lease->cache(), byteOffset(), byteSize(), "r!")) {
            char name[1024] = {};
            if (ntfs_volume_get_name(named.v, name, sizeof name) == 0)
                store(kNTFSVolumeNameKey, Value(name[0] ? std::string(name) : HVLocalized("Untitled")));
        }
        named.discard();
        hold(Hold::Dirty);
        return;
    }
    char name[1024] = {};
    if (ntfs_volume_get_name(vol.v, name, sizeof name) != 0)
        qv_log("ntfs: failed to get volume name");
    else
        store(kNTFSVolumeNameKey, Value(name[0] ? std::string(name) : HVLocalized("Untitled")));
    if (Hold h = holdOfOpenVolume(vol.v); h != Hold::None) {
        vol.discard();
        hold(h);
        return;
    }
    lease->holdVolume(vol.take(), [](void* v) { ntfs_volume_free(static_cast<ntfs_volume*>(v)); });
    scheduleAnalysis(std::move(lease));
}

void NTFSSupportObject::scheduleAnalysis(std::unique_ptr<VolumeLease> lease) {
    std::shared_ptr<PartMapController> controller = hv_support_controller_ref();
    std::weak_ptr<PartMapController> weak = controller;
    // The job owns the lease, which releases volume, cache and descriptor
    // once whether the job runs, is cancelled or is dropped unrun.
    std::shared_ptr<VolumeLease> owned(std::move(lease));
    PartitionObjRef partition = partition_.copyPartition();
    PartitionMapDeviceRef disk = device();
    const uint64_t bs = blockSize();
    const std::string name = displayName();
    controller->scheduleJob(
        [weak, owned, partition, disk, bs, name] {
            auto c = weak.lock();
            if (c && !c->currentJobCanceled()) {
                auto* v = static_cast<ntfs_volume*>(owned->volume());
                // What a cut resize leaves the next resize mends first: the
                // volume counts as consistent, its used clusters as counted.
                ntfs_check_findings found;
                if (ntfs_volume_check_findings(v, 0, &found) != 0 && (!found.mendable || v->used_clusters == 0)) {
                    c->addWarning(hv::format(HVLocalized(holdWarning(Hold::Inconsistent)), name), disk);
                    c->setValue(stateValue(Hold::Inconsistent), kNTFSPropertiesKey, *partition, disk);
                } else {
                    const uint64_t cluster = ntfs_volume_cluster_size(v), sector = ntfs_volume_sector_size(v);
                    const uint64_t used = ntfs_volume_used_clusters(v), total = ntfs_volume_num_clusters(v);
                    char version[16] = {};
                    std::optional<std::string> text;
                    if (ntfs_volume_get_version(v, version)) text = std::string(version);
                    c->setValue(analysedValue((total > used ? total - used : 0) * cluster, uint32_t(cluster),
                                              uint32_t(sector), ntfs_volume_get_flags(v), text),
                                kNTFSPropertiesKey, *partition, disk);
                    // Rounded up: a resize to the minimum must reach it.
                    c->setValue(Value(static_cast<unsigned long long>((ntfs_volume_minimum_size(v) + bs - 1) / bs)),
                                kNTFSMinimumSizeKey, *partition, disk);
                    c->setValue(Value(static_cast<unsigned long long>((0xFFFFFFFFull * cluster + sector) / bs)),
                                kNTFSMaximumSizeKey, *partition, disk);
                }
            }
            owned->release();
        },
        disk);
}

std::optional<bool> NTFSSupportObject::filesystemIsValid(DiskCache* cache) {
    if (auto reason = partition_.filesystemHoldReason()) {
        failureReason_ = *reason;
        return false;
    }
    auto stored = cachedValueForKey(kNTFSPropertiesKey);
    for (const QVPropertyRef& node : stored ? treeOfValue(*stored) : QVPropertyArray{})
        if (node->key() == kNTFSPropInconsistent) {
            failureReason_ = node->name();
            return false;
        }
    VolumeLease lease;
    if (!cache) {
        if (!lease.borrow(hv_support_controller(), device(), &failureReason_)) return false;
        cache = lease.cache();
    }
    OpenVolume vol;
    const bool opened = vol.open(cache, byteOffset(), byteSize(), "r");
    if (!opened)
        failureReason_ = vol.lastError() == kNTFSErrorDirty
                             ? HVLocalized(holdName(Hold::Dirty))
                             : HVLocalized("the partition holds no NTFS volume the engine recognises");
    vol.discard();
    return opened;
}

bool NTFSSupportObject::setVolumeName(const std::string& name, DiskCache* cache) {
    OpenVolume vol;
    if (!vol.open(cache, byteOffset(), byteSize(), "w")) {
        vol.reset();
        qv_log("couldn't open NTFS volume to change name");
        return false;
    }
    if (ntfs_volume_set_name(vol.v, name.c_str()) != 0) {
        qv_log("failed to set volume name for NTFS filesystem");
        return false;
    }
    vol.reset();
    return true;
}

std::optional<bool> NTFSSupportObject::formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                                  PartOperation* operation) {
    auto named = parameters.find(kFormatFilesystemSupportClass);
    if (named == parameters.end() || !named->second.isString() ||
        named->second.string() != NTFSPartitionSupportClass::shared().className()) {
        failureReason_ = HVLocalized("The format parameters name another filesystem.");
        return false;
    }
    if (!cache) {
        if (byteSize() < NTFSPartitionSupportClass::kMinimumFormatBytes ||
            byteSize() > NTFSPartitionSupportClass::kMaximumFormatBytes) {
            failureReason_ = HVLocalized("The partition is too small or too large for an NTFS volume.");
            return false;
        }
        return true;
    }
    PartOperationDelegate* d = operation ? operation->delegate() : nullptr;
    if (d) d->operationProgressIsIndeterminate();
    std::string name;
    if (auto it = parameters.find(kFormatVolumeName); it != parameters.end() && it->second.isString())
        name = it->second.string();
    OpenVolume vol;
    const bool made = vol.v && cache->cache() &&
                      ntfs_volume_format(vol.v, cache->cache(), byteOffset(), byteSize(), name.c_str()) == 0;
    if (d) d->operationProgress(1.0f);
    if (!made) {
        failureReason_ = HVLocalized("NTFS filesystem format failed.");
        return false;
    }
    vol.opened = true;
    vol.reset();
    return true;
}

std::optional<QVPropertyArray> NTFSSupportObject::filesystemPropertiesAfterFormat(const ValueDict& parameters) {
    std::string name;
    if (auto it = parameters.find(kFormatVolumeName); it != parameters.end() && it->second.isString())
        name = it->second.string();
    QVPropertyArray t;
    t.push_back(QVProperty::propertyWithKey(kPropVolumeName, HVLocalized("Volume name"), "String", Value(name)));
    t.push_back(typeNode());
    t.push_back(QVProperty::propertyWithKey(kPropClusterSize, HVLocalized("Cluster size"), "Size (Bytes)",
                                            Value(4096)));
    t.push_back(QVProperty::propertyWithKey(kPropSectorSize, HVLocalized("Sector size"), "Size (Bytes)", Value(512)));
    t.push_back(QVProperty::propertyWithKey(kNTFSPropVersion, HVLocalized("Version"), "String", Value("3.1")));
    return t;
}

std::optional<bool> NTFSSupportObject::resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                                          uint32_t) {
    PartitionMap* map = partition_.partitionMap();
    if (auto reason = partition_.filesystemHoldReason()) {
        failureReason_ = hv::format(HVLocalized("The NTFS volume cannot be resized: %@."), *reason);
        return false;
    }
    if (!cache) return map && map->resizePartitionWithID(partition_.partitionID(), blocks);

    OpenVolume vol;
    if (!vol.open(cache, byteOffset(), byteSize(), "w")) {
        failureReason_ = vol.lastError() == kNTFSErrorDirty
                             ? hv::format(HVLocalized("The NTFS volume cannot be resized: %@."),
                                          HVLocalized(holdName(Hold::Dirty)))
                             : HVLocalized("Unable to open filesystem");
        return false;
    }
    // Nothing is written to a volume Windows may still think it owns.
    if (Hold h = holdOfOpenVolume(vol.v); h != Hold::None) {
        vol.discard();
        failureReason_ = hv::format(HVLocalized("The NTFS volume cannot be resized: %@."), HVLocalized(holdName(h)));
        return false;
    }
    ntfs_check_findings found;
    if (ntfs_volume_check_findings(vol.v, 0, &found) != 0 && !found.mendable) {
        failureReason_ = HVLocalized("There are inconsistencies with this volume; repair your volume and try again");
        return false;
    }
    ntfsProgress().reset();
    if (ntfs_volume_resize(vol.v, blocks * blockSize(), progressFunction, operation) != 0) {
        const int code = vol.lastError();
        vol.reset();
        switch (code) {
            case kNTFSErrorTooFragmented:
                failureReason_ = HVLocalized(
                    "unable to resize the NTFS filesystem after failing to relocate data. Try running a "
                    "defragmenter on the volume or increase the size.");
                break;
            case kNTFSErrorIO:
                failureReason_ = HVLocalized(
                    "unable to resize the NTFS filesystem due to a disk error; either a bad block or a hardware "
                    "failure.");
                break;
            default:
                failureReason_ = hv::format(HVLocalized("unable to resize the NTFS filesystem (error %d). Please report."),
                                            code);
        }
        return false;
    }
    const bool consistent = ntfs_volume_check(vol.v, 0) == 0;
    vol.reset();
    if (!consistent) {
        failureReason_ = HVLocalized("integrity check after resize failed");
        return false;
    }
    return map && map->resizePartitionWithID(partition_.partitionID(), blocks);
}

void NTFSSupportObject::willWritePartitionTable(DiskCache* cache) {
    OpenVolume vol;
    if (!vol.open(cache, byteOffset(), byteSize(), "w!")) {
        qv_log("warning: couldn't update hidden sectors for NTFS volume");
        return;
    }
    const uint8_t* b = vol.v->boot;
    const uint32_t now = uint32_t(b[28]) | uint32_t(b[29]) << 8 | uint32_t(b[30]) << 16 | uint32_t(b[31]) << 24;
    const auto hidden = hv_hidden_sectors_to_write("NTFS", byteOffset(), ntfs_volume_sector_size(vol.v), now);
    if (hidden) ntfs_volume_set_hidden_sectors(vol.v, *hidden);
}

}  // namespace

const NTFSPartitionSupportClass& NTFSPartitionSupportClass::shared() {
    static const NTFSPartitionSupportClass c;
    return c;
}

std::shared_ptr<PartitionSupportObject> NTFSPartitionSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<NTFSSupportObject>(partition);
}

std::optional<uint64_t> NTFSPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const {
    const Value c = findPropertyValueForKey(partition.filesystemProperties(), kPropClusterSize);
    const Value s = findPropertyValueForKey(partition.filesystemProperties(), kPropSectorSize);
    uint64_t cluster = c.isNumber() ? c.uint64Value() : 0, sector = s.isNumber() ? s.uint64Value() : 0;
    if (cluster == 0) cluster = 4096;
    if (sector == 0) sector = 512;
    return hv_round_to_whole_units(bytes, sector, cluster);
}

std::shared_ptr<HVUsedBitmap> NTFSPartitionSupportClass::usedBitmapForPartition(PartitionObj& partition,
                                                                                DiskCache* cache) const {
    const uint64_t bs = hv_partition_block_size(partition);
    OpenVolume vol;
    if (!vol.open(cache, partition.base() * bs, partition.size() * bs, "r")) return nullptr;
    auto bitmap = std::make_shared<HVUsedBitmap>();
    const bool ok = ntfs_volume_get_used_bitmap(vol.v, bitmap->usedBitmap()) == 0;
    vol.discard();
    return ok ? bitmap : nullptr;
}
