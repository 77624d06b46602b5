// Sets one inspector property of a partition in the map. The map says
// whether the change has to be written; one that need not be is queued but
// not listed.
#pragma once

#include "base/QVProperty.h"
#include "shared/operations/PartOperation.h"

class PartSetPropertyOperation : public PartDiskOperation {
public:
    PartSetPropertyOperation(PartitionMapDeviceRef device, int32_t partition, QVPropertyRef property, Value value);
    static std::shared_ptr<PartSetPropertyOperation> setPropertyOperationForDevice(PartitionMapDeviceRef device,
                                                                                   int32_t partition,
                                                                                   QVPropertyRef property,
                                                                                   Value value);

    PartOperationRef copy() const override;
    std::string className() const override { return "PartSetPropertyOperation"; }
    // "PartSetBootableOperation" or "PartUnsetBootableOperation" for the
    // "GPT Bootable" key, else the class name.
    std::string operationName() const override;
    PartOperationKind mergeKind() const override { return PartOperationKind::SetProperty; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    ValueDict parameters() const override;
    std::optional<std::set<std::string>> order() const override;
    bool shouldBeVisible() const override { return shouldBeVisible_; }
    std::shared_ptr<PartitionMap> apply() override;

    const QVPropertyRef& property() const { return opProperty_; }
    const Value& value() const { return opValue_; }
    // The property's key as text ("" for none).
    std::string keyText() const;

protected:
    PartSetPropertyOperation(const PartSetPropertyOperation& other) = default;

private:
    bool isBootableKey() const;

    QVPropertyRef opProperty_;
    Value opValue_;
    bool shouldBeVisible_ = true;
};
