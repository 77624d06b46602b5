// Maps for planner tests: the test scheme with system partitions, a chosen
// cost of moving, and a PC-like variant whose partitions need room for
// extended boot records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/planner/PartMoveSolver.h"
#include "shared/model/QVLog.h"
#include "shared/TestScheme.h"

class PlanPartition : public TestPartitionObj {
public:
    using TestPartitionObj::TestPartitionObj;
    DiskRegionRef copy() const override { return std::shared_ptr<PlanPartition>(new PlanPartition(*this)); }
    bool isSystem() const override { return system; }
    uint64_t costOfMovingWithFastMove(bool fastMove) const override {
        if (fastMove && fastCost) return *fastCost;
        return cost ? *cost : size();
    }
    bool system = false;
    std::optional<uint64_t> cost, fastCost;

protected:
    PlanPartition(const PlanPartition&) = default;
};

class PlanMap : public TestPartitionMap {
public:
    explicit PlanMap(PartitionMapDeviceRef device) : TestPartitionMap(std::move(device)) {}
    PlanMap(const PlanMap&) = default;
    std::shared_ptr<PartitionMap> copy() const override { return std::make_shared<PlanMap>(*this); }
    bool needsExtendedBootRecordSpacing() const override { return pc; }
    bool pc = false;
};

struct PartSpec {
    int32_t id;
    uint64_t base, size;
    bool system = false;     // with immovable: fixed
    bool immovable = false;  // cannot move
    uint64_t reserve = 0;    // blocks kept free at the end
    std::optional<uint64_t> cost = std::nullopt;
    bool temporary = false;
    bool ignore = false;
};

// A map over `blocks` blocks whose usable range is [start, end), with the
// partitions placed as given (overlaps allowed).
inline std::shared_ptr<PlanMap> planMap(uint64_t blocks, uint64_t start, uint64_t end, bool pc,
                                        const std::vector<PartSpec>& parts) {
    auto m = PartitionMap::makeWithDevice<PlanMap>(std::make_shared<TestDevice>(blocks * 512));
    m->pc = pc;
    m->setUsableStart(start);
    m->setUsableEnd(end - 1);
    m->setIgnoreOverlappingZones(true);
    for (const auto& s : parts) {
        auto p = std::make_shared<PlanPartition>(s.base, s.size, "Test_Data", std::nullopt, s.id);
        p->flags.immovable = s.immovable;
        p->flags.reserveAtEnd = s.reserve;
        p->flags.ignoreForMoving = s.ignore;
        p->system = s.system;
        p->cost = s.cost;
        p->setTemporary(s.temporary);
        if (!m->reserveSpaceForPartition(p)) return nullptr;
    }
    return m;
}

// Captures the model's log lines while alive.
class LogCapture {
public:
    LogCapture() {
        previous_ = qv_set_log_sink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { qv_set_log_sink(previous_); }
    bool contains(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    QVLogSink previous_;
};
