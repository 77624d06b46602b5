// The abstract in-memory partition map of one disk: the partitions in map
// order, the free space, a cache of all zones ordered by position, the usable
// block range, the repair state, and the process-wide partition IDs. Each
// partitioning scheme derives from it and fills in the scheme hooks.
//
// Units are 512-byte blocks throughout. Maps are edited on the operation
// queue's thread; another thread reads one only under the controller's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "base/QVProperty.h"
#include "base/Value.h"
#include "shared/model/DiskRegion.h"
#include "shared/model/PartitionMapClass.h"
#include "shared/model/PartitionMapDevice.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PendingRepair.h"

class DiskCache;           // disk/: a disk's block cache object
class PartitionMover;      // the group-move engine that calls the move hooks
class PartOperationDelegate;

// Key of the partition-ID cache: {base, size, device}.
struct PartitionIDKey {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string device;
    auto operator<=>(const PartitionIDKey&) const = default;
};

// The argument of movePartitions: new bases by partition ID, and whether
// placement should ignore the blocks partitions keep free at their end.
struct PartitionMoves {
    std::map<int32_t, uint64_t> bases;
    bool ignoreReservedSpaces = false;
};

// One partition as the kernel numbers it (1 = first), in 512-byte sectors.
struct PartitionMapKernelEntry {
    unsigned number = 0;
    uint64_t start = 0;
    uint64_t size = 0;
};

class PartitionMap {
public:
    virtual ~PartitionMap();
    PartitionMap& operator=(const PartitionMap&) = delete;

    // Makes an empty map of scheme M for the device: M(device) followed by
    // initWithDevice().
    template <class M, class... Args>
    static std::shared_ptr<M> makeWithDevice(PartitionMapDeviceRef device, Args&&... args) {
        auto map = std::make_shared<M>(std::move(device), std::forward<Args>(args)...);
        map->initWithDevice();
        return map;
    }

    // ---- scheme hooks (class side lives in mapClass()) ----
    virtual const PartitionMapClass& mapClass() const = 0;
    // A deep copy of the receiver's class (copy constructor of the scheme).
    virtual std::shared_ptr<PartitionMap> copy() const = 0;
    virtual std::string description() const;
    virtual void mergeFreeZones();
    virtual void addFreeZoneAt(uint64_t base, uint64_t length);
    virtual uint32_t blockSize() const { return 512; }
    virtual uint32_t realBlockSize() const { return 512; }
    // 0 read, 1 not this scheme, 2 read error, 3 (GUID) marked without a usable alternate.
    virtual int readPartitionMapWithDiskCache(DiskCache* cache);
    virtual bool writePartitionMapWithDiskCache(DiskCache* cache);
    // Why the writer would refuse the map as it stands (entries the reader
    // could not place, a partition off the device-block grid, a table the
    // reader could not take); none when it can be written. Asked before
    // anything is queued on the disk and before a move marks it.
    virtual std::optional<std::string> writeRefusal() const;
    bool isWritable() const { return !writeRefusal(); }
    // Whether [base, base + length) covers whole device blocks.
    bool onDeviceBlocks(uint64_t base, uint64_t length) const;
    virtual PartitionObjRef createPartitionOfType(const std::string& type, uint64_t base, uint64_t length,
                                                  const std::optional<std::string>& name, int32_t partitionID,
                                                  const ValueDict& properties);
    virtual bool addPartition(PartitionObjRef partition, const ValueDict& properties);
    virtual bool destroyPartition(uint32_t index);
    virtual bool resizePartitionWithID(int32_t partitionID, uint64_t newLength);
    virtual bool movePartitionWithID(int32_t partitionID, uint64_t newBase);
    virtual bool movePartitions(const PartitionMoves& moves);
    virtual bool recomputeSystemPartitions() { return true; }
    virtual bool reorderPartition(uint32_t from, uint32_t to);
    virtual bool setProperty(QVPropertyKey key, uint32_t partitionIndex, const Value& value, bool* requiresWrite,
                             HVError* error) {
        return false;
    }
    virtual bool renamePartition(int32_t partitionID, const std::string& newName);
    virtual bool changeTypeOfPartition(int32_t partitionID, const std::string& newType);
    // Why the map refuses to give the partition the name or the type (none:
    // it takes it); renamePartition and changeTypeOfPartition refuse exactly
    // then. Schemes add the limits of their entries.
    virtual std::optional<std::string> renameRefusal(int32_t partitionID, const std::string& newName) const;
    virtual std::optional<std::string> changeTypeRefusal(int32_t partitionID, const std::string& newType) const;
    virtual bool isFull() const;
    virtual bool expand() { return false; }
    virtual bool couldExpand() const { return false; }
    virtual std::optional<std::string> mapPartitionType(const std::string& type) const { return std::nullopt; }
    virtual bool couldCreatePartitionOfType(const std::string& type, uint64_t base, uint64_t length) const;
    virtual bool couldDestroyPartitionWithID(int32_t partitionID) const;
    virtual bool couldResizePartitionWithID(int32_t partitionID, uint64_t newLength) const;
    virtual bool couldMovePartitionWithID(int32_t partitionID, uint64_t newBase) const;
    virtual std::optional<std::string> defaultPartitionType() const;
    virtual bool willStartGroupMoveOperation(PartitionMover& mover);
    virtual bool updateCounterForGroupMoveOperation(PartitionMover& mover);
    virtual bool finishedGroupMoveOperation(PartitionMover& mover);
    virtual bool repairDiskWithDiskCache(DiskCache* cache, PartOperationDelegate* delegate);
    virtual std::optional<std::string> repairFailureReason() const { return std::nullopt; }
    // The schemes this map can be converted into.
    virtual std::vector<const PartitionMapClass*> convertSchemes() const { return {}; }
    // Makes the disk stop reading as this scheme. Base raises.
    virtual bool invalidateWithDiskCache(DiskCache* cache);
    virtual uint64_t roundBaseInBytes(uint64_t bytes) const;
    virtual uint64_t roundSizeInBytes(uint64_t bytes) const;
    virtual uint32_t actualSize() const { return static_cast<uint32_t>(partitions_.size()); }
    virtual uint32_t requiredSize() const { return static_cast<uint32_t>(partitions_.size()); }
    virtual uint64_t blocksToReserveAtEnd() const { return 0; }
    virtual bool adjustBase(uint64_t* base, uint64_t* size, const std::string& forNewPartitionOfType) {
        return false;
    }
    virtual bool supportsNames() const { return true; }
    // The layout the kernel reads from this map once written, numbered as
    // the kernel numbers partitions; none when the scheme does not say.
    virtual std::optional<std::vector<PartitionMapKernelEntry>> kernelPartitions() const { return std::nullopt; }
    // PC maps answer yes: a logical partition needs a free block in front of
    // it for its extended boot record, which the move planner keeps.
    virtual bool needsExtendedBootRecordSpacing() const { return false; }
    virtual bool canReorderPartition(uint32_t index) const { return false; }
    bool isSupportedPartitionType(const std::string& type) const { return mapClass().isSupportedPartitionType(type); }
    std::string displayNameForPartitionType(const std::string& type, bool withRawName) const {
        return mapClass().displayNameForPartitionType(type, withRawName);
    }

    // ---- identity ----
    uint32_t hash() const;
    bool isEqual(const PartitionMap& other) const;
    const PartitionMapDeviceRef& device() const { return device_; }

    // ---- partition list ----
    const std::vector<PartitionObjRef>& partitions() const { return partitions_; }
    const std::vector<DiskRegionRef>& freeZones() const { return freeZones_; }
    void insertPartition(PartitionObjRef partition, uint32_t index);
    void addPartition(PartitionObjRef partition) {
        insertPartition(std::move(partition), static_cast<uint32_t>(partitions_.size()));
    }
    void replacePartition(uint32_t index, PartitionObjRef with);
    void removeZone(const DiskRegion* zone);
    void partitionDidChange(const PartitionObjRef& partition);
    uint32_t indexFromID(int32_t partitionID) const;
    PartitionObjRef partitionByID(int32_t partitionID) const;
    PartitionObjRef partitionByIndex(uint32_t index) const;
    int32_t IDFromIndex(uint32_t index) const;
    // The first partition in map order with base <= block < end.
    PartitionObjRef partitionAt(uint64_t block) const;
    uint32_t realPartitionCount() const;
    std::map<uint64_t, int32_t> partitionPositions() const;

    // ---- zones and free space ----
    const std::vector<DiskRegionRef>& orderedZones() const;
    void resetOrderedZones() {
        ordered_.reset();
        overlapState_ = -1;
    }
    DiskRegionRef zoneStartingAt(uint64_t block) const;
    DiskRegionRef zoneEndingAt(uint64_t block) const;
    DiskRegionRef freeZoneStartingAt(uint64_t block) const;
    DiskRegionRef freeZoneEndingAt(uint64_t block) const;
    DiskRegionRef freeZoneAt(uint64_t block) const;
    DiskRegionRef zoneAtOrAfterZone(const DiskRegion& zone) const;
    DiskRegionRef zoneAtOrAfter(uint64_t block) const;
    bool isVoid(const DiskRegion& zone) const;
    DiskRegionRef bestFreeZoneForSize(uint64_t size) const;
    DiskRegionRef firstFreeZone() const;
    DiskRegionRef lastFreeZone() const;
    DiskRegionRef largestFreeZone() const;
    uint64_t freeSpace() const;
    uint64_t freeSpaceBefore(uint64_t block) const;
    uint64_t freeSpaceAfter(uint64_t block) const;
    uint64_t movableOrFreeSpaceAfter(uint64_t block) const;
    uint64_t movableOrFreeSpaceBefore(uint64_t block) const;
    DiskRegionRef freeRegionAfter(const DiskRegion& zone) const;
    bool getBaseAndSizeOfSpaceAt(uint64_t block, uint64_t* base, uint64_t* size) const;
    bool getBaseAndSizeOfLargestFreeSpace(uint64_t* base, uint64_t* size) const;
    bool getBaseAndSizeOfFirstFreeSpace(uint64_t* base, uint64_t* size) const;
    bool getBaseAndSizeOfLastFreeSpace(uint64_t* base, uint64_t* size) const;
    bool getBaseOfBestFreeSpaceForSize(uint64_t size, uint64_t* base) const;
    void removeFreeZoneAt(uint64_t base, uint64_t length);
    void removeAllFreeZones();
    // Raises through the assertion handler naming the broken invariant.
    void checkInvariants() const;

    // ---- sizes and ranges ----
    uint64_t usableStart() const { return usableStart_; }
    void setUsableStart(uint64_t b) { usableStart_ = b; }
    uint64_t usableEnd() const { return usableEnd_; }
    void setUsableEnd(uint64_t b) { usableEnd_ = b; }
    uint64_t usableSizeInBytes() const { return (usableEnd_ - usableStart_ + 1) * blockSize(); }
    uint64_t temporarilyReservedSpace() const { return temporarilyReservedSpace_; }
    void setTemporarilyReservedSpace(uint64_t b) { temporarilyReservedSpace_ = b; }
    bool ignoreOverlappingZones() const { return ignoreOverlappingZones_; }
    void setIgnoreOverlappingZones(bool v) { ignoreOverlappingZones_ = v; }
    bool ignoreReservedSpaces() const { return ignoreReservedSpaces_; }
    void setIgnoreReservedSpaces(bool v) { ignoreReservedSpaces_ = v; }

    // ---- repair ----
    int repairState() const { return repairState_; }
    void setRepairStateTo(int state) { repairState_ = state; }
    // Writes a crash cut short that a repair finishes (none: only a stored
    // group move, if any, is repaired). Set by the detector with repair
    // state 1; copies share it, the repaired map (state 2) too.
    const PendingRepairRef& pendingRepair() const { return pendingRepair_; }
    void setPendingRepair(PendingRepairRef repair) { pendingRepair_ = std::move(repair); }
    // A digest of the disk's first 512 bytes when the map was read (0 for a
    // map not read from a disk): the commit tells by it that another program
    // changed block 0 (boot code, hybrid records) since.
    uint32_t blockZeroDigest() const { return blockZeroDigest_; }
    void setBlockZeroDigest(uint32_t digest) { blockZeroDigest_ = digest; }

    // ---- editing (the rest of the editing operations are hooks above) ----
    bool resizeAndMovePartitionWithID(int32_t partitionID, uint64_t newLength, uint64_t newBase);
    bool reserveSpaceForPartition(const PartitionObjRef& partition, uint32_t preferredIndex = UINT32_MAX);
    void stripPartitionsIgnoredWhenMoving();

    // ---- partition IDs (process-wide) ----
    static int32_t getAndIncrementNextPartitionID();
    static int32_t setNextPartitionID(int32_t next);
    static int32_t nextPartitionID();
    // Moves the counter to id + 1 when it is not already above.
    static void raiseNextPartitionIDAbove(int32_t id);
    PartitionIDKey keyFromBase(uint64_t base, uint64_t size) const;
    static void cachePartitionID(int32_t partitionID, const PartitionIDKey& key);
    static int32_t partitionIDForKey(const PartitionIDKey& key);

protected:
    explicit PartitionMap(PartitionMapDeviceRef device);
    // Deep copy: every partition and free region is copied and points at the
    // new map; scheme copy constructors then copy their own fields.
    PartitionMap(const PartitionMap& source);
    // Makes the map empty for its device: one free zone over the whole disk
    // (through addFreeZoneAt, so a scheme may make it a free partition).
    virtual void initWithDevice();

    // Undo scope of an edit: the outermost guard of a nested edit saves the
    // map, and puts it back as it was unless commit() is called (a refusal or
    // an exception). Scheme overrides of editing hooks open one first.
    class EditGuard {
    public:
        explicit EditGuard(PartitionMap& map);
        ~EditGuard();
        EditGuard(const EditGuard&) = delete;
        EditGuard& operator=(const EditGuard&) = delete;
        // Answers ok; a false answer leaves the rollback armed.
        bool commit(bool ok);

    private:
        struct Saved;
        PartitionMap& map_;
        std::unique_ptr<Saved> saved_;
        bool committed_ = false;
    };
    // Saves and restores a scheme's own fields for EditGuard.
    virtual std::shared_ptr<void> saveSchemeState() const { return nullptr; }
    virtual void restoreSchemeState(const std::shared_ptr<void>& state) {}

    // Whether the writer stores the partition on disk, so that it must lie on
    // whole device blocks.
    virtual bool isStoredOnDisk(const PartitionObj& p) const { return !p.isFree() && !p.isTemporary(); }
    // The first stored partition that is off the device-block grid, as a refusal.
    std::optional<std::string> offGridRefusal() const;

    // Logs "Class %@ needs an implementation of <what>" with the class name.
    void logUnimplemented(const char* what) const;

private:
    void insertOrdered(const DiskRegionRef& zone);
    void eraseOrdered(const DiskRegion* zone);
    void resortZone(const DiskRegionRef& zone);
    bool zonesOverlap() const;
    // The non-empty zone holding the block (fast path when zones do not overlap).
    DiskRegionRef zoneContaining(uint64_t block) const;
    DiskRegionRef findZoneRef(const DiskRegion* zone) const;
    bool doReserveSpace(const PartitionObjRef& partition, uint32_t preferredIndex);

    PartitionMapDeviceRef device_;
    std::vector<PartitionObjRef> partitions_;
    std::vector<DiskRegionRef> freeZones_;
    mutable std::optional<std::vector<DiskRegionRef>> ordered_;
    mutable int overlapState_ = -1;  // -1 unknown, 0 no overlap, 1 overlap
    int repairState_ = 0;
    PendingRepairRef pendingRepair_;
    uint32_t blockZeroDigest_ = 0;
    uint64_t usableStart_ = 0;
    uint64_t usableEnd_ = 0;
    bool ignoreOverlappingZones_ = false;
    bool ignoreReservedSpaces_ = false;
    uint64_t temporarilyReservedSpace_ = 0;
    int editDepth_ = 0;
};

// Zone order: by base, then by size; equal base and size compare equal.
int zoneOrderCompare(const DiskRegion& a, const DiskRegion& b);
