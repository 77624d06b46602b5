// What the controller's merge rules ask of an operation that converts a
// disk's map into another scheme: the target scheme and the partition
// properties it carries over. The scheme conversion derives from it.
#pragma once

#include "base/QVProperty.h"
#include "shared/operations/PartOperation.h"

class PartitionMapClass;

class PartMapConvertOperationBase : public PartDiskOperation {
public:
    std::string className() const override { return "PartMapConvertOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::MapConvert; }
    std::optional<std::set<std::string>> order() const override {
        return std::set<std::string>{"PartGrowOperation", "PartWrapOperation", "PartCreateOperation"};
    }
    bool shouldAutoApply() const override { return false; }

    virtual const PartitionMapClass& targetScheme() const = 0;
    // Sets a property of a partition in the converted map (a later request
    // for the same partition and key replaces it); false when the target
    // scheme cannot take it.
    virtual bool addProperty(const QVPropertyRef& property, int32_t partition) = 0;

protected:
    explicit PartMapConvertOperationBase(PartitionMapDeviceRef device) : PartDiskOperation(std::move(device), -1) {}
    PartMapConvertOperationBase(const PartMapConvertOperationBase& other) = default;
};
