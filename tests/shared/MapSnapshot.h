// Captures everything observable about a map, to check that a refused edit
// left it exactly as it was (same objects, same fields, same free space).
#pragma once

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "shared/model/PartitionMap.h"

struct MapSnapshot {
    std::string description;
    std::vector<const DiskRegion*> partitions, freeZones;
    std::vector<std::tuple<uint64_t, uint64_t, int32_t>> fields;
    bool ignoreReservedSpaces = false;

    explicit MapSnapshot(const PartitionMap& m) : description(m.description()), ignoreReservedSpaces(m.ignoreReservedSpaces()) {
        for (const auto& p : m.partitions()) {
            partitions.push_back(p.get());
            fields.emplace_back(p->base(), p->size(), p->partitionID());
        }
        for (const auto& z : m.freeZones()) freeZones.push_back(z.get());
    }
    bool operator==(const MapSnapshot&) const = default;
};

inline void PrintTo(const MapSnapshot& s, std::ostream* os) { *os << s.description; }
