// A region that is a partition: its type, name, process-wide ID, the size
// limits of the filesystem inside, device name, attributes and the
// filesystem's inspector properties. Each scheme derives its own class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/HVError.h"
#include "base/QVProperty.h"
#include "base/Value.h"
#include "shared/model/DiskRegion.h"

class DiskCache;
class PartitionObj;
using PartitionObjRef = std::shared_ptr<PartitionObj>;

// Depth-first search (each node before its children) for the node whose key
// is the very key object asked for; its value, or a Null value.
Value findPropertyValueForKey(const QVPropertyArray& properties, QVPropertyKey key);
// The same search by the text of the key (the support objects' key constants
// live outside this library); a match below a node counts only with a value.
Value findPropertyValueForKeyText(const QVPropertyArray& properties, const char* key);

class PartitionObj : public DiskRegion {
public:
    PartitionObj(uint64_t base, uint64_t size, std::string type, std::optional<std::string> name,
                 int32_t partitionID);
    static PartitionObjRef partitionWithBase(uint64_t base, uint64_t size, std::string type,
                                             std::optional<std::string> name, int32_t partitionID);

    // A copy of every field but the map (attributes and the property array
    // are copied); scheme classes override it to copy their own fields.
    DiskRegionRef copy() const override;
    PartitionObjRef copyPartition() const { return std::static_pointer_cast<PartitionObj>(copy()); }
    void assignFrom(const DiskRegion& saved) override;

    bool isEqual(const DiskRegion& other) const override;
    uint32_t hash() const override;
    std::string description() const override;
    // -1, 0 or 1 by base.
    int compare(const PartitionObj& other) const;

    const std::string& type() const { return type_; }
    virtual void setType(const std::string& type) { type_ = type; }
    // The map's display name for the type, without the raw name.
    std::string displayType() const;
    bool hasName() const { return name_.has_value(); }
    // The stored name, else the volume name, else "Unknown (...)"/"Unknown".
    std::string name();
    // Whether a refresh makes the volume's name the stored name. A scheme
    // whose entries keep a name of their own (GUID) answers no: the volume
    // name then only shows while the entry has none, and stays apart.
    virtual bool takesVolumeName() const { return true; }
    const std::optional<std::string>& storedName() const { return name_; }
    virtual void setName(const std::optional<std::string>& name) { name_ = name; }
    int32_t partitionID() const { return partitionID_; }
    void setPartitionID(int32_t id) { partitionID_ = id; }
    Value partitionIDAsNSNumber() const { return Value(partitionID_); }
    bool isTemporary() const { return isTemporary_; }
    void setTemporary(bool t) { isTemporary_ = t; }
    const std::optional<std::string>& bsdName() const { return bsdName_; }
    void setBSDName(std::optional<std::string> name) { bsdName_ = std::move(name); }
    // Free-form values of the support objects; nullptr until the first store.
    const ValueDict* attributes() const { return attributes_ ? &*attributes_ : nullptr; }
    const Value* attributeValueForKey(const std::string& key) const;
    // A Null value removes the key.
    void setAttributeValue(const Value& value, const std::string& key);
    int filesystemValidity() const { return filesystemValidity_; }
    void setFilesystemValidity(int v) { filesystemValidity_ = v; }
    const QVPropertyArray& filesystemProperties() const { return filesystemProperties_; }
    // Why the volume inside must keep its place and size (its tree marks it
    // dirty, hibernated or inconsistent); none when it may change.
    std::optional<std::string> filesystemHoldReason() const;
    bool setFilesystemProperties(QVPropertyArray properties) {
        filesystemProperties_ = std::move(properties);
        return true;
    }
    uint64_t realMinimumSize() const { return minimumSize_; }
    uint64_t realMaximumSize() const { return maximumSize_; }
    bool knowsSizing() const { return knowsSizing_; }

    Value getProperty(QVPropertyKey key) const { return findPropertyValueForKey(properties(), key); }
    Value getFilesystemProperty(QVPropertyKey key) const {
        return findPropertyValueForKey(filesystemProperties_, key);
    }
    bool setProperties(const std::vector<std::pair<QVPropertyKey, Value>>& properties);

    // Scheme hooks.
    virtual QVPropertyArray properties() const { return {}; }
    virtual bool setProperty(QVPropertyKey key, const Value& value, bool* requiresWrite, HVError* error);
    virtual bool setFilesystemProperty(QVPropertyKey key, const Value& value);
    virtual uint64_t minimumSize() const;
    virtual uint64_t maximumSize() const;
    virtual void setMinimumSize(uint64_t blocks);
    virtual void setMaximumSize(uint64_t blocks);
    virtual bool couldDestroy() const { return true; }
    virtual bool couldResize() const { return true; }
    bool couldMove() const override { return true; }
    virtual bool couldRename() const { return true; }
    virtual bool couldChangeType() const { return true; }
    virtual bool couldResizeTo(uint64_t length) const;
    virtual bool couldMoveTo(uint64_t base) const { return couldMove(); }
    virtual bool couldSetProperty(QVPropertyKey key, const Value& value) const { return false; }
    virtual bool couldSetFilesystemProperty(QVPropertyKey key, const Value& value) const { return false; }
    virtual bool isEditableProperty(QVPropertyKey key) const { return false; }
    virtual bool isEditableFilesystemProperty(QVPropertyKey key) const { return false; }
    virtual bool isSystem() const { return false; }
    // Refreshes name, filesystem properties, validity and sizing from the
    // partition's support object, when it has one.
    virtual void updateCachedDataWithDiskCache(DiskCache* cache);
    // Reads sizing at once when the support class needs no disk cache for it.
    void readSizing();
    bool isFree() const override { return false; }
    virtual uint64_t costOfMovingWithFastMove(bool fastMove) const { return size(); }
    uint64_t roundSizeInBytes(uint64_t bytes) const override;
    void setPartitionMap(PartitionMap* map) override;
    virtual bool ignoreForMoving() const { return false; }
    virtual uint64_t blocksToReserveAtEnd() const { return 0; }

protected:
    PartitionObj(const PartitionObj& other);
    PartitionObj& operator=(const PartitionObj&) = default;

private:
    // The ratio of the map's real block size to its block size; 0 without a map.
    uint64_t blockRatio() const;

    uint64_t minimumSize_ = 1;
    uint64_t maximumSize_ = UINT64_MAX;
    bool knowsSizing_ = false;
    std::string type_;
    std::optional<std::string> name_;
    int32_t partitionID_ = -1;
    bool isTemporary_ = false;
    std::optional<std::string> bsdName_;
    std::optional<ValueDict> attributes_;
    QVPropertyArray filesystemProperties_;
    int filesystemValidity_ = 0;
};
