// What the controller's merge rules ask of an operation that takes an HFS
// wrapper off: its kind and order. The unwrap operation derives from it.
#pragma once

#include "shared/operations/PartOperation.h"

class PartUnwrapOperationBase : public PartDiskOperation {
public:
    std::string className() const override { return "PartUnwrapOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Unwrap; }
    std::optional<std::set<std::string>> order() const override {
        return std::set<std::string>{"PartGrowOperation", "PartShrinkOperation", "GroupPartMoveOperation"};
    }

protected:
    using PartDiskOperation::PartDiskOperation;
    PartUnwrapOperationBase(const PartUnwrapOperationBase& other) = default;
};
