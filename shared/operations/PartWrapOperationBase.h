// What the controller's merge rules ask of an operation that puts an HFS
// wrapper around an HFS+ volume. The wrap operation derives from it.
#pragma once

#include <cstdint>

#include "shared/operations/PartOperation.h"

class PartFormatOperation;
class PartitionObj;

class PartWrapOperationBase : public PartDiskOperation {
public:
    std::string className() const override { return "PartWrapOperation"; }
    PartOperationKind mergeKind() const override { return PartOperationKind::Wrap; }

    // Why the last apply was refused: -1 the map could not give the
    // partition the room the wrapper needs; other negative codes for other
    // reasons; 0 when nothing was refused.
    virtual int failureCode() const = 0;
    // The partition size (blocks) after wrapping a volume of `before` blocks.
    virtual uint64_t sizeAfterForSizeBefore(uint64_t before, const PartitionObj& partition) const = 0;
    // The size a partition must have before wrapping to be `after` blocks
    // once wrapped.
    virtual uint64_t sizeBeforeForSizeAfter(uint64_t after, const PartitionObj& partition) const = 0;
    // Whether a queued format of the partition can make the wrapped volume
    // itself.
    virtual bool canUpdateFormatOperation(const PartFormatOperation& format, const PartitionObj& partition) const = 0;

protected:
    using PartDiskOperation::PartDiskOperation;
    PartWrapOperationBase(const PartWrapOperationBase& other) = default;
};
