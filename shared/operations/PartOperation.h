// The operation base classes: every change the user can queue derives from
// PartOperation; changes of one disk derive from PartDiskOperation, which
// remembers the disk, the partition and the maps before and after the change.
// The operations controller applies an operation at once to a copy of the
// disk's map, keeps it queued, and later commits it, reporting to the
// operation's PartOperationDelegate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "base/Value.h"
#include "shared/model/PartitionMap.h"

class DiskCache;
class HVDisk;
class HVDiskArbitration;
class PartMapController;
class PartOperation;

inline constexpr const char* kPartOperationErrorDomain = "com.halvorn.Quorvane.PartOperation";

// A disk's map as the controller holds it: none (not read, or the read
// failed), the null marker (no scheme recognised the disk), or a map.
struct PartMapValue {
    enum class Kind { None, Null, Map };
    Kind kind = Kind::None;
    std::shared_ptr<PartitionMap> map;

    static PartMapValue none() { return {}; }
    static PartMapValue nullMarker() { return {Kind::Null, nullptr}; }
    static PartMapValue of(std::shared_ptr<PartitionMap> m) {
        return m ? PartMapValue{Kind::Map, std::move(m)} : PartMapValue{};
    }
    bool isNone() const { return kind == Kind::None; }
    bool isNull() const { return kind == Kind::Null; }
    bool isMap() const { return kind == Kind::Map; }
    // A private deep copy (a map is copied; the marker stays the marker).
    PartMapValue deepCopy() const { return isMap() ? of(map->copy()) : *this; }
};

// What an operation's delegate answers while the operation commits. Every
// message may arrive on the commit thread.
class PartOperationDelegate {
public:
    virtual ~PartOperationDelegate() = default;
    virtual void operationProgress(float fraction) = 0;
    virtual void operationProgressIsIndeterminate() = 0;
    virtual void willPerformSubOperation(const std::string& title) = 0;
    virtual void willPerformHiddenOperation(PartOperation& operation) = 0;
    virtual void operationComplete(PartOperation& operation) = 0;
    // 1 skip unreadable blocks from now on, 2 fail, 3 retry the block.
    virtual int badBlockHandling() = 0;
    // The commit takes `operation` next (its statusString describes it from
    // now until the next one); before its disks are prepared.
    virtual void willCommitOperation(PartOperation& operation) {}
};

// The kinds the controller's addOperation dispatches on, in its test order.
enum class PartOperationKind {
    Resize,
    Destroy,
    Wrap,
    Unwrap,
    MakeCaseSens,
    MakeCaseInsens,
    MakeMap,
    Rename,
    MapConvert,
    Format,
    SetProperty,
    ChangeType,
    Reorder,
    Other,  // create, wipe, expand map, sort, MBR boot code, repair, clone, ...
};

// The description dictionary of an operation for the operations list; the
// "Operation Object" travels beside it.
struct PartOperationInfo {
    ValueDict values;
    std::shared_ptr<PartOperation> operationObject;
};

using PartOperationRef = std::shared_ptr<PartOperation>;

class PartOperation : public std::enable_shared_from_this<PartOperation> {
public:
    virtual ~PartOperation();
    PartOperation& operator=(const PartOperation&) = delete;

    // A new operation of the receiver's own class made by its copy
    // constructor (initFromOperation:): the delegate and the failure stay.
    virtual PartOperationRef copy() const = 0;
    // The class's name, such as "PartCreateOperation".
    virtual std::string className() const { return "PartOperation"; }
    // The kind name used in the ordering sets; the class name by default.
    virtual std::string operationName() const { return className(); }
    virtual PartOperationKind mergeKind() const { return PartOperationKind::Other; }

    virtual std::string descriptiveName() const;  // raises "UnimplementedMethod"
    virtual std::string description() const;
    virtual std::string statusString() const;
    virtual std::vector<std::string> warnings() const { return {}; }
    virtual ValueDict parameters() const { return {}; }
    // Answered by operations that describe their parameters for the list.
    virtual std::optional<std::string> formattedParameters() const { return std::nullopt; }
    virtual PartOperationInfo info();
    // 0 applied, 1 refused, 2 the disk could not be read.
    virtual int applyWithController(PartMapController& controller);  // raises
    virtual std::string command() const;                               // raises
    virtual bool commitWithController(PartMapController& controller);  // raises

    PartOperationDelegate* delegate() const { return opDelegate_; }
    void setDelegate(PartOperationDelegate* d) { opDelegate_ = d; }
    std::string failureReason() const;
    const std::optional<HVError>& failureError() const { return failureError_; }
    void setFailureError(std::optional<HVError> e) { failureError_ = std::move(e); }
    // Domain kPartOperationErrorDomain, code 1; no text gives "Unspecified".
    void setFailureReason(const std::optional<std::string>& text);

    // The kinds this operation must precede; none: applied at once, never
    // reordered.
    virtual std::optional<std::set<std::string>> order() const { return std::nullopt; }
    void setPartitionNames(std::optional<std::string> names) { partitionNames_ = std::move(names); }
    virtual std::string partitionNames() const;
    virtual bool shouldBeVisible() const { return true; }
    virtual void getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                                     std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                                     HVDiskArbitration* session) const;
    virtual bool affectsDevice(const PartitionMapDevice& disk) const { return false; }
    virtual bool isDestructive() const { return false; }

protected:
    PartOperation() = default;
    // initFromOperation: takes the partition names only.
    PartOperation(const PartOperation& other) : std::enable_shared_from_this<PartOperation>(), partitionNames_(other.partitionNames_) {}

    const std::optional<std::string>& storedPartitionNames() const { return partitionNames_; }

private:
    PartOperationDelegate* opDelegate_ = nullptr;  // not owned
    std::optional<HVError> failureError_;
    std::optional<std::string> partitionNames_;
};

class PartDiskOperation : public PartOperation {
public:
    // initWithDevice:partition: (-1: the whole disk).
    PartDiskOperation(PartitionMapDeviceRef device, int32_t partition);

    std::string className() const override { return "PartDiskOperation"; }
    int applyWithController(PartMapController& controller) override;
    const PartMapValue& partitionMapBefore() const { return mapBefore_; }
    void setPartitionMapBefore(PartMapValue m) { mapBefore_ = std::move(m); }
    const PartMapValue& partitionMapAfter() const { return mapAfter_; }
    void setPartitionMapAfter(PartMapValue m) { mapAfter_ = std::move(m); }
    virtual bool worksOnDiskThatNeedsRepairing() const { return false; }
    virtual void cacheDescriptiveDetails(const PartMapValue& map);
    std::string description() const override;
    std::string statusString() const override;
    const PartitionMapDeviceRef& device() const { return opDevice_; }
    int32_t partition() const { return opPartition_; }
    void setPartition(int32_t p) { opPartition_ = p; }
    PartOperationInfo info() override;
    virtual bool shouldAutoApply() const { return true; }
    bool commitWithController(PartMapController& controller) override;
    virtual bool commitWithDiskCache(DiskCache& cache, PartMapController& controller);
    std::string partitionNames() const override;
    void getVolumesToUnmount(std::vector<std::shared_ptr<HVDisk>>* volumes,
                             std::vector<std::shared_ptr<HVDisk>>* disksToClaim,
                             HVDiskArbitration* session) const override;
    // A new map (a modified deep copy of the map before), or null when the
    // change cannot be made. Raises "UnimplementedMethod".
    virtual std::shared_ptr<PartitionMap> apply();
    bool affectsDevice(const PartitionMapDevice& disk) const override;

protected:
    PartDiskOperation(const PartDiskOperation& other) = default;

private:
    PartMapValue mapBefore_;
    PartMapValue mapAfter_;
    PartitionMapDeviceRef opDevice_;
    int32_t opPartition_ = -1;
};

// Two devices stand for the same disk.
bool hv_same_disk(const PartitionMapDevice* a, const PartitionMapDevice* b);
