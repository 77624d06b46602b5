// What the controller's merge rules ask of the operations that make an HFS+
// volume case-sensitive or case-insensitive again: their direction. Both
// operations derive from it.
#pragma once

#include "shared/operations/PartOperation.h"

class PartCaseConversionOperationBase : public PartDiskOperation {
public:
    // True for the conversion to a case-sensitive volume.
    virtual bool makesCaseSensitive() const = 0;
    std::string className() const override {
        return makesCaseSensitive() ? "PartMakeCaseSensOperation" : "PartMakeCaseInsensOperation";
    }
    PartOperationKind mergeKind() const override {
        return makesCaseSensitive() ? PartOperationKind::MakeCaseSens : PartOperationKind::MakeCaseInsens;
    }

protected:
    using PartDiskOperation::PartDiskOperation;
    PartCaseConversionOperationBase(const PartCaseConversionOperationBase& other) = default;
};
