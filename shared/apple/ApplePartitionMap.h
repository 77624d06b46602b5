// The Apple Partition Map: a driver descriptor block at block 0 and one
// 512-byte entry per partition, free space included, in blocks 1 to N of the
// map's own block size. Free space is always held as "Apple_Free"
// partitions, so every free stretch has an entry. Entries count blocks of
// the map's block size; the model counts 512-byte blocks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/apple/ApplePartitionObj.h"
#include "shared/model/PartitionMap.h"

class GroupPartMoveOperation;
class PartDiskOperation;

// The one disk sector a running group move rewrites for every step: the
// sector holding the map's own entry, as last written.
class DataForPartitionMover {
public:
    // Null when the buffer cannot be had.
    static std::shared_ptr<DataForPartitionMover> dataWithSectorLen(uint32_t sectorLen, uint64_t base,
                                                                    uint32_t offset);
    DataForPartitionMover(uint32_t sectorLen, uint64_t base, uint32_t offset);

    // Byte offset of the sector on the raw device.
    uint64_t base() const { return base_; }
    uint8_t* buffer() { return buffer_.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer_.size()); }
    // The map's own entry within the sector.
    uint8_t* pmapPartEntry() { return buffer_.data() + offset_; }

private:
    uint64_t base_;
    uint32_t offset_;
    std::vector<uint8_t> buffer_;
};

class ApplePartitionMapClass : public PartitionMapClass {
public:
    std::string className() const override { return "ApplePartitionMap"; }
    PartitionTypeScheme typeScheme() const override { return PartitionTypeScheme::Apple; }
    PartitionMapReadResult partitionMapWithDiskCache(DiskCache* cache, PartitionMapDeviceRef device) const override;
    std::string userVisibleName() const override;
    uint32_t order() const override { return 1000; }
    std::shared_ptr<PartitionObj> partitionWithBase(uint64_t base, uint64_t size, const std::string& type,
                                                    const std::optional<std::string>& name,
                                                    int32_t partitionID) const override;
    // Any non-empty type but free space and the map's own entry.
    bool isSupportedPartitionType(const std::string& type) const override;
    std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj* partition, const std::string& type,
                                                            const PartitionMapClass& scheme) const override;
};

class ApplePartitionMap : public PartitionMap {
public:
    // Block sizes a map may have: multiples of 512 up to 4096.
    static constexpr uint32_t kMaxBlockSize = 4096;
    // The step counter of a marked map whose move ran to its end.
    static constexpr uint32_t kMoveComplete = 0xFFFFFFFF;

    static const ApplePartitionMapClass& classObject();

    // An empty map object; the reader or initWithDevice fills it.
    explicit ApplePartitionMap(PartitionMapDeviceRef device);
    // A new empty map with room for `requiredSize` entries (a partition-ID
    // start other than -1 numbers its partitions from there; the counter is
    // put back afterwards).
    static std::shared_ptr<ApplePartitionMap> newMap(PartitionMapDeviceRef device, uint32_t requiredSize = 0,
                                                     int32_t partitionIDStart = -1);

    const PartitionMapClass& mapClass() const override { return classObject(); }
    std::shared_ptr<PartitionMap> copy() const override;

    // ---- reading and writing (ApplePartitionMap+IO.cpp) ----
    int readPartitionMapWithDiskCache(DiskCache* cache) override;
    bool writePartitionMapWithDiskCache(DiskCache* cache) override;
    bool invalidateWithDiskCache(DiskCache* cache) override;

    // ---- accessors ----
    uint32_t realBlockSize() const override { return f_.realBlockSize; }
    uint32_t actualSize() const override { return f_.partMapLen; }
    uint32_t partMapLen() const { return f_.partMapLen; }
    uint64_t diskBlocks() const { return f_.diskBlocks; }
    uint64_t realDiskBlocks() const { return f_.realDiskBlocks; }
    // The first partition of type "Apple_partition_map" in map order.
    ApplePartitionObjRef partitionMapPartition() const;
    // Entries the reader could not place (past the end of the disk, empty,
    // or cut by an overlapping entry), by entry number. Such a map is not
    // written, so that those entries are never erased.
    std::optional<std::string> writeRefusal() const override;
    const std::vector<uint32_t>& unplacedEntries() const { return f_.unplacedEntries; }
    // On a disk whose move was interrupted: the recorded step counter and the
    // destinations (partition ID -> new base) the marked entries hold.
    uint64_t repairCounter() const { return f_.repairCounter; }
    const std::map<int32_t, uint64_t>& pendingRepairMoves() const { return f_.pendingMoves; }
    const std::shared_ptr<GroupPartMoveOperation>& repairOperation() const { return f_.repairOperation; }
    void setRepairOperation(std::shared_ptr<GroupPartMoveOperation> op) { f_.repairOperation = std::move(op); }

    // ---- the record of a running group move (ApplePartitionMap+MoveRecord.cpp) ----
    // Marks every entry "Qv", with the destinations of the moved partitions
    // and the step counter in the map's own entry.
    bool willStartGroupMoveOperation(PartitionMover& mover) override;
    // Records the mover's step counter on the disk, after the step's data.
    bool updateCounterForGroupMoveOperation(PartitionMover& mover) override;
    // Records a move that ran to its end as complete (the map written after
    // the move then replaces every entry).
    bool finishedGroupMoveOperation(PartitionMover& mover) override;
    bool repairDiskWithDiskCache(DiskCache* cache, PartOperationDelegate* delegate) override;
    std::optional<std::string> repairFailureReason() const override;

    // ---- editing ----
    bool isFull() const override { return realPartitionCount() >= f_.partMapLen; }
    void mergeFreeZones() override;
    void addFreeZoneAt(uint64_t base, uint64_t length) override;
    bool addPartition(PartitionObjRef partition, const ValueDict& properties) override;
    bool resizePartitionWithID(int32_t partitionID, uint64_t newLength) override;
    bool movePartitionWithID(int32_t partitionID, uint64_t newBase) override;
    bool movePartitions(const PartitionMoves& moves) override;
    bool reorderPartition(uint32_t from, uint32_t to) override;
    bool canReorderPartition(uint32_t index) const override;
    bool sortPartitions();
    // An entry's name holds 32 bytes.
    std::optional<std::string> renameRefusal(int32_t partitionID, const std::string& newName) const override;
    bool setProperty(QVPropertyKey key, uint32_t partitionIndex, const Value& value, bool* requiresWrite,
                     HVError* error) override;
    std::optional<std::string> defaultPartitionType() const override { return std::string("Apple_HFS"); }
    std::vector<const PartitionMapClass*> convertSchemes() const override;
    bool couldExpand() const override;
    bool expand() override;
    bool expandCommittingChanges(bool commit);
    // Entry n is partition n, as the kernel numbers Apple partitions (free
    // entries and the map's own too).
    std::optional<std::vector<PartitionMapKernelEntry>> kernelPartitions() const override;

    // Makes the map new and empty (called by makeWithDevice).
    void initWithDevice() override;

protected:
    ApplePartitionMap(const ApplePartitionMap& other) = default;
    std::shared_ptr<void> saveSchemeState() const override;
    void restoreSchemeState(const std::shared_ptr<void>& state) override;

private:
    struct Fields {
        uint32_t realBlockSize = 512;
        uint32_t partMapLen = 0;
        uint64_t diskBlocks = 0;
        uint64_t realDiskBlocks = 0;
        std::shared_ptr<GroupPartMoveOperation> repairOperation;
        uint64_t repairCounter = 0;
        std::map<int32_t, uint64_t> pendingMoves;
        std::vector<uint32_t> unplacedEntries;
    };

    using EntryBytes = std::array<uint8_t, Partition::kSize>;
    // Writer helper (ApplePartitionMap+IO.cpp).
    bool writeEntriesOverMarkedMap(DiskCache* cache, const std::vector<EntryBytes>& entries, uint64_t own);
    uint32_t ratio() const { return f_.realBlockSize / 512 ? f_.realBlockSize / 512 : 1; }
    ApplePartitionObjRef makeFree(uint64_t base, uint64_t size) const;
    // The new empty layout: the map's own entry for `required` entries and
    // free space after it.
    void layoutNew(uint32_t required);
    // Reader helpers (ApplePartitionMap+IO.cpp).
    // The block size of the skip-th candidate (from `first`, then 512 to
    // 4096) whose block 1 holds an entry signature; 0 when there is none.
    int probeBlockSize(DiskCache* cache, uint32_t first, unsigned skip = 0);
    // The reader at the skip-th candidate block size; *matched says whether
    // there was one.
    int readAtCandidate(DiskCache* cache, unsigned skip, bool* matched);
    void repairOverlapsAndGaps();
    // In repair state: the group move that finishes the interrupted move.
    void makeRepairOperation();
    // Lowers the capacity so that the entries stay inside the map's own
    // entry and before every other partition.
    void boundCapacity();

    Fields f_;
};
