#include "shared/gpt/GPTSlots.h"

#include <cstring>
#include <set>

#include "base/HVException.h"

namespace GPTSlots {

void writeEntry(GPTEntryArray& a, uint32_t i, const GPTSlotPartition& p, uint32_t r) {
    a.setFirstLBA(i, p.base / r);
    a.setLastLBA(i, (p.base + p.size) / r - 1);
    if (p.attributes) a.setAttributes(i, *p.attributes);
    // A name that reads as it stands keeps its bytes (units the conversion
    // would replace, bytes after the first zero unit).
    if (a.name(i) != p.name) a.setName(i, p.name);
    a.setTypeGUID(i, p.type);
}

void movePartition(GPTEntryArray& a, std::vector<GPTSlotPartition>& parts, size_t which, uint32_t k, uint32_t r) {
    GPTSlotPartition& p = parts[which];
    if (p.mapIndex && *p.mapIndex == k) return;
    if (p.mapIndex)
        a.swap(k, *p.mapIndex);
    else
        writeEntry(a, k, p, r);
    for (size_t o = 0; o < parts.size(); o++)
        if (o != which && parts[o].mapIndex && *parts[o].mapIndex == k) parts[o].mapIndex = p.mapIndex;
    p.mapIndex = k;
}

void assignSlots(GPTEntryArray& a, std::vector<GPTSlotPartition>& parts, uint32_t r) {
    std::set<uint32_t> used;
    for (const auto& p : parts)
        if (p.mapIndex) used.insert(*p.mapIndex);
    uint32_t scan = 0;
    for (auto& p : parts) {
        if (p.mapIndex) continue;
        while (scan < a.numEntries() && used.count(scan)) scan++;
        HV_ASSERT(scan < a.numEntries());
        // A slot given to a new partition starts clean: nothing of an entry
        // deleted earlier (attributes, bytes past 127) carries over.
        a.clear(scan);
        // Its own unique GUID: never that of a partition deleted from the
        // slot, which references by PARTUUID would otherwise find.
        a.setUniqueGUID(scan, gpt::guid_random());
        p.mapIndex = scan;
        writeEntry(a, scan, p, r);
        scan++;
    }
    // Slots of entries gone are cleared; slots with a zero type GUID are
    // unused as they stand and keep their bytes.
    for (uint32_t i = scan; i < a.numEntries(); i++)
        if (!used.count(i) && !a.isUnused(i)) a.clear(i);
}

void compact(GPTEntryArray& a, std::vector<GPTSlotPartition>& parts, uint32_t visibleCount, uint32_t r) {
    uint32_t m = a.numEntries();
    const uint32_t c = 1 + visibleCount;
    for (uint32_t i = 0; i + 1 < m; i++) {
        if (!a.isUnused(i)) continue;
        for (uint32_t j = m - 1; j > i; j--) {
            if (j < c) return;
            if (a.isUnused(j)) continue;
            size_t owner = parts.size();
            for (size_t o = 0; o < parts.size(); o++)
                if (parts[o].mapIndex && *parts[o].mapIndex == j) owner = o;
            HV_ASSERT(owner < parts.size() && "Assertion failed");
            movePartition(a, parts, owner, i, r);
            m = j;
            break;
        }
    }
}

}  // namespace GPTSlots
