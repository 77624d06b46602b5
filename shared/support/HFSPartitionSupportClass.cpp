/*
 * Describes, checks, renames, resizes, moves and formats HFS, HFS+ and HFSX volumes through
 * libhfs, for one partition at a time. The first question about a partition triggers a single
 * read, whose results (name, property tree, size limits) are kept for later answers; a volume
 * found damaged is put on hold, which pins its size. Edits open the volume again in the disk cache
 * and count as done once closing it succeeds. Resizes of a wrapped volume work out the partition's
 * new start from the wrapper layout, and a wrapper cut short becomes a pending repair. Failure
 * texts come from the engine's error ring.
 */
#include "shared/support/HFSPartitionSupportClass.h"

#include <cstring>
#include <mutex>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVUUID.h"
#include "base/HVUsedBitmap.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consist.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_identity.h"
#include "libhfs/hfs_open.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_used.h"
#include "libhfs/hfs_wrapper.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/QVLog.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/SupportContext.h"
#include "shared/support/SupportProgress.h"
#include "shared/support/VolumeLease.h"
#include "shared/support/VolumeRepair.h"

namespace {

// The titles are indexed by the operation number that resizeProgress passes on, so their order has
// to follow the engine's HFS_PROGRESS_ values, the last being HFS_PROGRESS_SHRINKING. One instance
// serves every resize, which is why resizeVolumeToSize resets it before it starts.
SupportProgress& hfsProgress() {
    static SupportProgress p({"Checking filesystem", "Compacting filesystem", "Mounting filesystem",
                              "Moving filesystem", "Building HFS wrapper", "Growing filesystem structures",
                              "Shrinking filesystem structures"});
    return p;
}

constexpr uint64_t kWrapperLimitBytes = HFS_WRAPPER_MAX_BYTES;

// A unit of 0 leaves the value as it is instead of dividing by zero.
uint64_t roundDown(uint64_t v, uint64_t unit) { return unit ? v - v % unit : v; }
// Rounding up near the top of the 64-bit range would wrap to a small number, so it rounds down
// there instead. With unit 512, 1000 becomes 1024; with unit 4096, the largest 64-bit value would
// wrap to 0 and becomes 2^64 - 4096.
uint64_t roundUp(uint64_t v, uint64_t unit) {
    if (!unit || v % unit == 0) return v;
    const uint64_t up = v + (unit - v % unit);
    return up < v ? roundDown(v, unit) : up;
}

// The untyped signature is what VolumeLease::holdVolume takes, so the lease can close a volume
// without knowing the HFS type.
void closeVolume(void* v) { hfs_close(static_cast<hfs_volume*>(v)); }

// The text is taken from the error ring at the moment of the call, so build it before another
// engine call or hfs_clear_errors changes the ring.
std::string openFailure() { return hv::format(HVLocalized("Unable to open filesystem; HFS errors:\n\n%@"), hfsErrorsString()); }

QVPropertyRef number(QVPropertyKey key, const char* name, const char* type, uint64_t value) {
    return QVProperty::propertyWithKey(key, HVLocalized(name), type, Value(static_cast<unsigned long long>(value)));
}

QVPropertyRef flagsTree(uint32_t attributes) {
    // The entry for attribute bit b sits at index b - 7, so the nine rows must stay in bit order
    // from 7 to 15. Attributes 0x2100 have bits 8 and 13 set, which turns on rows 1 and 6:
    // "Unmounted" and "Journaled".
    static const struct {
        const char* key;
        const char* name;
    } bits[] = {{"Hardware Lock", "Locked (by hardware)"},
                {"Unmounted", "Cleanly unmounted"},
                {"Spared Blocks", "Has bad blocks"},
                {"No cache needed", "No cache needed"},
                {"Inconsistent Boot Volume", "Inconsistent (boot volume)"},
                {"CNIDs reused", "Re-used CNIDs"},
                {"Journaled", "Journaled"},
                {"Serious Inconsistencies Detected", "Damage detected"},
                {"Software Lock", "Locked (by software)"}};
    QVPropertyArray kids;
    for (uint32_t b = 7; b <= 15; b++)
        kids.push_back(QVProperty::boolPropertyWithKey(bits[b - 7].key, HVLocalized(bits[b - 7].name),
                                                       (attributes >> b) & 1));
    return QVProperty::flagsPropertyWithKey(kHFSPropFlags, HVLocalized("Flags"), attributes, std::move(kids));
}

// Offset and sizes are in map blocks, not bytes. The afterFormat flag changes nothing but the
// spelling of two labels, which are also the keys for their translation.
QVPropertyRef wrappedGroup(uint64_t offset, uint64_t size, uint64_t minimum, uint64_t maximum, bool afterFormat) {
    QVPropertyArray kids;
    kids.push_back(number(kHFSPropWrappedOffset, "Offset", "Block Number", offset));
    kids.push_back(number(kHFSPropWrappedSize, "Length", "Size (Blocks)", size));
    kids.push_back(number(kHFSPropWrappedMinimumSize, afterFormat ? "Minimum Length" : "Minimum length",
                          "Size (Blocks)", minimum));
    kids.push_back(number(kHFSPropWrappedMaximumSize, afterFormat ? "Maximum Length" : "Maximum length",
                          "Size (Blocks)", maximum));
    return std::make_shared<QVProperty>(kHFSPropWrappedFilesystemGroup, HVLocalized("Wrapped filesystem"), "Nil",
                                        nullptr, std::make_shared<const QVPropertyArray>(std::move(kids)));
}

// The format record from the parameters; false for a class that is not ours.
void fillFormatParameters(const ValueDict& parameters, uint32_t realBlockSize, hfs_format_params* p,
                          std::string* nameHolder) {
    // Clearing the record first matters: parameters that are absent leave their flags, journal
    // size and name pointer at zero.
    std::memset(p, 0, sizeof *p);
    for (const auto& [key, value] : parameters) {
        if (key == kHFSFormatWrapped) {
            if (hv_format_flag_is_on(parameters, key)) p->flags |= HFS_FORMAT_WRAPPED;
        } else if (key == kHFSFormatJournaled) {
            // A journal is asked for only when a size can be worked out from the parameters;
            // without one both the flag and the size stay clear.
            if (auto size = hv_format_journal_size(parameters)) {
                p->flags |= HFS_FORMAT_JOURNALED;
                p->journalSize = *size;
            }
        } else if (key == kHFSFormatCaseSensitive) {
            if (hv_format_flag_is_on(parameters, key)) {
                p->flags |= HFS_FORMAT_CASE_SENSITIVE;
                p->fsType = HFS_FS_HFSX;
            }
        } else if (key == kHFSFormatLegacyHFS) {
            if (hv_format_flag_is_on(parameters, key)) p->fsType = HFS_FS_HFS;
        } else if (key == kFormatVolumeName) {
            // A name that is not a string is dropped, but because its key is present the record
            // still gets an empty name below rather than a null pointer.
            if (value.isString()) *nameHolder = value.string();
        } else if (key != kFormatFilesystemSupportClass) {
            qv_log(hv::format("HFS formatter ignoring unrecognised parameter \"%@\"\n", key));
        }
    }
    // The record borrows the characters of nameHolder. The caller has to keep that string alive
    // and unchanged for as long as the record, or a copy of it, is in use.
    if (!nameHolder->empty() || parameters.count(kFormatVolumeName)) p->volumeName = nameHolder->c_str();
    p->encoding = -1;
    p->partitionBlockSize = realBlockSize;
}

bool present(const ValueDict& parameters, const char* key) { return parameters.count(key) != 0; }

// The reason a volume keeps its place and size: its header names an HFS
// volume that does not open, or one left in use that fails its check.
constexpr const char* kDamagedHold = "Volume damaged";
constexpr const char* kTornWrapperReason =
    "The HFS wrapper around this volume was cut short while it was written; the volume inside it is intact. A "
    "repair of the disk writes the wrapper again.";

// The tree of a held volume: the engine's hold node, which every caller
// that resizes, moves or cuts a partition honours.
QVPropertyArray heldTree() {
    QVPropertyArray t;
    t.push_back(QVProperty::propertyWithKey(kNTFSPropInconsistent, HVLocalized(kDamagedHold), "Boolean", Value(true)));
    return t;
}

// Whether the partition's header sector carries an HFS, HFS+ or HFSX
// signature: a volume is there, whether it opens or not.
bool hasHFSSignature(cache* c, uint64_t offset) {
    // The signature is stored big-endian, so the bytes 0x48 0x2B read as 0x482B, the HFS+ value. A
    // missing cache or a failed read counts as no signature, which leaves the partition without a
    // hold.
    uint8_t h[2] = {};
    if (!c || cache_read(c, offset + HFS_HEADER_OFFSET, h, sizeof h) != 0) return false;
    const uint16_t sig = uint16_t(h[0] << 8 | h[1]);
    return sig == HFS_SIG_HFS || sig == HFS_SIG_HFSPLUS || sig == HFS_SIG_HFSX;
}

// The per-partition object behind HFSPartitionSupportClass. Its getters start readFilesystemData
// when their value is still missing, and that method does its work once per object. The
// partition's validity uses 0 for not known, 1 for valid and 2 for invalid, and this class sets
// the 2 itself when a volume does not open or is held.
class HFSSupportObject : public PartitionSupportObject {
public:
    explicit HFSSupportObject(PartitionObj& partition) : partition_(partition) {}

    const PartitionSupportClass& filesystemSupportClass() const override { return HFSPartitionSupportClass::shared(); }
    std::string failureReason() const override { return failureReason_; }

    std::optional<std::string> volumeName() override {
        // An invalid partition has no name to show, and asking for one does not start a read.
        if (partition_.filesystemValidity() == 2) return std::nullopt;
        if (!volumeName_) readFilesystemData();
        return volumeName_;
    }
    std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache*) override {
        if (!properties_) readFilesystemData();
        // A hold outranks whatever was read before it was set. Without a hold, a failed read gives
        // an empty tree rather than no answer.
        if (held_) return heldTree();
        return properties_ ? properties_ : std::optional<QVPropertyArray>(QVPropertyArray{});
    }
    std::optional<bool> filesystemIsValid(DiskCache* cache) override;
    std::optional<uint64_t> minimumVolumeSize() override {
        // Zero stands for "not read yet". If the value is still zero after the read, or the volume
        // is held, the current partition size is the answer; the maximum does the same, so a held
        // volume has equal limits and no room to shrink or grow.
        if (minimumSize_ == 0) readFilesystemData();
        return minimumSize_ && !held_ ? minimumSize_ : partition_.size();
    }
    std::optional<uint64_t> maximumVolumeSize() override {
        if (maximumSize_ == 0) readFilesystemData();
        return maximumSize_ && !held_ ? maximumSize_ : partition_.size();
    }
    bool respondsToSetVolumeName() const override { return true; }
    bool setVolumeName(const std::string& name, DiskCache* cache) override;
    std::optional<bool> resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                           uint32_t options) override;
    std::optional<bool> moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to, DiskCache* cache,
                                     PartOperation* operation) override;
    std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                   PartOperation* operation) override;
    std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict& parameters) override;
    std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict& parameters) override;
    std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict& parameters) override;

private:
    bool readFilesystemData();
    // Marks the volume invalid and held, with the reason.
    bool hold(std::string reason) {
        // Returns false so that a reader can end with "return hold(...)". Nothing in this class
        // clears held_ again, so the hold lasts as long as the object.
        failureReason_ = std::move(reason);
        partition_.setFilesystemValidity(2);
        held_ = true;
        return false;
    }
    // A volume that fails the check its next writable open would run is
    // damaged; the check writes nothing.
    bool failsCheckAtNextOpen(hfs_volume* v) { return hfs_open_check_fails(v); }
    // Holds a volume that did not open or failed its check, with the reason;
    // a wrapper cut short while it was written around a sound volume is
    // held until a repair writes it again.
    bool holdDamaged(cache* c, std::string why) {
        // The torn-wrapper test comes first because its reason tells the user that the inner
        // volume is intact and can be repaired; the reason passed in is used for the other kinds
        // of damage.
        return hold(hfs_wrapper_torn(c, byteOffset(), byteSize()) ? HVLocalized(kTornWrapperReason) : std::move(why));
    }
    bool scheduleLastBlockSearch(std::unique_ptr<VolumeLease> lease);
    bool rebaseWrapperHeader(DiskCache* cache, std::optional<uint64_t> keptBase);
    // The unit of the map: partition base and size count these blocks. Without a map, or with a
    // block size of 0, it is taken as 512.
    uint64_t blockSize() const {
        const PartitionMap* m = partition_.partitionMap();
        return m && m->blockSize() ? m->blockSize() : 512;
    }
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
    // Gives null without a cache, so callers handle a missing cache in the same way as a volume
    // that does not open.
    hfs_volume* open(DiskCache* cache, const char* mode) const {
        return cache && cache->cache() ? hfs_open(cache->cache(), byteOffset(), byteOffset(), byteSize(), mode)
                                       : nullptr;
    }
    // Bytes to map blocks: the limits rounded to allocation and real blocks.
    uint64_t maximumBlocks(uint64_t bytes, uint32_t allocationBlock) const {
        // A maximum is rounded down, so the volume is never promised space beyond the engine's
        // limit. 1,000,000 bytes with 4096-byte allocation and real blocks give 999,424 bytes, or
        // 1952 map blocks of 512.
        return roundDown(roundDown(bytes, allocationBlock), realBlockSize()) / blockSize();
    }
    uint64_t minimumBlocks(uint64_t bytes, uint32_t allocationBlock) const {
        // A minimum is rounded up, so what the volume needs still fits. The same 1,000,000 bytes
        // give 1,003,520 bytes, or 1960 map blocks of 512.
        return roundUp(roundUp(bytes, allocationBlock), realBlockSize()) / blockSize();
    }

    // Held by reference and not owned, so the partition must outlive this object.
    PartitionObj& partition_;
    std::string failureReason_;
    std::optional<std::string> volumeName_;
    std::optional<QVPropertyArray> properties_;
    uint64_t minimumSize_ = 0;
    uint64_t maximumSize_ = 0;
    // read_ says that a read was tried and readOK_ how it ended, so a failed read is remembered
    // too and is not repeated at each question.
    bool read_ = false;
    bool readOK_ = false;
    bool held_ = false;
};

// Borrows the device, opens and checks the volume, works out the limits, steps into a wrapper if
// there is one and builds the property tree. Name and tree are stored at the very end, so an early
// return leaves both unset. The limits are stored sooner, but a hold overrides them.
bool HFSSupportObject::readFilesystemData() {
    if (read_) return readOK_;
    read_ = true;
    auto lease = std::make_unique<VolumeLease>();
    // Failing to borrow the device says nothing about the volume, so the validity is left alone
    // here, unlike the failures further down.
    if (!lease->borrow(hv_support_controller(), device(), &failureReason_)) return false;
    hfs_volume* v = open(lease->cache(), "r");
    if (!v) {
        failureReason_ = openFailure();
        partition_.setFilesystemValidity(2);
        // A partition with no HFS signature is marked invalid but not held, since there is no sign
        // of a volume to protect. With a signature, a volume is there that does not open, and it
        // is held in its place.
        if (hasHFSSignature(lease->cache()->cache(), byteOffset())) return holdDamaged(lease->cache()->cache(), openFailure());
        return false;
    }
    lease->holdVolume(v, closeVolume);
    if (failsCheckAtNextOpen(v)) {
        // The text is built before the volume is closed and before the torn-wrapper test, because
        // both call the engine and could add to the error ring.
        const std::string why = hv::format(HVLocalized("The volume is damaged; HFS errors:\n\n%@"), hfsErrorsString());
        lease->closeVolume();
        return holdDamaged(lease->cache()->cache(), why);
    }
    const uint32_t rbs = realBlockSize();
    const uint64_t bs = blockSize();
    uint64_t bytes = 0;
    // These limits belong to the outer volume, which for a wrapped volume is the wrapper, and so
    // apply to the whole partition. If the engine gives no limit, the current size stands in and
    // that direction is closed.
    maximumSize_ = hfs_max_volume_size(v, rbs, &bytes) == 0 ? maximumBlocks(bytes, v->blockSize) : partition_.size();
    minimumSize_ = hfs_min_volume_size(v, rbs, &bytes) == 0 ? minimumBlocks(bytes, v->blockSize) : partition_.size();

    const bool wrapped = hfs_is_wrapped(v) != 0;
    uint64_t wrappedOffset = 0, wrappedSize = 0, wrappedMinimum = 0, wrappedMaximum = 0;
    if (wrapped) {
        const hfs_extent e = hfs_embedded_extent(v);
        wrappedSize = uint64_t(e.blockCount) * v->blockSize / bs;
        // Allocation block 0 starts at firstBlockSector, so that lead is added to the extent's
        // start. Start block 10 of 8192 bytes with a first sector of 16 gives 81,920 + 8,192
        // bytes, or offset 176 in 512-byte map blocks from the partition's start.
        wrappedOffset = (uint64_t(e.startBlock) * v->blockSize + uint64_t(v->firstBlockSector) * v->sectorSize) / bs;
        hfs_volume* embedded = hfs_open_embedded(v, "r");
        if (!embedded)
            return hold(hv::format(HVLocalized("Unable to open wrapped filesystem; HFS errors:\n\n%@"),
                                   hfsErrorsString()));
        // The lease now passes from the wrapper to the embedded volume. From here on v is the
        // inner volume, so name, type, flags, block size and counts in the tree describe it and
        // not the wrapper.
        lease->closeVolume();
        lease->holdVolume(embedded, closeVolume);
        v = embedded;
        if (failsCheckAtNextOpen(v))
            return hold(hv::format(HVLocalized("The volume is damaged; HFS errors:\n\n%@"), hfsErrorsString()));
        wrappedMinimum = hfs_min_volume_size(v, rbs, &bytes) == 0 ? minimumBlocks(bytes, v->blockSize) : wrappedSize;
        wrappedMaximum = hfs_max_volume_size(v, rbs, &bytes) == 0 ? maximumBlocks(bytes, v->blockSize) : wrappedSize;
    }

    char name[257] = {};
    // One byte is kept back so that the zeroed buffer stays terminated. A name that cannot be read
    // becomes an empty one and does not fail the whole read.
    if (hfs_get_volume_name(v, name, sizeof name - 1) < 0) name[0] = 0;
    uint8_t uuid[16];
    hfs_volume_uuid(v, uuid);
    const bool isHFS = v->signature == HFS_SIG_HFS;
    const bool isHFSX = v->signature == HFS_SIG_HFSX;
    // Without an open catalog tree the compare type is 0, which the tree below shows as not case
    // sensitive.
    const uint8_t compareType = v->catalogTree ? v->catalogTree->header.keyCompareType : 0;

    QVPropertyArray t;
    t.push_back(QVProperty::propertyWithKey(kPropVolumeName, HVLocalized("Volume name"), "String", Value(std::string(name))));
    t.push_back(QVProperty::propertyWithKey(kHFSPropVolumeUUID, HVLocalized("Universal Unique Identifier"), "String",
                                            Value(HVUUID::fromBytes(uuid).description())));
    t.push_back(QVProperty::propertyWithKey(kPropFSType, HVLocalized("Type"), "String",
                                            Value(std::string(isHFS    ? "HFS (Mac OS Standard)"
                                                              : isHFSX ? "HFSX (Mac OS Extended)"
                                                                       : "HFS+ (Mac OS Extended)"))));
    t.push_back(number(kHFSPropFSVersion, "Version", "Number", isHFS ? 0 : v->version));
    t.push_back(QVProperty::boolPropertyWithKey(kHFSPropCaseSensitive, HVLocalized("Case Sensitive"),
                                                isHFSX && compareType != 0 && compareType != HFS_KEY_CASE_FOLDING));
    t.push_back(QVProperty::boolPropertyWithKey(kHFSPropWrapped, HVLocalized("Has wrapper"), wrapped));
    // For plain HFS the mask 0x8380 keeps bits 7, 8, 9 and 15; the others, such as the journal
    // bit, are shown as off whatever the header holds.
    t.push_back(flagsTree(isHFS ? (v->attributes & 0x8380) : v->attributes));
    t.push_back(number(kPropClusterSize, "Allocation block size", "Size (Bytes)", v->blockSize));
    t.push_back(number(kHFSPropFileCount, "Number of files", "Number", v->fileCount));
    t.push_back(number(kHFSPropFolderCount, "Number of folders", "Number", v->folderCount));
    // Free allocation blocks are converted to sectors: 1000 free blocks of 4096 bytes are shown as
    // 8000 sectors of 512. The product is taken in 64 bits because it can exceed 32.
    t.push_back(number(kPropFreeCount, "Free space", "Size (Blocks)",
                       uint64_t(v->freeBlocks) * v->blockSize / (v->sectorSize ? v->sectorSize : 512)));
    // Index 5 is counted from the nodes pushed above and puts the group just before "Has wrapper".
    // Adding or removing a node ahead of it moves the group.
    if (wrapped)
        t.insert(t.begin() + 5, wrappedGroup(wrappedOffset, wrappedSize, wrappedMinimum, wrappedMaximum, false));

    PartMapController& controller = hv_support_controller();
    const PartitionMapDeviceRef disk = device();
    // The stored value has three states: absent means no search was started, a null value means
    // one was queued, and a number is its result. Without a device the null value is used, so no
    // search starts and no node is added.
    const std::optional<Value> last = disk ? controller.valueForKey(kHFSLastBlockKey, partition_, disk) : Value();
    if (!last) {
        // The marker is written before the job is queued. Written afterwards, it could overwrite
        // the result of a job that had already finished; without it, another reading would queue a
        // second search.
        controller.setValue(Value(), kHFSLastBlockKey, partition_, disk);
        // A search that was never queued leaves no marker behind, so the
        // next reading starts it again.
        if (!scheduleLastBlockSearch(std::move(lease)))
            controller.setValue(std::nullopt, kHFSLastBlockKey, partition_, disk);
    } else if (last->isNumber()) {
        t.push_back(number(kHFSPropLastUsedBlock, "Last used block", "Number", last->uint64Value()));
    }
    // The pointer is empty when the search took the lease over; the job then releases it.
    // Otherwise the lease ends here.
    if (lease) lease->release();
    volumeName_ = name;
    properties_ = std::move(t);
    readOK_ = true;
    return true;
}

// Queues the slow search for the last used block as a background job, which takes over the lease
// and with it the open volume. The job works on a copy of the partition because this object may be
// gone when it runs, and holds the controller weakly so that a waiting job does not keep it alive.
bool HFSSupportObject::scheduleLastBlockSearch(std::unique_ptr<VolumeLease> lease) {
    std::shared_ptr<PartMapController> controller = hv_support_controller_ref();
    std::weak_ptr<PartMapController> weak = controller;
    std::shared_ptr<VolumeLease> owned(std::move(lease));
    PartitionObjRef partition = partition_.copyPartition();
    PartitionMapDeviceRef disk = device();
    return controller->scheduleJob(
        [weak, owned, partition, disk] {
            auto c = weak.lock();
            if (c && !c->currentJobCanceled()) {
                auto* v = static_cast<hfs_volume*>(owned->volume());
                // The engine calls this during the search, so a canceled job can stop midway. A
                // search that does not return 0 stores no result.
                auto stillWanted = [](uint64_t, uint64_t, void* data) -> bool {
                    return !static_cast<PartMapController*>(data)->currentJobCanceled();
                };
                const uint32_t reserved = hfs_end_reserved_blocks(v);
                // Blocks reserved at the volume's end are left out of the search range: of 1000
                // blocks with 2 reserved, the limit is 998. If the reserve is not smaller than the
                // volume, the full count is used so that the subtraction cannot wrap.
                const uint32_t limit = v->totalBlocks > reserved ? v->totalBlocks - reserved : v->totalBlocks;
                uint32_t found = 0;
                if (hfs_find_last_used_block(v, &found, limit, stillWanted, c.get()) == 0)
                    c->setValue(Value(static_cast<unsigned long long>(found)), kHFSLastBlockKey, *partition, disk);
            }
            // Runs for a canceled job or a vanished controller as well, so the borrowed device is
            // given back in each case.
            owned->release();
        },
        disk);
}

std::optional<bool> HFSSupportObject::filesystemIsValid(DiskCache* cache) {
    // An invalid volume asked again gives its reason, as it was read.
    if (partition_.filesystemValidity() == 2 && !cache && failureReason_.empty()) {
        // Old errors are cleared first, so the reason shown comes from this attempt alone.
        hfs_clear_errors();
        readFilesystemData();
    }
    // A validity already known settles the question, even when a cache is given. Otherwise a call
    // without a cache does the full read with its check, while a call with one just tries to open
    // the volume there and records nothing.
    if (partition_.filesystemValidity() != 0) return partition_.filesystemValidity() == 1;
    if (!cache) return readFilesystemData();
    hfs_volume* v = open(cache, "r");
    if (!v) return false;
    hfs_close(v);
    return true;
}

bool HFSSupportObject::setVolumeName(const std::string& name, DiskCache* cache) {
    // Asking for the name first makes sure the stored one has been read. An unchanged name
    // succeeds without opening the volume for writing.
    if (volumeName() && *volumeName_ == name) return true;
    hfs_clear_errors();
    hfs_volume* v = open(cache, "w");
    if (!v) {
        failureReason_ = openFailure();
        return false;
    }
    auto nameFailure = [] {
        return hv::format(HVLocalized("Unable to set volume name; HFS errors:\n\n%@"), hfsErrorsString());
    };
    if (hfs_set_volume_name(v, name.c_str()) != 0) {
        failureReason_ = nameFailure();
        hfs_close(v);
        return false;
    }
    // A wrapped volume carries its name twice, so the new one is set on the wrapper and on the
    // volume inside. The inner volume is closed before the wrapper it was opened from.
    if (hfs_is_wrapped(v)) {
        hfs_volume* embedded = hfs_open_embedded(v, "w");
        if (!embedded) {
            failureReason_ = hv::format(HVLocalized("Unable to open wrapped filesystem; HFS errors:\n\n%@"),
                                        hfsErrorsString());
            hfs_close(v);
            return false;
        }
        const bool ok = hfs_set_volume_name(embedded, name.c_str()) == 0;
        if (!ok) failureReason_ = nameFailure();
        // The close counts as part of the write: an error there fails the rename. If setting the
        // name had already failed, that first reason is kept.
        const bool closed = hfs_close(embedded) == 0;
        if (!ok || !closed) {
            if (ok) failureReason_ = nameFailure();
            hfs_close(v);
            return false;
        }
    }
    if (hfs_close(v) != 0) {
        failureReason_ = nameFailure();
        return false;
    }
    // The remembered name changes only after the last close succeeded, so a failed rename is not
    // skipped as "unchanged" when it is tried again.
    volumeName_ = name;
    return true;
}

void resizeProgress(uint32_t operation, int32_t value, void* data) {
    // Stops a number that has no title in hfsProgress before it is used as an index.
    if (operation > HFS_PROGRESS_SHRINKING)
        throw HVException("NSInternalInconsistencyException", "operation < sizeof (opnames) / sizeof (opnames[0])");
    hfsProgress().report(static_cast<PartOperation*>(data), static_cast<int>(operation), static_cast<uint32_t>(value));
}

// Without a cache this changes just the map in memory. With one, a grow writes the enlarged map to
// disk first and then grows the volume, while a shrink makes the volume smaller before the map in
// memory changes. In both cases the caller's map is updated last, so a failure leaves it as it
// was.
std::optional<bool> HFSSupportObject::resizeVolumeToSize(uint64_t blocks, DiskCache* cache, PartOperation* operation,
                                                         uint32_t options) {
    const uint64_t bs = blockSize();
    if (held_ || partition_.filesystemHoldReason()) {
        failureReason_ = hv::format(HVLocalized("The partition cannot be resized: its volume must stay as it is (%@)."),
                                    HVLocalized(kDamagedHold));
        return false;
    }
    const bool grow = blocks > partition_.size();
    const Value wrapped = findPropertyValueForKeyText(partition_.filesystemProperties(), kHFSPropWrapped);
    const Value type = findPropertyValueForKeyText(partition_.filesystemProperties(), kPropFSType);
    // The comparison uses the exact, untranslated text that readFilesystemData puts in the tree.
    // If one changes without the other, plain HFS volumes get past this refusal.
    if (type.isString() && type.string() == "HFS (Mac OS Standard)" && !(wrapped.isNumber() && wrapped.boolValue())) {
        failureReason_ = HVLocalized("Legacy HFS volumes (Mac OS Standard) cannot be resized.");
        return false;
    }
    // A wrapped volume keeps its place on the disk while the wrapper's start
    // moves by the change of its leading blocks: a wrapper whose front
    // grows takes the space before the partition. The embedded volume never
    // moves over itself, which nothing could finish after an interruption.
    std::optional<uint64_t> keptBase;
    if ((options & 1) && wrapped.isNumber() && wrapped.boolValue()) {
        const Value cluster = findPropertyValueForKeyText(partition_.filesystemProperties(), kPropClusterSize);
        const Value oldOffset = findPropertyValueForKeyText(partition_.filesystemProperties(), kHFSPropWrappedOffset);
        hfs_wrapper_layout layout{};
        // The layout function takes a 32-bit block size, so a larger value is refused before the
        // cast could cut it down.
        if (!cluster.isNumber() || !oldOffset.isNumber() || cluster.uint64Value() > UINT32_MAX ||
            hfs_wrapper_compute_layout(blocks * bs, static_cast<uint32_t>(cluster.uint64Value()), realBlockSize(),
                                       &layout) != 0) {
            failureReason_ = hv::format(HVLocalized("HFS filesystem resize failed; HFS errors:\n\n%@"), hfsErrorsString());
            return false;
        }
        const uint64_t newOffset =
            hv_hfs_wrapper_embedded_offset(layout.wrapperBlocks, layout.blockSize, layout.firstBlockSector) / bs;
        // The embedded volume's fixed place, in map blocks from the start of the disk. With base
        // 1000 and old offset 176 it is 1176. A new offset of 200 puts the partition's start at
        // 976; one of 160 gives 1016, which a shrink may use but a grow may not, as it lies above
        // the old start. An offset above 1176 would need a start below block 0.
        const uint64_t embeddedAt = partition_.base() + oldOffset.uint64Value();
        // A grow writes the map first, so its partition must still begin
        // with a wrapper: at the old start, or at a new one below it that a
        // copy of the old wrapper's header is given first.
        if (embeddedAt < newOffset || (grow && embeddedAt - newOffset > partition_.base())) {
            failureReason_ = HVLocalized(
                "The HFS wrapper cannot be resized to this size in place: it would have to begin before the disk's "
                "space or inside the wrapper it replaces. Remove the wrapper, resize the volume and wrap it again.");
            return false;
        }
        keptBase = embeddedAt - newOffset;
    }
    PartitionMap* map = partition_.partitionMap();
    if (!map) return false;
    // Applied to the copy that is written to disk and later to the caller's map, so both get the
    // same change.
    auto resizeMap = [&](PartitionMap& m) {
        if (!keptBase) return m.resizePartitionWithID(partition_.partitionID(), blocks);
        if (m.resizeAndMovePartitionWithID(partition_.partitionID(), blocks, *keptBase)) return true;
        failureReason_ = HVLocalized("The HFS wrapper of this size needs more room in front of its volume than the "
                                     "disk has there.");
        return false;
    };
    if (cache) {
        hfs_clear_errors();
        uint64_t offset = byteOffset(), size = byteSize();
        // A grow: the partition takes the new space on disk before the
        // volume writes anything into it.
        if (grow) {
            std::shared_ptr<PartitionMap> grown = map->copy();
            // The order of these steps matters. The change is tried on a copy, the wrapper header
            // is put at the new start, and then the map that names this start is written and
            // flushed. Written earlier, the map could point to a start without a wrapper after an
            // interruption.
            if (!grown || !resizeMap(*grown) || !rebaseWrapperHeader(cache, keptBase) ||
                !grown->writePartitionMapWithDiskCache(cache) || !cache->flush()) {
                if (failureReason_.empty()) failureReason_ = HVLocalized("Partition map failed to write back to cache.");
                return false;
            }
            // After a grow the volume is opened at the partition's new start and size. A shrink
            // keeps the old values, since the volume still fills the old space at that point.
            offset = (keptBase ? *keptBase : partition_.base()) * bs;
            size = blocks * bs;
        }
        hfs_volume* v = cache->cache() ? hfs_open(cache->cache(), offset, offset, size, "w") : nullptr;
        if (!v) {
            failureReason_ = openFailure();
            return false;
        }
        hfsProgress().reset();
        hfs_volume* resized = hfs_resize(v, blocks * bs, resizeProgress, operation, HFS_RESIZE_KEEP_EMBEDDED,
                                         realBlockSize());
        if (!resized) {
            failureReason_ =
                hfs_last_error() == 153
                    ? HVLocalized("Quorvane was unable to compact your volume sufficiently because there is not enough "
                                  "contiguous free space on your volume. Make the volume larger or try running "
                                  "Dunmoor's Compact algorithm.")
                    : hv::format(HVLocalized("HFS filesystem resize failed; HFS errors:\n\n%@"), hfsErrorsString());
            return false;
        }
        // An error while closing fails the resize, and the map in memory then keeps its old size.
        if (hfs_close(resized) != 0) {
            failureReason_ = hv::format(HVLocalized("HFS filesystem resize failed; HFS errors:\n\n%@"), hfsErrorsString());
            return false;
        }
    }
    return resizeMap(*map);
}

// A wrapper whose start moves down by a grow is first given, at the new
// start, a copy of its header that names the same structures where they lie
// (its bitmap and first allocation block one shift further from the start),
// so that the partition the map names begins with a sound wrapper before,
// during and after the new wrapper is written.
bool HFSSupportObject::rebaseWrapperHeader(DiskCache* cache, std::optional<uint64_t> keptBase) {
    // Nothing to prepare when the start stays or moves up, because the partition then does not
    // begin below its present header.
    if (!keptBase || *keptBase >= partition_.base()) return true;
    const uint64_t shiftBytes = (partition_.base() - *keptBase) * blockSize();
    uint8_t mdb[HFS_HEADER_SIZE];
    // The parameter is also called cache and hides the engine's type of that name, hence the
    // struct keyword.
    struct cache* c = cache->cache();
    // The two header fields changed below count 512-byte sectors, so a shift that is not a whole
    // number of them cannot be expressed.
    if (!c || shiftBytes % 512 || cache_read(c, byteOffset() + HFS_HEADER_OFFSET, mdb, sizeof mdb) != 0) {
        failureReason_ = openFailure();
        return false;
    }
    const uint64_t shift = shiftBytes / 512;
    // Both fields are big-endian 16-bit sector numbers counted from the start of the wrapper. With
    // the start 24 sectors lower, a bitmap at 3 becomes 27 and a first allocation block at 16
    // becomes 40, which name the same places on disk.
    const uint64_t bitmap = uint64_t(mdb[14]) << 8 | mdb[15], first = uint64_t(mdb[28]) << 8 | mdb[29];
    // The first allocation block lies after the bitmap, so checking that its shifted number still
    // fits 16 bits covers the bitmap's as well.
    if (uint16_t(mdb[0] << 8 | mdb[1]) != HFS_SIG_HFS || first + shift > 0xFFFF) {
        failureReason_ = HVLocalized("The HFS wrapper cannot be resized to this size in place.");
        return false;
    }
    mdb[14] = uint8_t((bitmap + shift) >> 8);
    mdb[15] = uint8_t(bitmap + shift);
    mdb[28] = uint8_t((first + shift) >> 8);
    mdb[29] = uint8_t(first + shift);
    // Only the header at the new start is written; the one at the old start stays as it was. The
    // flush puts it on disk before the caller writes the map.
    if (cache_write(c, *keptBase * blockSize() + HFS_HEADER_OFFSET, mdb, HFS_MDB_SIZE) != 0 || cache_flush(c) != 0) {
        failureReason_ = hv::format(HVLocalized("HFS filesystem resize failed; HFS errors:\n\n%@"), hfsErrorsString());
        return false;
    }
    return true;
}

void fastMoveProgress(uint64_t total, uint64_t done, void* data) {
    auto* op = static_cast<PartOperation*>(data);
    // A total of 0 would divide by zero and is not reported. The division is done in double
    // because large byte or block counts lose precision in a float; 250 of 1000 is reported as
    // 0.25.
    if (op && op->delegate() && total) op->delegate()->operationProgress(static_cast<float>(double(done) / double(total)));
}

std::optional<bool> HFSSupportObject::moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to, DiskCache* cache,
                                                   PartOperation* operation) {
    hfs_clear_errors();
    // The volume is opened at the offset and size given, in bytes, and not at the partition's own,
    // so the call does not depend on what the map says at that time.
    hfs_volume* v = cache && cache->cache() ? hfs_open(cache->cache(), offset, offset, size, "w") : nullptr;
    if (!v) {
        failureReason_ = openFailure();
        return false;
    }
    if (hfs_fast_move(v, to, 2, fastMoveProgress, operation) != 0) {
        failureReason_ = hv::format(HVLocalized("HFS fast filesystem move failed; HFS errors:\n\n%@"), hfsErrorsString());
        return false;
    }
    return true;
}

// A missing or non-string class name counts as not ours, so parameters have to name this class
// outright before anything is formatted.
bool namesOurClass(const ValueDict& parameters) {
    auto named = parameters.find(kFormatFilesystemSupportClass);
    return named != parameters.end() && named->second.isString() &&
           named->second.string() == HFSPartitionSupportClass::shared().className();
}

std::optional<bool> HFSSupportObject::formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache,
                                                                 PartOperation* operation) {
    if (!namesOurClass(parameters)) {
        failureReason_ = HVLocalized("The format parameters name another filesystem.");
        return false;
    }
    hfs_format_params p;
    // Declared next to the record because the record's volume name points into it until
    // hfs_fs_create has run.
    std::string name;
    fillFormatParameters(parameters, realBlockSize(), &p, &name);
    // Without a cache this is a test: it tells whether the engine accepts the parameters for this
    // partition size and writes nothing.
    if (!cache) return hfs_fs_prepare_format_parameters(byteSize(), &p) == 1;
    hfs_clear_errors();
    PartOperationDelegate* d = operation ? operation->delegate() : nullptr;
    if (d) d->operationProgressIsIndeterminate();
    hfs_volume* v = cache->cache() ? hfs_fs_create(cache->cache(), byteOffset(), byteSize(), &p) : nullptr;
    // Sent before the result is looked at, so the indeterminate progress ends for a failed format
    // too.
    if (d) d->operationProgress(1.0f);
    if (!v || hfs_close(v) != 0) {
        failureReason_ = hv::format(HVLocalized("HFS filesystem format failed; HFS errors:\n\n%@"), hfsErrorsString());
        return false;
    }
    return true;
}

// The answer is in map blocks. The wrapper limit applies when a wrapper is asked for, unless the
// engine option for large wrappers is on.
std::optional<uint64_t> HFSSupportObject::maximumSizeAfterFormat(const ValueDict& parameters) {
    const bool large = (hfs_option_flags.load() & HFSOF_ALLOW_LARGE_WRAPPER) != 0;
    if (hv_format_flag_is_on(parameters, kHFSFormatWrapped) && !large) return kWrapperLimitBytes / blockSize();
    return 0xFFFFFFFE00000001ull / blockSize();
}

// The space a format needs depends on the parameters the engine picks for a size, and these depend
// on the size. So the result of each round is fed back in until it no longer changes.
std::optional<uint64_t> HFSSupportObject::minimumSizeAfterFormat(const ValueDict& parameters) {
    hfs_format_params base;
    std::string name;
    fillFormatParameters(parameters, realBlockSize(), &base, &name);
    uint64_t size = 1;
    // The fixed point of "smallest size for the parameters of this size".
    for (int round = 0; round < 64; round++) {
        // Each round starts from a fresh copy, since preparing the parameters may fill in values
        // that fit just that round's size.
        hfs_format_params p = base;
        if (hfs_fs_prepare_format_parameters(size, &p) != 1) {
            // A size too small for any volume: try the smallest the defaults need.
            if (size == 1) {
                // This jump can happen once, from the starting size of 1. A refusal at a later
                // size throws, as there is no other size to try.
                size = 512 * 1024;
                continue;
            }
            throw HVException("NSInternalInconsistencyException", "Couldn't compute minimum format size");
        }
        const uint64_t need = hfs_fs_compute_format_size(size, &p);
        // A need of 0 or UINT64_MAX is no usable size, so the last accepted size stands. If
        // 524,288 bytes needed 600,000 and 600,000 needed the same, the loop would end there and
        // the answer would be 1172 blocks of 512. The limit of 64 rounds ends a sequence that does
        // not settle.
        if (need == size || need == 0 || need == UINT64_MAX) break;
        size = need;
    }
    return roundUp(size, blockSize()) / blockSize();
}

// Predicts the tree for the partition's present size without reading the disk, so it has no
// identifier, file counts or free space. Plain HFS rules out case sensitivity, journal and
// wrapper, and case sensitivity rules out the wrapper.
std::optional<QVPropertyArray> HFSSupportObject::filesystemPropertiesAfterFormat(const ValueDict& parameters) {
    const bool legacy = present(parameters, kHFSFormatLegacyHFS);
    const bool caseSensitive = !legacy && present(parameters, kHFSFormatCaseSensitive);
    const bool journaled = !legacy && present(parameters, kHFSFormatJournaled);
    const bool wrapped = !legacy && !caseSensitive && hv_format_flag_is_on(parameters, kHFSFormatWrapped);
    std::string name;
    if (auto it = parameters.find(kFormatVolumeName); it != parameters.end() && it->second.isString())
        name = it->second.string();
    const uint32_t blockBytes = hfs_fs_default_block_size(byteSize());
    QVPropertyArray t;
    t.push_back(QVProperty::propertyWithKey(kPropVolumeName, HVLocalized("Volume name"), "String", Value(name)));
    t.push_back(QVProperty::propertyWithKey(kPropFSType, HVLocalized("Type"), "String",
                                            Value(std::string(legacy          ? "HFS (Mac OS Standard)"
                                                              : caseSensitive ? "HFSX (Mac OS Extended)"
                                                                              : "HFS+ (Mac OS Extended)"))));
    t.push_back(number(kHFSPropFSVersion, "Version", "Number", legacy ? 0 : caseSensitive ? 5 : 4));
    t.push_back(QVProperty::boolPropertyWithKey(kHFSPropCaseSensitive, HVLocalized("Case Sensitive"), caseSensitive));
    t.push_back(QVProperty::boolPropertyWithKey(kHFSPropWrapped, HVLocalized("Has wrapper"), wrapped));
    t.push_back(flagsTree(journaled ? hfsVolumeJournaled : 0));
    t.push_back(number(kPropClusterSize, "Allocation block size", "Size (Bytes)", blockBytes));
    if (wrapped) {
        const uint64_t bs = blockSize();
        hfs_wrapper_layout layout{};
        // A partition size that allows no wrapper layout gives no tree at all, as does an inner
        // volume that the engine refuses further down.
        if (hfs_wrapper_compute_layout(byteSize(), blockBytes, realBlockSize(), &layout) != 0) return std::nullopt;
        const uint64_t offset = hv_hfs_wrapper_embedded_offset(layout.wrapperBlocks, layout.blockSize,
                                                               layout.firstBlockSector);
        const uint64_t embedded = uint64_t(layout.embeddedBlocks) * layout.blockSize;
        ValueDict plain = parameters;
        // The minimum wanted here is that of the inner volume, so the wrapper request is taken out
        // before the parameters are prepared for the embedded size.
        plain.erase(kHFSFormatWrapped);
        hfs_format_params p;
        fillFormatParameters(plain, realBlockSize(), &p, &name);
        if (hfs_fs_prepare_format_parameters(embedded, &p) != 1) return std::nullopt;
        const uint64_t minimum = hfs_fs_compute_format_size(embedded, &p);
        // The maximum is 0xFFFFFFFF allocation blocks in map blocks: with 4096-byte blocks on a
        // 512-byte map it is 8 * 4,294,967,295, which needs the 64-bit product. Index 5 places the
        // group right after "Has wrapper" in this shorter tree.
        t.insert(t.begin() + 5, wrappedGroup(offset / bs, embedded / bs, roundUp(minimum, bs) / bs,
                                             uint64_t(layout.embeddedBlockSize / bs) * 0xFFFFFFFFull, true));
    }
    return t;
}

}  // namespace

namespace {

// Writes again a wrapper cut short while it was written, then lets the
// embedded volume fill the extent the new wrapper gives it (what the cut
// wrapped grow had still to do; after a cut shrink, the partition the map
// still names). Nothing is written unless the wrapper still needs it.
class HFSWrapperRepair : public PendingRepair {
public:
    HFSWrapperRepair(uint64_t offset, uint64_t size, std::string command)
        : offset_(offset), size_(size), command_(std::move(command)) {}
    std::string command() const override { return command_; }
    bool finish(DiskCache& cache, std::string* why) override {
        hfs_clear_errors();
        struct cache* c = cache.cache();
        // The wrapper is tested again here because the disk may have changed since the repair was
        // offered. If it is no longer torn, the repair is not run and the result is false.
        bool ok = c && cache.flush() && hfs_wrapper_torn(c, offset_, size_) && hfs_wrapper_repair(c, offset_, size_) == 0;
        if (ok) ok = fillExtent(c) && cache.flush();
        if (!ok && why) *why = hv::format(HVLocalized("HFS errors:\n\n%@"), hfsErrorsString());
        return ok;
    }

private:
    // Grows the embedded volume to the extent the wrapper holds for it and leaves it alone when it
    // already fills it. Both volumes are closed on every path, and a failed close turns the result
    // to false.
    bool fillExtent(cache* c) const {
        hfs_volume* wrapper = hfs_open(c, offset_, offset_, size_, "w");
        hfs_volume* embedded = wrapper ? hfs_open_embedded(wrapper, "w") : nullptr;
        bool ok = embedded != nullptr;
        if (ok) {
            const hfs_extent e = hfs_embedded_extent(wrapper);
            const uint64_t extent = uint64_t(e.blockCount) * wrapper->blockSize;
            // The extent counts wrapper blocks and the volume its own: 1000 wrapper blocks of 8192
            // bytes hold 2000 blocks of 4096, so a volume of 1900 blocks grows. The remainder is
            // cut off so that the new size is a whole number of the volume's blocks.
            if (extent / embedded->blockSize > embedded->totalBlocks)
                ok = hfs_resize_plain(embedded, extent - extent % embedded->blockSize, nullptr, nullptr, 1) == 0;
        }
        if (embedded && hfs_close(embedded) != 0) ok = false;
        if (wrapper && hfs_close(wrapper) != 0) ok = false;
        return ok;
    }

    uint64_t offset_, size_;
    std::string command_;
};

}  // namespace

// Partitions of both the HFS and the HFSX class are candidates. The first function decides whether
// a partition needs the repair, and the second builds the object whose finish does the writing
// later.
PendingRepairRef hv_hfs_pending_wrapper_repair(DiskCache& cache, const PartitionMap& map) {
    return hv_first_pending_volume_repair(
        cache, map, {&HFSPartitionSupportClass::shared(), &HFSXPartitionSupportClass::shared()},
        [](struct cache* c, uint64_t offset, uint64_t bytes) { return hfs_wrapper_torn(c, offset, bytes) != 0; },
        [](uint64_t offset, uint64_t bytes, std::string command) -> PendingRepairRef {
            return std::make_shared<HFSWrapperRepair>(offset, bytes, std::move(command));
        },
        "The HFS wrapper at block %llu was cut short while it was written; a repair writes it again.");
}

uint64_t hv_hfs_wrapper_embedded_offset(uint16_t wrapperBlocks, uint32_t wrapperBlockSize, uint16_t firstBlockSector) {
    // The result is in bytes from the partition's start: 10 blocks of 8192 and a first sector of
    // 16 give 90,112. The casts come before the products because 16-bit counts times large blocks
    // can exceed 32 bits.
    return uint64_t(wrapperBlocks) * wrapperBlockSize + uint64_t(firstBlockSector) * 512;
}

const HFSPartitionSupportClass& HFSPartitionSupportClass::shared() {
    static const HFSPartitionSupportClass c;
    return c;
}

const HFSXPartitionSupportClass& HFSXPartitionSupportClass::shared() {
    static const HFSXPartitionSupportClass c;
    return c;
}

std::shared_ptr<PartitionSupportObject> HFSPartitionSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<HFSSupportObject>(partition);
}

std::optional<std::string> HFSPartitionSupportClass::displayName() const {
    return HVLocalized("HFS (Mac OS/Mac OS Extended)");
}

std::optional<std::string> HFSXPartitionSupportClass::displayName() const { return HVLocalized("HFSX (Mac OS Extended)"); }

// Cuts a size to whole allocation blocks, using the volume's own block size if the tree has one
// and otherwise the default for a volume of that size. 1,000,000 bytes with 4096-byte blocks
// become 999,424.
std::optional<uint64_t> HFSPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj& partition) const {
    const Value cluster = findPropertyValueForKeyText(partition.filesystemProperties(), kPropClusterSize);
    uint64_t c = cluster.isNumber() ? cluster.uint64Value() : 0;
    if (c == 0) c = hfs_fs_default_block_size(bytes);
    return c ? bytes - bytes % c : bytes;
}

// Returns null when there is no cache, the volume does not open or its bitmap cannot be read, so a
// failure cannot be taken for a volume with no used blocks. For a wrapped volume the bitmap is
// that of the outer wrapper, since the inner volume is not opened.
std::shared_ptr<HVUsedBitmap> HFSPartitionSupportClass::usedBitmapForPartition(PartitionObj& partition,
                                                                               DiskCache* cache) const {
    const PartitionMap* m = partition.partitionMap();
    const uint64_t bs = m && m->blockSize() ? m->blockSize() : 512;
    if (!cache || !cache->cache()) return nullptr;
    const uint64_t offset = partition.base() * bs;
    hfs_volume* v = hfs_open(cache->cache(), offset, offset, partition.size() * bs, "w");
    if (!v) return nullptr;
    auto bitmap = std::make_shared<HVUsedBitmap>();
    const bool ok = hfs_read_allocation_bitmap(v, bitmap->usedBitmap()) == 0;
    hfs_close(v);
    return ok ? bitmap : nullptr;
}

std::string HFSPartitionSupportClass::formattedParametersFromFormatParameters(const ValueDict& parameters) const {
    std::string out;
    auto add = [&](const std::string& piece) {
        if (!out.empty()) out += ", ";
        out += piece;
    };
    for (const auto& [key, value] : parameters) {
        if (key == kHFSFormatWrapped || key == kHFSFormatJournaled || key == kHFSFormatCaseSensitive ||
            key == kHFSFormatLegacyHFS) {
            // Options that are switched off are left out of the text. Unknown keys are shown with
            // their values, while the key of the support class is skipped without a word.
            if (hv_format_flag_is_on(parameters, key)) add(HVLocalized(key));
        } else if (key == kFormatVolumeName) {
            add(hv::format(HVLocalized("Volume Name: \"%@\""), value.isString() ? value.string() : value.description()));
        } else if (key != kFormatFilesystemSupportClass) {
            add(hv::format("<Unknown Parameter: %@ = %@>", key, value.description()));
        }
    }
    return out;
}

void HFSPartitionSupportClass::addWarningsForFormatOperation(std::vector<std::string>& warnings,
                                                             const PartFormatOperation& operation) const {
    const PartMapValue& before = operation.partitionMapBefore();
    // The size is looked up in the map as it was before the operation; a partition that is not
    // found there gives no warning.
    PartitionObjRef p = before.isMap() ? before.map->partitionByID(operation.partition()) : nullptr;
    if (p && p->sizeInBytes() > kLargeVolumeWarningBytes)
        warnings.push_back(HVLocalized("Mac OS X may not work correctly with volumes over 16TB (slightly less in reality)"));
}

// Lists up to four errors, newest first, walking backwards through the ring. From slot 1 it visits
// 1, 0, then the last slot and the one before it. A code of 0 marks an unused slot and ends the
// list.
std::string hfsErrorsString() {
    const hfs_error_entry* ring = hfs_error_ring();
    const uint32_t newest = hfs_error_ring_index() % HFS_ERROR_RING_SIZE;
    std::string out;
    uint32_t i = newest;
    for (int n = 0; n < 4; n++) {
        const hfs_error_entry& e = ring[i];
        if (e.code == 0) break;
        char head[512];
        std::snprintf(head, sizeof head, "%s:%u (from %p):\n(%u) ", e.file ? e.file : "?", e.line, e.caller, e.code);
        out += head;
        out += hfs_error_message(e);
        out += "\n";
        i = i == 0 ? HFS_ERROR_RING_SIZE - 1 : i - 1;
        // Back at the starting slot, a ring with fewer than four slots has been listed completely
        // and would repeat itself.
        if (i == newest) break;
    }
    return out.empty() ? HVLocalized("None") : out;
}
