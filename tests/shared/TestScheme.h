// A small partitioning scheme for tests: partitions are placed with
// reserveSpaceForPartition and nothing is read from or written to a disk.
// Its partitions can be told to be ignored for moving, immovable, fixed in
// size, free, or to keep blocks free at their end.
#pragma once

#include <memory>
#include <string>

#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionMapClass.h"
#include "shared/model/PartitionMapDevice.h"
#include "shared/model/PartitionObj.h"

class TestDevice : public FixedMapDevice {
public:
    TestDevice(uint64_t bytes, uint32_t blockSize = 512, std::string name = "/dev/test0")
        : FixedMapDevice(std::move(name), bytes, blockSize) {}
};

class TestPartitionObj : public PartitionObj {
public:
    using PartitionObj::PartitionObj;
    DiskRegionRef copy() const override { return std::shared_ptr<TestPartitionObj>(new TestPartitionObj(*this)); }
    void assignFrom(const DiskRegion& saved) override {
        PartitionObj::assignFrom(saved);
        if (auto* t = dynamic_cast<const TestPartitionObj*>(&saved)) flags = t->flags;
    }
    bool ignoreForMoving() const override { return flags.ignoreForMoving; }
    bool couldMove() const override { return !flags.immovable; }
    bool couldResize() const override { return !flags.fixedSize; }
    bool isFree() const override { return flags.free; }
    uint64_t blocksToReserveAtEnd() const override { return flags.reserveAtEnd; }

    struct Flags {
        bool ignoreForMoving = false;
        bool immovable = false;
        bool fixedSize = false;
        bool free = false;
        uint64_t reserveAtEnd = 0;
    } flags;

protected:
    TestPartitionObj(const TestPartitionObj&) = default;
};

class TestMapClass : public PartitionMapClass {
public:
    explicit TestMapClass(std::string name = "TestPartitionMap", uint32_t order = 100,
                          PartitionTypeScheme types = PartitionTypeScheme::GUID)
        : name_(std::move(name)), order_(order), types_(types) {}
    std::string className() const override { return name_; }
    std::string userVisibleName() const override { return name_; }
    uint32_t order() const override { return order_; }
    PartitionTypeScheme typeScheme() const override { return types_; }
    std::shared_ptr<PartitionObj> partitionWithBase(uint64_t base, uint64_t size, const std::string& type,
                                                    const std::optional<std::string>& name,
                                                    int32_t partitionID) const override {
        return std::make_shared<TestPartitionObj>(base, size, type, name, partitionID);
    }
    bool isSupportedPartitionType(const std::string& type) const override {
        return !type.empty() && type != "Unsupported";
    }

    static const TestMapClass& shared() {
        static TestMapClass c;
        return c;
    }

private:
    std::string name_;
    uint32_t order_;
    PartitionTypeScheme types_;
};

class TestPartitionMap : public PartitionMap {
public:
    explicit TestPartitionMap(PartitionMapDeviceRef device, uint32_t realBlockSize = 512, uint32_t maxPartitions = 1000)
        : PartitionMap(std::move(device)), realBlockSize_(realBlockSize), maxPartitions_(maxPartitions) {}
    TestPartitionMap(const TestPartitionMap& other) = default;

    static std::shared_ptr<TestPartitionMap> make(uint64_t blocks, uint32_t realBlockSize = 512,
                                                  std::string device = "/dev/test0") {
        return makeWithDevice<TestPartitionMap>(std::make_shared<TestDevice>(blocks * 512, realBlockSize, device),
                                                realBlockSize);
    }

    const PartitionMapClass& mapClass() const override { return TestMapClass::shared(); }
    std::shared_ptr<PartitionMap> copy() const override { return std::make_shared<TestPartitionMap>(*this); }
    uint32_t realBlockSize() const override { return realBlockSize_; }
    bool isFull() const override { return realPartitionCount() >= maxPartitions_; }
    bool addPartition(PartitionObjRef partition, const ValueDict& properties) override {
        return reserveSpaceForPartition(partition);
    }
    using PartitionMap::addPartition;
    std::optional<std::string> defaultPartitionType() const override { return "Test_Data"; }

    // Places a partition of the test class directly (as a reader would).
    std::shared_ptr<TestPartitionObj> place(uint64_t base, uint64_t size, TestPartitionObj::Flags flags = {},
                                            int32_t id = -1, std::string type = "Test_Data") {
        auto p = std::make_shared<TestPartitionObj>(base, size, std::move(type), std::nullopt, id);
        p->flags = flags;
        return reserveSpaceForPartition(p) ? p : nullptr;
    }

private:
    uint32_t realBlockSize_;
    uint32_t maxPartitions_;
};
