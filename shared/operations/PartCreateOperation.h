// Makes a partition in free space. The one operation the move planner gives
// a new base: a partition still to be created is simply created where the
// plan puts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/QVProperty.h"
#include "shared/operations/PartOperation.h"

class PartitionMapClass;

class PartCreateOperation : public PartDiskOperation {
public:
    // partitionID -1: the new partition takes a fresh ID at its first apply.
    PartCreateOperation(PartitionMapDeviceRef device, std::string name, std::string type, uint64_t base,
                        uint64_t size, int32_t partitionID = -1);
    static std::shared_ptr<PartCreateOperation> createOperationForDevice(PartitionMapDeviceRef device,
                                                                         std::string name, std::string type,
                                                                         uint64_t base, uint64_t size,
                                                                         int32_t partitionID = -1);

    PartOperationRef copy() const override;
    std::string className() const override { return "PartCreateOperation"; }
    std::string descriptiveName() const override;
    std::string statusString() const override;
    std::string command() const override;
    std::vector<std::string> warnings() const override;
    ValueDict parameters() const override;
    std::optional<std::string> formattedParameters() const override;
    std::optional<std::set<std::string>> order() const override { return std::set<std::string>{}; }
    void cacheDescriptiveDetails(const PartMapValue& map) override;
    std::shared_ptr<PartitionMap> apply() override;

    const std::string& name() const { return opPartitionName_; }
    bool setName(const std::string& name) {
        opPartitionName_ = name;
        return true;
    }
    const std::string& type() const { return opPartitionType_; }
    // A new type forgets the scheme it was chosen in.
    void setType(const std::string& type) {
        opPartitionType_ = type;
        scheme_ = nullptr;
    }
    uint64_t base() const { return opBase_; }
    void setBase(uint64_t base) { opBase_ = base; }
    uint64_t origBase() const { return origBase_; }
    uint64_t size() const { return opSize_; }
    void setSize(uint64_t size) { opSize_ = size; }
    const QVPropertyArray& properties() const { return properties_; }
    const PartitionMapClass* scheme() const { return scheme_; }
    // The chosen type, translated into the scheme of the map before when the
    // queue converted the disk's scheme since it was chosen.
    std::optional<std::string> typeToUse() const;
    // Replaces a property of the same key (yes); adds a new one when the map
    // before's scheme takes it for a new partition, else answers no.
    bool addProperty(const QVPropertyRef& property);

protected:
    PartCreateOperation(const PartCreateOperation& other);

private:
    std::string opPartitionType_;
    std::string opPartitionName_;
    uint64_t opBase_;
    uint64_t opSize_;
    uint64_t origBase_;
    QVPropertyArray properties_;
    const PartitionMapClass* scheme_ = nullptr;
};
