/*
 * Reads, renames, formats, resizes and repairs FAT volumes inside a partition by driving the
 * libfat engine through a disk cache. A per-partition support object reads the volume once, then
 * leaves the layout record, resize refusal and minimum size as partition attributes or controller
 * values that later calls consult. Formatting and resizing run in two modes: without a cache they
 * only plan and update the partition map, with one they write to disk. The shared support class
 * creates these objects and holds the label conversions. A resize cut short is found through its
 * on-disk record and finished by a pending repair.
 */
#include "shared/support/FATPartitionSupportClass.h"

#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <mutex>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVUsedBitmap.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfat/fat_codepage.h"
#include "libfat/fat_error.h"
#include "libfat/fat_relocate.h"
#include "libfat/fat_resize.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/QVLog.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/SupportContext.h"
#include "shared/support/SupportProgress.h"
#include "shared/support/VolumeGeometry.h"
#include "shared/support/VolumeLease.h"
#include "shared/support/VolumeRepair.h"

namespace {

// One tracker serves the whole process, so resizeVolumeToSize resets it before it hands
// progressFunction to the engine.
SupportProgress& fatProgress() {
    static SupportProgress p({"Compacting data", "Moving data", "Moving FAT", "Initializing new FAT entries"});
    return p;
}

// Rounds up without adding to bytes first, so a size near the 64-bit limit cannot wrap: 1025 bytes
// in 512-byte blocks gives 2 + 1 = 3. The block size must not be 0.
uint64_t roundUpToBlocks(uint64_t bytes, uint64_t bs) { return bytes / bs + (bytes % bs ? 1 : 0); }

// Any value other than FAT12 and FAT16 reads as FAT32, so a caller with an unchecked type has to
// test it first, as filesystemPropertiesAfterFormat does.
const char* typeText(int type) { return type == FAT12 ? "FAT12" : type == FAT16 ? "FAT16" : "FAT32"; }

// Shared by the read of a real volume and the preview of a format, so both show the same rows in
// the same order. The planning branch of resizeVolumeToSize later finds rows by these keys and
// rewrites their values.
QVPropertyArray propertyTree(const std::string& volumeName, int type, uint64_t clusterSize, uint64_t clusters,
                             uint64_t fats, const std::string& oem, std::optional<uint64_t> freeBytes,
                             uint64_t dataOffset) {
    QVPropertyArray t;
    t.push_back(QVProperty::propertyWithKey(kPropVolumeName, HVLocalized("Volume name"), "String", Value(volumeName)));
    t.push_back(QVProperty::propertyWithKey(kPropFSType, HVLocalized("Type"), "String", Value(typeText(type))));
    t.push_back(QVProperty::propertyWithKey(kPropClusterSize, HVLocalized("Cluster size"), "Size (Bytes)",
                                            Value(static_cast<unsigned long long>(clusterSize))));
    t.push_back(QVProperty::propertyWithKey(kPropNumClusters, HVLocalized("Number of clusters"), "Number",
                                            Value(static_cast<unsigned long long>(clusters))));
    t.push_back(QVProperty::propertyWithKey(kFATPropNumFATs, HVLocalized("Number of FATs"), "Number",
                                            Value(static_cast<unsigned long long>(fats))));
    t.push_back(QVProperty::propertyWithKey(kFATPropOEMName, HVLocalized("OEM Name"), "String", Value(oem)));
    // A FAT32 free count that is not recorded is not counted here.
    if (freeBytes)
        t.push_back(QVProperty::propertyWithKey(kPropFreeCount, HVLocalized("Free space"), "Size (Bytes)",
                                                Value(static_cast<unsigned long long>(*freeBytes))));
    t.push_back(QVProperty::propertyWithKey(kFATPropDataOffset, HVLocalized("Data offset"), "Size (Bytes)",
                                            Value(static_cast<unsigned long long>(dataOffset))));
    return t;
}

// Why the engine will not resize the volume at all: a Null value when it will.
Value resizeRefusalOf(const fat_volume* v) {
    // FAT12 is refused before the boot sector fields are looked at, and the mirroring flag is
    // tested for FAT32 alone because the extended flags belong to the FAT32 layout. The answer is
    // stored with the partition, so resizeRefusal can give it later without opening the volume.
    if (fat_fs_type(v) == FAT12) return Value(HVLocalized("FAT12 volumes cannot be resized."));
    const fat_bpb& b = *fat_fs_get_bpb(v);
    if (fat_fs_type(v) == FAT32 && (b.ext_flags & FAT_EXT_NO_MIRRORING))
        return Value(HVLocalized("FAT32 volumes whose FAT copies are not mirrored cannot be resized."));
    return Value();
}

// The code comes from the caller but the detail comes from the engine's last message, so call this
// directly after the failed engine call, before another one can replace the message.
std::string fatErrorText(int code) {
    std::string text;
    switch (code) {
        case FAT_ERROR_INCONSISTENT: text = HVLocalized("the volume is inconsistent"); break;
        case FAT_ERROR_IO: text = HVLocalized("the disk could not be read"); break;
        case FAT_ERROR_NO_MEMORY: text = HVLocalized("there was not enough memory"); break;
        default: text = HVLocalized("the partition holds no FAT volume the engine recognises");
    }
    const std::string detail = fat_last_message();
    return detail.empty() ? text : text + " (" + detail + ")";
}

// Why the engine refused or stopped a resize, from its last error and message.
std::string resizeFailureText() {
    // Takes both the error code and the message from the engine's last-error state, so it has to
    // run before any other engine call.
    std::string text;
    switch (fat_last_error()) {
        case FAT_ERROR_INCONSISTENT:
            text = HVLocalized(
                "FAT filesystem resize failed because the volume is inconsistent. Check your filesystem "
                "for errors (using Disk Utility or Windows, for example).");
            break;
        case FAT_ERROR_IO:
            text = HVLocalized(
                "FAT filesystem resize failed because there was a problem reading or writing to the disk.");
            break;
        case FAT_ERROR_TOO_SMALL:
            text = HVLocalized(
                "FAT filesystem resize failed because there is not enough free space to shrink the "
                "filesystem to the requested size. Try again after increasing the size of the partition.");
            break;
        case FAT_ERROR_DAMAGED:
            text = HVLocalized(
                "FAT filesystem resize stopped while the volume's data was moving. Its record is kept on the "
                "disk: repairing the disk finishes the resize.");
            break;
        default: text = HVLocalized("FAT filesystem resize failed");
    }
    if (const char* detail = fat_last_message(); detail && *detail) text += std::string(" (") + detail + ")";
    return text;
}

// The tree of a volume whose first sector is a FAT boot sector that does not
// open: marked, so that the partition keeps its place and size.
QVPropertyArray damagedTree() {
    // Holds no cluster size or data offset, so roundSizeInBytes leaves sizes for such a partition
    // unchanged.
    return {QVProperty::propertyWithKey(kPropFSType, HVLocalized("Type"), "String", Value("FAT")),
            QVProperty::propertyWithKey(kNTFSPropInconsistent, HVLocalized("Volume damaged"), "Boolean", Value(true))};
}

// The open engine volume of one partition through a cache; freed on scope
// exit unless taken. Reads never write back: they are freed, not closed.
struct OpenVolume {
    // Set writeBack only on a volume opened for writing whose changes should reach the disk; it
    // decides between close and free when the scope ends.
    fat_volume* v = nullptr;
    bool writeBack = false;
    ~OpenVolume() { reset(); }
    void reset() {
        if (!v) return;
        writeBack ? fat_fs_close(v) : fat_fs_free(v);
        // Cleared so that the destructor does nothing after an explicit reset, which callers use
        // to write the volume out before they go on.
        v = nullptr;
    }
    // Hands ownership to the caller and leaves null behind, so the destructor will not free a
    // volume that a lease or the engine now holds.
    fat_volume* take() { return std::exchange(v, nullptr); }
};

// Support object for one partition. The getters fill themselves through readFilesystemData on
// first use, while the methods given a cache open the volume again through that cache and so see
// its current state.
class FATSupportObject : public PartitionSupportObject {
public:
    explicit FATSupportObject(PartitionObj& partition) : partition_(partition) {}

    const PartitionSupportClass& filesystemSupportClass() const override { return FATPartitionSupportClass::shared(); }
    std::string failureReason() const override { return failureReason_; }

    // After a failed read this stays empty: readFilesystemData does its work once and later calls
    // return at once.
    std::optional<std::string> volumeName() override {
        if (!volumeName_) readFilesystemData(nullptr);
        return volumeName_;
    }
    // A volume that could not be read yields an empty list rather than no value; a damaged FAT
    // volume yields the short marked tree.
    std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache* cache) override {
        if (!properties_) readFilesystemData(cache);
        return properties_ ? properties_ : std::optional<QVPropertyArray>(QVPropertyArray{});
    }
    std::optional<bool> filesystemIsValid(DiskCache* cache) override;
    std::optional<uint64_t> minimumVolumeSize() override;
    // A stored maximum of 0 means not known. If the read leaves it at 0, the current partition
    // size is returned, which allows no growth.
    std::optional<uint64_t> maximumVolumeSize() override {
        if (maximumSize_ == 0) readFilesystemData(nullptr);
        return maximumSize_ ? maximumSize_ : partition_.size();
    }
    bool respondsToSetVolumeName() const override { return true; }
    bool setVolumeName(const std::string& name, DiskCache* cache) override;
    std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                   PartOperation* operation) override;
    std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict& parameters) override;
    std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict&) override { return UINT64_MAX; }
    std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict&) override {
        const PartitionMap* m = partition_.partitionMap();
        const uint64_t media = m && m->device() ? m->device()->mediaBlockSize() : 512;
        // Turns 8401 media blocks into partition blocks, rounding down. With 512-byte blocks for
        // both the result is 8401; with 4096-byte media blocks and 512-byte partition blocks it is
        // 67208.
        return media * 8401 / blockSize();
    }
    std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                           uint32_t options) override;
    std::optional<std::string> resizeRefusal() override;
    bool respondsToWillWritePartitionTable() const override { return true; }
    void willWritePartitionTable(DiskCache* cache) override;

    // Reads label, tree, limits and geometry once; through `given` when there
    // is one, else through a descriptor and cache of the object's own.
    bool readFilesystemData(DiskCache* given);
    void fixPartitionTypeForFATType(int type);

private:
    uint64_t blockSize() const { return hv_partition_block_size(partition_); }
    // Falls back to 512 when there is no map or the map reports 0, so a format never starts from a
    // sector size of 0.
    uint32_t realBlockSize() const {
        const PartitionMap* m = partition_.partitionMap();
        return m && m->realBlockSize() ? m->realBlockSize() : 512;
    }
    uint64_t byteOffset() const { return partition_.base() * blockSize(); }
    uint64_t byteSize() const { return partition_.size() * blockSize(); }
    PartitionMapDeviceRef device() const {
        const PartitionMap* m = partition_.partitionMap();
        return m ? m->device() : nullptr;
    }
    // Looked up on first use. The result may be null, and both label conversions have a plain
    // ASCII path for that case.
    const fat_codepage* codepage() {
        if (!codepage_) codepage_ = hv_fat_codepage();
        return codepage_;
    }
    // Returns null for a missing cache as well as for a volume the engine rejects, so callers need
    // just one test.
    fat_volume* open(DiskCache* cache, const char* mode) const {
        return cache && cache->cache() ? fat_fs_open(cache->cache(), byteOffset(), byteSize(), mode) : nullptr;
    }
    // The lease is passed by reference because it is moved into the background job if the minimum
    // must be counted, and stays with the caller otherwise.
    void computeLimits(fat_volume* v, std::unique_ptr<VolumeLease>& lease);
    void scheduleMinimumJob(std::unique_ptr<VolumeLease> lease);

    // A reference, not a copy: the partition has to outlive this object. The background job takes
    // its own copy for that reason.
    PartitionObj& partition_;
    std::string failureReason_;
    std::optional<std::string> volumeName_;
    std::optional<QVPropertyArray> properties_;
    const fat_codepage* codepage_ = nullptr;
    uint64_t maximumSize_ = 0;
    // The first flag says a read was tried, the second how it ended. Together they make a failure
    // as lasting as a success for the life of the object.
    bool read_ = false;
    bool readOK_ = false;
};

bool FATSupportObject::readFilesystemData(DiskCache* given) {
    if (read_) return readOK_;
    // Set before the work starts, so that each early return below counts as the one attempt and
    // the disk is not read again by every getter.
    read_ = true;
    auto lease = std::make_unique<VolumeLease>();
    DiskCache* cache = given;
    if (!cache) {
        if (!lease->borrow(hv_support_controller(), device(), &failureReason_)) return false;
        cache = lease->cache();
    }
    OpenVolume vol;
    vol.v = open(cache, "r");
    if (!vol.v) {
        // Captured before the raw sector is read, while the engine's last error still describes
        // the failed open.
        const std::string why = fatErrorText(fat_last_error());
        uint8_t first[512];
        // Tells a broken FAT volume from something that is not FAT. A recognised boot sector gets
        // the marked tree; otherwise the properties stay unset. Both cases return false.
        if (cache->readFrom(byteOffset(), first, sizeof first) && fat_boot_looks_like_fat(first)) {
            failureReason_ = hv::format(HVLocalized("The FAT volume is damaged: %@."), why);
            properties_ = damagedTree();
        } else {
            failureReason_ = why;
        }
        return false;
    }
    const fat_bpb& b = *fat_fs_get_bpb(vol.v);
    const fat_codepage* cp = codepage();
    // The label and OEM fields are fixed widths of 11 and 8 bytes and need not end in a zero byte,
    // so the widths are passed along.
    volumeName_ = FATPartitionSupportClass::labelToUTF8(b.label, 11, cp);
    const std::string oem = FATPartitionSupportClass::labelToUTF8(b.oem_name, 8, cp);
    const int type = fat_fs_type(vol.v);
    std::optional<uint64_t> freeClusters;
    // FAT12 and FAT16 keep no free count in the boot area, so it is counted from the FAT. FAT32
    // records one, which spares a scan of a much larger table; if it is unset, the free space row
    // is left out.
    if (type != FAT32) {
        HVUsedBitmap bitmap;
        if (fat_fs_get_used_bitmap(vol.v, bitmap.usedBitmap(), nullptr) == 0) freeClusters = bitmap.usedBitmap()->free;
    } else if (b.free_count != FAT_UNSET) {
        freeClusters = b.free_count;
    }
    // Widened to 64 bits before multiplying, because the free byte count built from it can pass 32
    // bits. With 512-byte sectors and 8 per cluster a cluster is 4096 bytes, so 1000 free clusters
    // give 4,096,000 bytes.
    const uint64_t clusterBytes = uint64_t(b.bytes_per_sector) * b.sectors_per_cluster;
    std::optional<uint64_t> freeBytes;
    if (freeClusters) freeBytes = *freeClusters * clusterBytes;
    properties_ = propertyTree(*volumeName_, type, clusterBytes, fat_fs_cluster_count(vol.v), b.fat_count, oem,
                               freeBytes, fat_fs_data_offset(vol.v));

    fat_format_parameters record;
    // Zeroed first because the whole structure is stored byte for byte, so nothing undefined ends
    // up in the attribute.
    std::memset(&record, 0, sizeof record);
    fat_fs_get_format_parameters(vol.v, &record);
    hv_store_fat_format_parameters(partition_, record);
    // A resizable volume stores a Null value here, which resizeRefusal takes as no refusal since
    // it looks for a string.
    partition_.setAttributeValue(resizeRefusalOf(vol.v), kFATResizeRefusalKey);

    if (given) {
        // The job cannot keep the caller's cache: it reads through its own.
        lease.reset();
    } else {
        // The open volume moves into the lease together with the cache it reads through, so a
        // background count can go on using both after this call returns. Taking it out of the
        // local holder prevents a second free.
        lease->holdVolume(vol.take(), [](void* v) { fat_fs_free(static_cast<fat_volume*>(v)); });
    }
    // Without a lease the local holder still owns the volume and frees it on return, after the
    // limits are computed.
    fat_volume* v = lease ? static_cast<fat_volume*>(lease->volume()) : vol.v;
    computeLimits(v, lease);
    readOK_ = true;
    return true;
}

void FATSupportObject::computeLimits(fat_volume* v, std::unique_ptr<VolumeLease>& lease) {
    const uint64_t bs = blockSize();
    PartMapController& controller = hv_support_controller();
    const PartitionMapDeviceRef disk = device();
    // Minimum and maximum both become the current size, which leaves no room to resize, in line
    // with the refusal for FAT12.
    if (fat_fs_type(v) == FAT12) {
        maximumSize_ = partition_.size();
        if (disk) controller.setValue(Value(static_cast<unsigned long long>(partition_.size())), kFATMinimumSizeKey,
                                      partition_, disk);
        return;
    }
    // The largest size rounds down, so the engine can always reach it.
    maximumSize_ = fat_fs_compute_maximum_size(v) / bs;
    bool quick = true;
    // The flag goes in as a request for a quick answer. A result of 0 with the flag cleared means
    // the quick way gave none, and the slower count is left to the job below.
    const uint64_t minimum = fat_fs_compute_minimum_size(v, &quick, nullptr, nullptr);
    if (minimum != 0 || quick) {
        // Rounded up, as a smaller partition could not hold the volume: 1,000,001 bytes in
        // 512-byte blocks gives 1954, since 1953 blocks are only 999,936 bytes.
        if (disk) controller.setValue(Value(static_cast<unsigned long long>(roundUpToBlocks(minimum, bs))),
                                      kFATMinimumSizeKey, partition_, disk);
        return;
    }
    // A value already stored, including the 0 placeholder of a job still under way, keeps a second
    // count from being queued.
    if (!disk || controller.valueForKey(kFATMinimumSizeKey, partition_, disk)) return;
    // Counted in the background; 0 until the job has stored it.
    if (!lease) {
        // Reached when the caller lent its own cache, which may be gone before the job runs. The
        // volume is opened a second time through a leased cache; if that fails, no minimum is
        // stored.
        lease = std::make_unique<VolumeLease>();
        std::string why;
        if (!lease->borrow(controller, disk, &why)) return;
        fat_volume* own = open(lease->cache(), "r");
        if (!own) return;
        lease->holdVolume(own, [](void* p) { fat_fs_free(static_cast<fat_volume*>(p)); });
    }
    // The placeholder goes in before the job is scheduled; the other order could overwrite a
    // finished count with 0.
    controller.setValue(Value(0), kFATMinimumSizeKey, partition_, disk);
    scheduleMinimumJob(std::move(lease));
}

// Queues the slow count of the minimum size. The job captures neither this object nor its
// partition reference, so it may run after both are gone.
void FATSupportObject::scheduleMinimumJob(std::unique_ptr<VolumeLease> lease) {
    std::shared_ptr<PartMapController> controller = hv_support_controller_ref();
    // A weak reference, so a queued job does not keep the controller alive; if the controller has
    // gone, the job skips the count and just releases the lease.
    std::weak_ptr<PartMapController> weak = controller;
    // The job owns the lease; whether it runs, is cancelled or is dropped
    // unrun, the lease releases volume, cache and descriptor once.
    std::shared_ptr<VolumeLease> owned(std::move(lease));
    PartitionObjRef partition = partition_.copyPartition();
    PartitionMapDeviceRef disk = device();
    const uint64_t bs = blockSize();
    controller->scheduleJob(
        [weak, owned, partition, disk, bs] {
            auto c = weak.lock();
            if (c && !c->currentJobCanceled()) {
                // Polled by the engine during the count: nonzero means go on, 0 means the job was
                // cancelled. It captures nothing, so it can serve as a plain function pointer, and
                // the controller arrives through the data argument.
                auto stillWanted = [](uint64_t, uint64_t, void* data) -> int {
                    return !static_cast<PartMapController*>(data)->currentJobCanceled();
                };
                bool quick = false;
                const uint64_t minimum = fat_fs_compute_minimum_size(static_cast<fat_volume*>(owned->volume()), &quick,
                                                                     stillWanted, c.get());
                // A result of 0 is not stored, so the placeholder stays and readers keep seeing
                // the minimum as unknown.
                if (minimum != 0)
                    c->setValue(Value(static_cast<unsigned long long>(roundUpToBlocks(minimum, bs))),
                                kFATMinimumSizeKey, *partition, disk);
            }
            // Gives the volume, cache and descriptor back as soon as the count ends, without
            // waiting for the scheduler to destroy the job.
            owned->release();
        },
        disk);
}

std::optional<bool> FATSupportObject::filesystemIsValid(DiskCache* cache) {
    OpenVolume vol;
    // A given cache forces a fresh open, so the answer reflects what that cache holds now. Without
    // one, the remembered result of the single read is returned.
    if (cache) {
        vol.v = open(cache, "r");
        if (!vol.v) failureReason_ = fatErrorText(fat_last_error());
        return vol.v != nullptr;
    }
    return readFilesystemData(nullptr);
}

// Returns blocks, with 0 standing for not known: no device, an unreadable volume or a count still
// running. The value is kept by the controller rather than by this object, so a new support object
// can find it again.
std::optional<uint64_t> FATSupportObject::minimumVolumeSize() {
    PartMapController& controller = hv_support_controller();
    const PartitionMapDeviceRef disk = device();
    if (!disk) return 0;
    auto stored = controller.valueForKey(kFATMinimumSizeKey, partition_, disk);
    if (!stored) {
        readFilesystemData(nullptr);
        stored = controller.valueForKey(kFATMinimumSizeKey, partition_, disk);
    }
    return stored && stored->isNumber() ? stored->uint64Value() : 0;
}

bool FATSupportObject::setVolumeName(const std::string& name, DiskCache* cache) {
    OpenVolume vol;
    vol.v = open(cache, "w");
    if (!vol.v) return false;
    vol.writeBack = true;
    // Eleven label bytes padded with blanks, plus a terminating zero.
    char label[12];
    FATPartitionSupportClass::convertVolumeName(name, codepage(), label);
    const bool ok = fat_fs_set_label(vol.v, label) == 0;
    // Closed here rather than at the end of the scope, so the volume has been written back by the
    // time the method returns.
    vol.reset();
    if (!ok) failureReason_ = HVLocalized("The volume name could not be written.");
    return ok;
}

// Without a cache this checks that a FAT volume fits and gives the partition the matching type, so
// the map can show the planned format. With a cache it also creates the volume on disk.
std::optional<bool> FATSupportObject::formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                                 PartOperation* operation) {
    auto named = parameters.find(kFormatFilesystemSupportClass);
    if (named == parameters.end() || !named->second.isString() ||
        named->second.string() != FATPartitionSupportClass::shared().className()) {
        failureReason_ = HVLocalized("The format parameters name another filesystem.");
        return false;
    }
    fat_format_parameters record;
    std::memset(&record, 0, sizeof record);
    // Only the sector size is set; the remaining layout fields stay 0 when the record goes to the
    // engine, which fills in its choice.
    record.bytes_per_sector = realBlockSize();
    int type;
    if (!cache) {
        if (fat_fs_compute_format_parameters(byteSize(), &record) != 0) {
            failureReason_ = HVLocalized("The partition is too small or too large for a FAT volume.");
            return false;
        }
        type = record.type;
    } else {
        PartOperationDelegate* d = operation ? operation->delegate() : nullptr;
        if (d) d->operationProgressIsIndeterminate();
        auto name = parameters.find(kFormatVolumeName);
        if (name != parameters.end() && name->second.isString())
            FATPartitionSupportClass::convertVolumeName(name->second.string(), codepage(), record.label);
        else
            std::memcpy(record.label, "NO NAME    ", 12);
        OpenVolume vol;
        vol.v = fat_fs_create(cache->cache(), byteOffset(), byteSize(), &record);
        if (d) d->operationProgress(1.0f);
        if (!vol.v) {
            failureReason_ = HVLocalized("FAT filesystem format failed");
            return false;
        }
        // Set only once creation has succeeded, so that leaving the scope closes the volume and
        // writes it.
        vol.writeBack = true;
        // The engine leaves the drive geometry 0, which some systems (and
        // mtools) refuse; give the usual translated geometry.
        if (vol.v->bpb.sectors_per_track == 0 || vol.v->bpb.heads == 0) {
            vol.v->bpb.sectors_per_track = 63;
            vol.v->bpb.heads = 255;
            // Marks the boot sector as changed; the new geometry would otherwise not be known to
            // need writing on close.
            vol.v->bpb_dirty = 1;
        }
        // The type and the final layout are read while the volume is still open, because the reset
        // below closes it and the pointer becomes invalid.
        type = fat_fs_type(vol.v);
        fat_fs_get_format_parameters(vol.v, &record);
        vol.reset();
        hv_store_fat_format_parameters(partition_, record);
    }
    // Runs for planned and real formats alike, since the FAT width, and with it the right
    // partition type, follows from the volume size.
    fixPartitionTypeForFATType(type);
    return true;
}

// Predicts the tree a format would produce without touching the disk. It returns no value when the
// engine finds no layout for the partition's size.
std::optional<QVPropertyArray> FATSupportObject::filesystemPropertiesAfterFormat(const ValueDict& parameters) {
    fat_format_parameters record;
    std::memset(&record, 0, sizeof record);
    record.bytes_per_sector = realBlockSize();
    if (fat_fs_compute_format_parameters(byteSize(), &record) != 0) return std::nullopt;
    // Without this check typeText would present an unknown type as FAT32.
    if (record.type != FAT12 && record.type != FAT16 && record.type != FAT32)
        throw HVException("NSInternalInconsistencyException", "Oops!");
    // The name as the label will hold it.
    char label[12];
    if (auto it = parameters.find(kFormatVolumeName); it != parameters.end() && it->second.isString())
        FATPartitionSupportClass::convertVolumeName(it->second.string(), codepage(), label);
    else
        std::memcpy(label, "NO NAME    ", 12);
    // Converting to label bytes and back shows the effect of upper case, replacement and trimming:
    // "my/disk" is stored as "MY_DISK" plus four blanks and shown as "MY_DISK".
    const std::string name = FATPartitionSupportClass::labelToUTF8(label, 11, codepage());
    const uint64_t clusterBytes = uint64_t(record.sectors_per_cluster) * record.bytes_per_sector;
    // The OEM name may fill all 8 bytes with no terminator, hence the bounded length.
    return propertyTree(name, record.type, clusterBytes, record.cluster_count, record.fat_count,
                        std::string(record.oem_name, strnlen(record.oem_name, 8)),
                        uint64_t(record.free_clusters) * clusterBytes, record.data_offset);
}

// Plain function for the engine's callback; the data pointer is the operation that
// resizeVolumeToSize passed to the engine.
void progressFunction(int phase, uint32_t value, void* data) {
    fatProgress().report(static_cast<PartOperation*>(data), phase, value);
}

// The volume is read only when no layout record is stored yet. If there is still none afterwards,
// the read failed and its reason becomes the refusal. On success a record is present, which the
// planning branch of resizeVolumeToSize depends on.
std::optional<std::string> FATSupportObject::resizeRefusal() {
    if (!hv_fat_format_parameters(partition_)) readFilesystemData(nullptr);
    if (!hv_fat_format_parameters(partition_))
        return hv::format(HVLocalized("The FAT volume cannot be read (%@)."), failureReason_);
    if (const Value* why = partition_.attributeValueForKey(kFATResizeRefusalKey); why && why->isString())
        return why->string();
    return std::nullopt;
}

// With a cache the volume on disk is resized; without one the outcome is computed from the stored
// record and written into the property tree. Both ways finish by changing the partition's size in
// the map.
std::optional<bool> FATSupportObject::resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                                         uint32_t) {
    if (auto why = resizeRefusal()) {
        failureReason_ = *why;
        return false;
    }
    const uint64_t bs = blockSize();
    const uint64_t bytes = blocks * bs;
    fat_format_parameters record;
    std::memset(&record, 0, sizeof record);
    if (cache) {
        OpenVolume vol;
        vol.v = open(cache, "w");
        if (!vol.v) {
            failureReason_ = HVLocalized("Unable to open filesystem");
            return false;
        }
        fat_resize_plan plan;
        // Asks for the plan before anything is written, so a size the engine refuses leaves the
        // volume and map alone.
        if (fat_fs_resize_check(vol.v, bytes, &plan) != 0) {
            failureReason_ = hv::format(HVLocalized("The FAT volume cannot take that size (%@)."),
                                        std::string(fat_last_message()));
            return false;
        }
        // A grow whose FAT copies must grow shifts the data area with a
        // record in the last sectors of the grown partition: the map gets the
        // new size first, so that a repair finds the record where the map
        // ends the partition.
        if (plan.shift > 0 && blocks > partition_.size()) {
            // The walk the resize begins with, before the map names the
            // grown extent: a damaged tree leaves the disk as it was.
            if (fat_fs_check_tree(vol.v) != 0) {
                failureReason_ = resizeFailureText();
                return false;
            }
            // The grown size is written from a copy of the map. The map in memory changes at the
            // end of the method, so a failed resize does not leave it showing the new size.
            PartitionMap* map = partition_.partitionMap();
            std::shared_ptr<PartitionMap> grown = map ? map->copy() : nullptr;
            // The flush is part of the condition: the new map must have left the cache before any
            // data moves, or an interruption could leave a record outside the partition the disk
            // describes.
            if (!grown || !grown->resizePartitionWithID(partition_.partitionID(), blocks) ||
                !grown->writePartitionMapWithDiskCache(cache) || !cache->flush()) {
                failureReason_ = HVLocalized("The partition map could not be written with the grown partition.");
                return false;
            }
        }
        fatProgress().reset();
        // The volume is handed over to the engine, so after a failure the local holder is empty
        // and does not free it. The returned pointer replaces the old one.
        fat_volume* resized = fat_fs_resize(vol.take(), bytes, progressFunction, operation);
        if (!resized) {
            failureReason_ = resizeFailureText();
            return false;
        }
        vol.v = resized;
        vol.writeBack = true;
        // Read before the reset closes the volume, then stored so that later planning starts from
        // the new layout.
        fat_fs_get_format_parameters(resized, &record);
        vol.reset();
        hv_store_fat_format_parameters(partition_, record);
    } else if (auto stored = hv_fat_format_parameters(partition_)) {
        // The layout the engine will give the volume, as the map shows it.
        fat_resize_plan plan;
        if (fat_plan_resize(&*stored, bytes, &plan) != 0) {
            failureReason_ = hv::format(HVLocalized("The FAT volume cannot take that size (%@)."),
                                        std::string(fat_last_message()));
            return false;
        }
        // A working copy. The stored record keeps describing the volume as it is on disk, so
        // planning several sizes in turn starts from the same figures each time.
        record = *stored;
        // Free space changes by the difference in clusters, in signed arithmetic and not below 0.
        // With 1000 free of 5000, shrinking to 4500 leaves 500, and shrinking to 3000 would give
        // -1000 and is held at 0. An unset count stays unset.
        const uint64_t freeClusters =
            record.free_clusters == FAT_UNSET
                ? FAT_UNSET
                : uint64_t(std::max<int64_t>(0, int64_t(record.free_clusters) + int64_t(plan.cluster_count) -
                                                    int64_t(record.cluster_count)));
        record.cluster_count = plan.cluster_count;
        record.fat_size = plan.fat_size;
        record.total_sectors = plan.total_sectors;
        const uint64_t clusterBytes = uint64_t(record.sectors_per_cluster) * record.bytes_per_sector;
        // The existing rows are updated in place, leaving name, type and cluster size as they
        // were, since a resize does not alter them.
        for (const auto& node : partition_.filesystemProperties()) {
            if (!node) continue;
            if (node->key() == kPropNumClusters)
                node->setValue(Value(static_cast<unsigned long long>(record.cluster_count)));
            else if (node->key() == kPropFreeCount && freeClusters != FAT_UNSET)
                node->setValue(Value(static_cast<unsigned long long>(freeClusters * clusterBytes)));
            else if (node->key() == kFATPropDataOffset)
                node->setValue(Value(static_cast<unsigned long long>(uint64_t(plan.first_data_sector) *
                                                                     record.bytes_per_sector)));
        }
    }
    // Last step of both branches, reached only when the volume or its plan has succeeded; a
    // missing map makes the result false.
    PartitionMap* map = partition_.partitionMap();
    return map && map->resizePartitionWithID(partition_.partitionID(), blocks);
}

// Brings the volume's hidden sector count, the number of sectors before the partition, into line
// with the partition's position before the map is written. A volume that cannot be opened is
// logged and does not stop the write.
void FATSupportObject::willWritePartitionTable(DiskCache* cache) {
    // Writable, since only such a volume writes its boot sector on close;
    // left unchanged it is freed, and nothing is written.
    OpenVolume vol;
    vol.v = open(cache, "w");
    if (!vol.v) {
        qv_log("warning: couldn't update hidden sectors for FAT volume");
        return;
    }
    const fat_bpb* bpb = fat_fs_get_bpb(vol.v);
    const auto hidden = hv_hidden_sectors_to_write("FAT", byteOffset(), bpb->bytes_per_sector, bpb->hidden_sectors);
    // No value means there is nothing to change. writeBack is still false here, so the volume is
    // freed and not written.
    if (!hidden) return;
    fat_fs_set_hidden_sectors(vol.v, *hidden);
    vol.writeBack = true;
}

// Gives the partition a type that fits the FAT width but keeps one that already does, so hidden
// and other variants survive. The first entry of each list is the default: a FAT32 volume under
// 0x0B stays as it is, while one under 0x07 gets 0x0C.
void FATSupportObject::fixPartitionTypeForFATType(int type) {
    struct Family {
        std::vector<uint8_t> codes;
        std::vector<const char*> names;
    };
    static const Family fat12{{0x01, 0x11, 0x8D, 0xAA},
                              {"DOS_FAT_12", "DOS_FAT_12_Hidden", "DOS_FAT_12_FreeDOS", "Olivetti_Service_Partition"}};
    static const Family fat16{{0x0E, 0x06, 0x16, 0x92, 0x04, 0x14, 0x90, 0x24, 0x56, 0x1E, 0x9A},
                              {"Windows_FAT_16", "DOS_FAT_16", "DOS_FAT_16_Hidden", "DOS_FAT_16_FreeDOS",
                               "DOS_FAT_16_S", "DOS_FAT_16_S_Hidden", "DOS_FAT_16_S_FreeDOS",
                               "NEC_FAT_16_Big_Sectors", "ATT_FAT_16_Big_Sectors", "Windows_FAT_16_Hidden",
                               "Windows_FAT_16_FreeDOS"}};
    static const Family fat32{{0x0C, 0x0B, 0x1B, 0x97, 0x1C, 0x98},
                              {"Windows_FAT_32", "DOS_FAT_32", "DOS_FAT_32_Hidden", "DOS_FAT_32_FreeDOS",
                               "Windows_FAT_32_Hidden", "Windows_FAT_32_FreeDOS"}};
    const Family& f = type == FAT12 ? fat12 : type == FAT16 ? fat16 : fat32;
    // A GPT partition has only its MBR type adjusted here; the search by type name below is for
    // the other maps.
    if (auto* g = dynamic_cast<GPTPartitionObj*>(&partition_)) {
        for (uint8_t c : f.codes)
            if (g->mbrType() == c) return;
        g->setMBRType(f.codes.front());
        return;
    }
    for (const char* n : f.names)
        if (partition_.type() == n) return;
    if (PartitionMap* map = partition_.partitionMap()) map->changeTypeOfPartition(partition_.partitionID(), f.names.front());
}

// Upper case of one code point, as text ("ß" becomes "SS").
std::u32string upperCase(char32_t c) {
    // One letter becomes two here, which is why the function returns a string and
    // convertVolumeName may end up with more characters than it was given.
    if (c == U'\u00DF') return U"SS";
    // Created once and kept for the life of the process. Using a separate locale leaves the
    // program's own locale untouched and makes the result independent of it.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) return std::u32string(1, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)));
    // Fallback when that locale does not exist: just a to z change, for example 97 to 65, and
    // other characters pass through.
    return std::u32string(1, c >= U'a' && c <= U'z' ? c - 32 : c);
}

std::u32string decodeUTF8(const std::string& s) {
    // A malformed or cut sequence becomes "_" for its first byte.
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        // The number of continuation bytes, read from the lead byte's top bits, or -1 for a byte
        // that cannot start a sequence. For C3 A9 it is 1, the mask 0x3F >> 1 leaves 3 from C3,
        // and 3 << 6 joined with 0x29 gives U+00E9.
        const int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        char32_t c = n <= 0 ? b : b & (0x3F >> n);
        // Checks that the whole sequence lies inside the string before the loop reads its later
        // bytes.
        bool ok = n >= 0 && i + n < s.size();
        for (int k = 1; ok && k <= n; k++) {
            if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) ok = false;
            else c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        }
        if (!ok) {
            out.push_back(U'_');
            // Moves on by one byte only, so the rest of a broken sequence is examined again. A cut
            // E2 82 gives two underscores, as 82 cannot start a character either.
            i++;
            continue;
        }
        out.push_back(c);
        i += n + 1;
    }
    return out;
}

// Reverse of decodeUTF8, picking one to four bytes by the size of the code point: U+00E9 becomes
// C0 | 3 and 80 | 0x29, that is C3 A9.
std::string encodeUTF8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// Built on first use and kept until the program ends, so the pointers given out by
// registerFilesystemSupportClasses and hv_fat_pending_resize stay valid.
const FATPartitionSupportClass& FATPartitionSupportClass::shared() {
    static const FATPartitionSupportClass c;
    return c;
}

// The new object keeps a reference to the partition, so it must not be used after the partition is
// destroyed.
std::shared_ptr<PartitionSupportObject> FATPartitionSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<FATSupportObject>(partition);
}

std::optional<uint64_t> FATPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const {
    const Value offset = findPropertyValueForKey(partition.filesystemProperties(), kFATPropDataOffset);
    const Value cluster = findPropertyValueForKey(partition.filesystemProperties(), kPropClusterSize);
    // Without both numbers, as in the tree of a damaged volume, there is no cluster grid to round
    // to and the size is returned unchanged.
    if (!offset.isNumber() || !cluster.isNumber()) return bytes;
    return hv_round_to_whole_units(bytes, offset.uint64Value(), cluster.uint64Value());
}

// Returns null when there is no cache, the volume does not open or its FAT cannot be read. The
// bitmap is a separate object, so it remains usable after the volume is freed on return.
std::shared_ptr<HVUsedBitmap> FATPartitionSupportClass::usedBitmapForPartition(PartitionObj& partition,
                                                                               DiskCache* cache) const {
    const uint64_t bs = hv_partition_block_size(partition);
    if (!cache || !cache->cache()) return nullptr;
    OpenVolume vol;
    vol.v = fat_fs_open(cache->cache(), partition.base() * bs, partition.size() * bs, "r");
    if (!vol.v) return nullptr;
    auto bitmap = std::make_shared<HVUsedBitmap>();
    if (fat_fs_get_used_bitmap(vol.v, bitmap->usedBitmap(), nullptr) != 0) return nullptr;
    return bitmap;
}

std::optional<uint32_t> FATPartitionSupportClass::hiddenSectorsForBase(uint64_t base, uint32_t bytesPerSector) {
    // Past 2^55 blocks no sector size brings the value under 2^32.
    if (base > (UINT64_MAX >> 9)) return std::nullopt;
    // The base counts 512-byte blocks whatever the volume's sector size: base 2048 is byte
    // 1,048,576, which is 256 sectors of 4096 bytes. The test above keeps this multiplication from
    // wrapping.
    return hv_hidden_sectors_for_offset(base * 512, bytesPerSector);
}

// Turns a fixed-width label field into text, stopping at a zero byte and dropping trailing blanks,
// so "MY DISK" padded to 11 bytes comes back as "MY DISK". If the code page conversion fails, the
// result is empty.
std::string FATPartitionSupportClass::labelToUTF8(const char* bytes, size_t length, const fat_codepage* codepage) {
    size_t n = strnlen(bytes, length);
    std::string out;
    if (codepage) {
        // Room for 11 characters of up to 4 bytes in UTF-8 and a terminator. The callers here pass
        // lengths of 8 and 11; a longer field would need a larger buffer.
        char buffer[4 * 11 + 1] = {};
        if (fat_codepage_to_utf8(codepage, bytes, static_cast<int>(n), buffer, sizeof buffer, nullptr,
                                 FAT_CP_REPLACE) == 0)
            out = buffer;
    } else {
        // Without a code page the meaning of bytes from 0x80 up is unknown, so each is shown as a
        // question mark.
        for (size_t k = 0; k < n; k++) out.push_back(static_cast<uint8_t>(bytes[k]) < 0x80 ? bytes[k] : '?');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Makes an 11-byte label in upper case, padded with blanks, plus a terminating zero. Surrounding
// white space goes first, then the text is converted, then characters a label may not hold are
// replaced. An empty name gives 11 blanks.
void FATPartitionSupportClass::convertVolumeName(const std::string& name, const fat_codepage* codepage,
                                                 char output[12]) {
    std::u32string wide;
    for (char32_t c : decodeUTF8(name)) wide += upperCase(c);
    auto blank = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f'; };
    size_t first = 0, last = wide.size();
    while (first < last && blank(wide[first])) first++;
    while (last > first && blank(wide[last - 1])) last--;
    const std::string upper = encodeUTF8(wide.substr(first, last - first));

    char bytes[12] = {};
    char replacement = '_';
    if (codepage) {
        char r[4] = {};
        // Looks up how the code page writes an underscore; if it has none, the ASCII one set above
        // is kept.
        if (fat_codepage_from_utf8(codepage, "_", 1, r, sizeof r, nullptr, FAT_CP_FAIL) == 0 && r[0]) replacement = r[0];
        // A failed conversion clears whatever was partly written, so the label comes out blank
        // rather than cut at an arbitrary point.
        if (fat_codepage_from_utf8(codepage, upper.c_str(), static_cast<int>(upper.size()), bytes, sizeof bytes,
                                   nullptr, FAT_CP_UNDERSCORE) != 0)
            std::memset(bytes, 0, sizeof bytes);
    } else {
        size_t k = 0;
        for (char32_t c : decodeUTF8(upper)) {
            // Each character takes one byte on this path, so stopping at 11 cannot split one.
            if (k == 11) break;
            bytes[k++] = c < 0x80 ? static_cast<char>(c) : '_';
        }
    }
    size_t n = strnlen(bytes, 11);
    static const char forbidden[] = "\"*+,./:;<=>?[\\]|";
    for (size_t k = 0; k < n; k++) {
        const uint8_t b = static_cast<uint8_t>(bytes[k]);
        // Bytes from 0x80 up are left alone because they are code page characters. Control
        // characters are caught by the first test.
        if (b < 0x20 || (b < 0x80 && std::strchr(forbidden, b))) bytes[k] = replacement;
    }
    // In a FAT directory 0xE5 as the first name byte marks a deleted entry, so the format stores
    // 0x05 in its place.
    if (n > 0 && static_cast<uint8_t>(bytes[0]) == 0xE5) bytes[0] = 0x05;
    for (size_t k = n; k < 11; k++) bytes[k] = ' ';
    std::memcpy(output, bytes, 11);
    output[11] = 0;
}

// Keeps the layout as raw bytes on the partition, where support objects created later can find it.
void hv_store_fat_format_parameters(PartitionObj& partition, const fat_format_parameters& record) {
    ValueData bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    partition.setAttributeValue(Value(std::move(bytes)), kFATFormatParametersKey);
}

std::optional<fat_format_parameters> hv_fat_format_parameters(const PartitionObj& partition) {
    const Value* v = partition.attributeValueForKey(kFATFormatParametersKey);
    // The size must match exactly before the bytes are copied back, so an attribute of another
    // kind or length counts as no record.
    if (!v || !v->isData() || v->data().size() != sizeof(fat_format_parameters)) return std::nullopt;
    fat_format_parameters record;
    std::memcpy(&record, v->data().data(), sizeof record);
    return record;
}

namespace {

// Finishes a FAT resize whose data area was shifting when it was cut.
class FATResizeRepair : public PendingRepair {
public:
    FATResizeRepair(uint64_t offset, uint64_t size, std::string command)
        : offset_(offset), size_(size), command_(std::move(command)) {}
    std::string command() const override { return command_; }
    // Succeeds only if all three steps do: pending cache contents are flushed, the engine
    // completes the move from its record, and the result is flushed. On failure the reason is
    // written if the caller asked for one.
    bool finish(DiskCache& cache, std::string* why) override {
        if (cache.cache() && cache.flush() && fat_fs_finish_resize(cache.cache(), offset_, size_, nullptr, nullptr) == 0 &&
            cache.flush())
            return true;
        if (why) *why = fat_last_message()[0] ? fat_last_message() : HVLocalized("the volume could not be written");
        return false;
    }

private:
    uint64_t offset_, size_;
    std::string command_;
};

}  // namespace

// Looks for the record an interrupted resize left on disk and wraps it in a repair. The partition
// extents come from the map, which is why resizeVolumeToSize writes the grown map before data
// moves. Both FAT and Microsoft data partition classes are searched, since either may hold a FAT
// volume.
PendingRepairRef hv_fat_pending_resize(DiskCache& cache, const PartitionMap& map) {
    return hv_first_pending_volume_repair(
        cache, map, {&FATPartitionSupportClass::shared(), &MSDataPartitionSupportClass::shared()},
        [](struct cache* c, uint64_t offset, uint64_t bytes) { return fat_fs_resize_pending(c, offset, bytes); },
        [](uint64_t offset, uint64_t bytes, std::string command) -> PendingRepairRef {
            return std::make_shared<FATResizeRepair>(offset, bytes, std::move(command));
        },
        "The FAT volume at block %llu was being resized when it was cut short; a repair finishes it.");
}

void registerFilesystemSupportClasses() {
    static std::once_flag once;
    // Repeated or simultaneous calls register each class once; later callers wait until the first
    // has finished.
    std::call_once(once, [] {
        PartitionSupportClass::registerClass(&FATPartitionSupportClass::shared());
        PartitionSupportClass::registerClass(&MSDataPartitionSupportClass::shared());
        PartitionSupportClass::registerClass(&NTFSPartitionSupportClass::shared());
        PartitionSupportClass::registerClass(&HFSPartitionSupportClass::shared());
        PartitionSupportClass::registerClass(&HFSXPartitionSupportClass::shared());
    });
}
