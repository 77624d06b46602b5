// Entry-slot bookkeeping of the GUID map writer: which partition owns which
// slot of the entry array, slots for new partitions, moves between slots and
// the compaction that puts used slots first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/gpt/GPTEntryArray.h"

// A partition as the slot writer sees it (neither free, reserved nor
// temporary). Positions in 512-byte blocks.
struct GPTSlotPartition {
    int32_t id = -1;
    std::optional<uint32_t> mapIndex;
    uint64_t base = 0;
    uint64_t size = 0;
    gpt::guid_bytes type{};
    std::string name;
    std::optional<std::array<uint8_t, 8>> attributes;
};

namespace GPTSlots {

// Stores the partition into slot i: LBAs (ratio r), attributes when it has
// them, name and type GUID; the unique GUID stays the slot's own.
void writeEntry(GPTEntryArray& array, uint32_t i, const GPTSlotPartition& p, uint32_t r);

// Puts partition `which` into slot k, swapping whole slots when it has one;
// the partition that held k takes its former slot.
void movePartition(GPTEntryArray& array, std::vector<GPTSlotPartition>& parts, size_t which, uint32_t k,
                   uint32_t r);

// Gives each partition without a slot the lowest slot no partition holds
// (cleared, with a fresh unique GUID, then filled with its entry) and clears
// every unowned slot from the scan position to the end.
void assignSlots(GPTEntryArray& array, std::vector<GPTSlotPartition>& parts, uint32_t r);

// Moves used slots down into empty ones, never taking an entry out of slots
// 0 to `visibleCount` (the slots that mirror the hybrid MBR).
void compact(GPTEntryArray& array, std::vector<GPTSlotPartition>& parts, uint32_t visibleCount, uint32_t r);

}  // namespace GPTSlots
