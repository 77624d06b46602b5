// Reading, writing and invalidating an Apple Partition Map.
//
// Block 0 may hold a driver descriptor block ("ER") naming the map's block
// size; otherwise the block size is found by probing for an entry at block
// 1. Only block sizes of 512 to 4096 bytes in steps of 512 are accepted, and
// every entry read must lie inside the disk.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/model/QVLog.h"

namespace {
constexpr const char* kMap = "Apple_partition_map";
constexpr const char* kFree = "Apple_Free";
constexpr size_t kEntry = Partition::kSize;

bool saneBlockSize(uint32_t b) { return b >= 512 && b <= ApplePartitionMap::kMaxBlockSize && b % 512 == 0; }

// The exact spelling of the types the map treats itself.
std::string canonicalType(const std::string& t) {
    for (const char* known : {kMap, kFree, "Apple_HFS", "Apple_HFSX"})
        if (strcasecmp(t.c_str(), known) == 0) return known;
    return t;
}

bool isDriverType(const std::string& t) {
    for (const char* s : {"Apple_FWDriver", "Apple_Patches", "Apple_Driver_IOKit"})
        if (strcasecmp(t.c_str(), s) == 0) return true;
    return false;
}
}  // namespace

// ---- reading ----

int ApplePartitionMap::probeBlockSize(DiskCache* cache, uint32_t first, unsigned skip) {
    std::vector<uint32_t> candidates;
    if (saneBlockSize(first)) candidates.push_back(first);
    for (uint32_t b = 512; b <= kMaxBlockSize; b += 512)
        if (b != first) candidates.push_back(b);
    const uint64_t window = cache->windowEnd();
    uint8_t buf[kEntry];
    for (uint32_t b : candidates) {
        // A block 1 beyond a small disk cannot hold an entry.
        if (window < kEntry || b > window - kEntry) continue;
        if (!cache->readFrom(b, buf, kEntry)) return -1;
        const uint16_t sig = apm::get16(buf);
        if ((sig == apm::kEntrySig || sig == apm::kMarkedSig) && skip-- > 0) continue;
        if (sig == apm::kEntrySig) return int(b);
        if (sig == apm::kMarkedSig) {
            setRepairStateTo(1);
            f_.pendingMoves.clear();
            return int(b);
        }
    }
    return 0;
}

int ApplePartitionMap::readPartitionMapWithDiskCache(DiskCache* cache) {
    // A signature at a block size where no map reads (a stale entry, a
    // descriptor claiming the wrong size) sends the probe to the next size.
    for (unsigned skip = 0;; skip++) {
        bool matched = false;
        const int answer = readAtCandidate(cache, skip, &matched);
        if (answer != 1 || !matched) return answer;
    }
}

int ApplePartitionMap::readAtCandidate(DiskCache* cache, unsigned skip, bool* matched) {
    // 1: an empty map, out of repair state.
    while (!partitions().empty()) removeZone(partitions().back().get());
    removeAllFreeZones();
    resetOrderedZones();
    f_ = Fields{};
    setRepairStateTo(0);
    if (!cache) return 2;

    // 2: block 0.
    uint8_t ddm[kEntry];
    if (!cache->readFrom(0, ddm, sizeof ddm)) return 2;
    const bool hasDDM = apm::get16(ddm) == apm::kDriverDescSig;
    const uint32_t first = hasDDM ? apm::get16(ddm + 2) : cache->sectorSize();
    std::vector<uint64_t> driverBlocks;
    if (hasDDM) {
        // Descriptors of 8 bytes from offset 18, as many as the first 512 bytes hold.
        const uint32_t count = std::min<uint32_t>(apm::get16(ddm + 16), (kEntry - 18) / 8);
        for (uint32_t i = 0; i < count; i++) driverBlocks.push_back(apm::get32(ddm + 18 + 8 * i));
    }

    // 3: the block size.
    const int probed = probeBlockSize(cache, first, skip);
    if (probed < 0) return 2;
    if (probed == 0) return 1;
    *matched = true;

    // 4: the map's geometry in its block size.
    const uint32_t B = static_cast<uint32_t>(probed);
    const uint64_t window = cache->windowEnd();
    f_.realBlockSize = B;
    f_.realDiskBlocks = window / B;
    f_.diskBlocks = window / 512;
    const uint64_t r = B / 512;
    bool repair = repairState() != 0;
    uint8_t buf[kEntry];
    if (!cache->readFrom(B, buf, kEntry)) return 2;
    uint64_t c = repair ? UINT64_MAX : apm::get32(buf + 4);
    if (c == 0) return 1;
    f_.partMapLen = repair ? 0 : static_cast<uint32_t>(c);

    // 5, first pass: the entries as they are on disk. A disk whose block 1
    // or whose map entry is marked is in repair state (the map's own entry
    // is marked first and unmarked last); entries not marked then keep their
    // place and do not move.
    std::vector<Partition> raw;
    uint64_t mapEntryCount = UINT64_MAX;
    for (uint64_t n = 1; n <= c && n <= mapEntryCount; n++) {
        // A count that runs past the disk is not a map.
        if (n > (window - kEntry) / B) return 1;
        if (!cache->readFrom(n * B, buf, kEntry)) return 2;
        const Partition e = Partition::fromBytes(buf);
        const bool isMapEntry = canonicalType(apm::textFromField(e.pmParType.data(), 32)) == kMap;
        if (e.pmSig == apm::kMarkedSig && !repair && isMapEntry) {
            repair = true;
            setRepairStateTo(1);
        }
        const bool accepted = (e.pmSig == apm::kEntrySig && (repair || e.pmMapBlkCnt == c)) ||
                              (e.pmSig == apm::kMarkedSig && repair);
        if (!accepted) return 1;
        if (isMapEntry && repair && e.pmSig == apm::kMarkedSig) {
            c = e.pmMapBlkCnt;
            f_.repairCounter = e.pmPyPartStart;
            mapEntryCount = c;
        }
        raw.push_back(e);
    }
    // A marked map whose own entry never came is not a map.
    if (repair && c == UINT64_MAX) return 1;
    if (raw.size() > c) raw.resize(c);
    // A move that ran to its end: every marked entry's destination is where
    // its data now lies.
    const bool moveComplete = repair && f_.repairCounter == kMoveComplete;

    // 5, second pass: the partitions.
    std::unordered_map<const DiskRegion*, uint32_t> entryOf;
    for (size_t i = 0; i < raw.size(); i++) {
        const Partition& e = raw[i];
        const uint32_t entry = static_cast<uint32_t>(i + 1);
        const bool marked = e.pmSig == apm::kMarkedSig;

        // a-b.
        const std::string type = canonicalType(apm::textFromField(e.pmParType.data(), 32));
        const std::string name = apm::textFromField(e.pmPartName.data(), 32);
        uint64_t base = r * e.pmPyPartStart, size = r * e.pmPartBlkCnt;
        bool system = false;

        // c: the map's own entry.
        if (type == kMap) {
            f_.partMapLen = e.pmPartBlkCnt;
            system = true;
            if (marked) base = r;
        } else if (marked && moveComplete) {
            base = r * e.pmMapBlkCnt;
        }
        // d: entries beyond the disk.
        if (type == kFree) {
            if (base >= f_.diskBlocks || size == 0) continue;
            if (base + size > f_.diskBlocks) size = f_.diskBlocks - base;
            system = true;
        } else if (base + size > f_.diskBlocks || size == 0) {
            qv_log(hv::format("Apple partition map entry %u (start %llu, size %llu) lies outside the disk", entry,
                              base, size));
            f_.unplacedEntries.push_back(entry);
            continue;
        }
        // A move that ran to its end may be recorded twice while the new
        // map is written: equal entries describe one partition.
        if (moveComplete && type != kFree && type != kMap) {
            bool seen = false;
            for (const auto& q : partitions())
                if (!q->isFree() && q->base() == base && q->size() == size && q->type() == type) seen = true;
            if (seen) continue;
        }
        // e: drivers and patches.
        if (isDriverType(type)) system = true;
        if (hasDDM && strncasecmp(type.c_str(), "Apple_Driver", 12) == 0 &&
            std::find(driverBlocks.begin(), driverBlocks.end(), base) != driverBlocks.end())
            system = true;

        // f.
        const int32_t id = partitionIDForKey(keyFromBase(base, size));
        auto p = std::make_shared<ApplePartitionObj>(base, size, type, std::nullopt, id);
        p->setPartStatus(e.pmPartStatus);
        p->setLgDataStart(r * e.pmLgDataStart);
        p->setDataCnt(r * e.pmDataCnt);
        p->setLgBootStart(r * e.pmLgBootStart);
        p->setBootSize(e.pmBootSize);
        p->setBootAddr(e.pmBootAddr);
        p->setBootEntry(e.pmBootEntry);
        p->setBootCksum(e.pmBootCksum);
        p->setBootEntry2(e.pmBootEntry2);
        p->setBootAddr2(e.pmBootAddr2);
        p->setProcessor(std::string(reinterpret_cast<const char*>(e.pmProcessor.data()),
                                    strnlen(reinterpret_cast<const char*>(e.pmProcessor.data()), 16)));
        p->setPad(e.pmPad.data());
        p->setIsSystem(system);
        p->setRawFields(e.pmPartName, e.pmParType);
        p->setBSDName(device()->partitionDeviceName(entry));
        PartitionMap::addPartition(p);
        entryOf[p.get()] = entry;

        // g-h.
        if (!repair) {
            if (!name.empty()) p->setName(name);
            p->readSizing();
        } else {
            p->setName(name);
            if (type != kMap && marked && !moveComplete && e.pmMapBlkCnt != e.pmPyPartStart)
                f_.pendingMoves[id] = r * e.pmMapBlkCnt;
        }
    }

    // 6: overlaps and gaps.
    {
        const std::vector<DiskRegionRef> zones = orderedZones();
        const DiskRegion* mapPart = partitionMapPartition().get();
        DiskRegionRef prev;
        std::vector<DiskRegionRef> drop;
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        for (const auto& z : zones) {
            if (!prev) {
                prev = z;
                continue;
            }
            if (z->base() < prev->end()) {
                if (!z->isFree()) {
                    // A cut data entry would be written shorter than it is.
                    if (!prev->isFree() && prev.get() != mapPart) {
                        qv_log(hv::format("Apple partition map entry %u overlaps entry %u", entryOf[prev.get()],
                                          entryOf[z.get()]));
                        f_.unplacedEntries.push_back(entryOf[prev.get()]);
                    }
                    prev->setEnd(z->base());
                    if (prev->size() == 0) drop.push_back(prev);
                    prev = z;
                } else if (z->end() <= prev->end()) {
                    drop.push_back(z);
                } else {
                    z->setBaseFixingEnd(prev->end());
                    prev = z;
                }
            } else {
                if (z->base() > prev->end()) gaps.emplace_back(prev->end(), z->base() - prev->end());
                prev = z;
            }
        }
        for (const auto& z : drop) removeZone(z.get());
        resetOrderedZones();
        for (const auto& [b, l] : gaps) PartitionMap::addPartition(makeFree(b, l));
    }
    std::sort(f_.unplacedEntries.begin(), f_.unplacedEntries.end());

    // 7-8: the map entry's sizing (not in repair state), the usable range and
    // the map's capacity.
    if (!repair)
        if (auto m = partitionMapPartition()) m->readSizing();
    setUsableStart(r);
    const auto& ordered = orderedZones();
    if (!ordered.empty()) setUsableEnd(ordered.back()->end() - 1);
    boundCapacity();
    checkInvariants();
    // 9: a marked map gets the group move that finishes it.
    if (repair) makeRepairOperation();
    return 0;
}

void ApplePartitionMap::boundCapacity() {
    const uint64_t r = ratio();
    uint64_t cap = f_.partMapLen;
    auto m = partitionMapPartition();
    if (m) cap = std::min<uint64_t>(cap, m->end() / r > 0 ? m->end() / r - 1 : 0);
    for (const auto& p : partitions()) {
        if (p->isFree() || p == m || p->end() <= r) continue;
        cap = std::min<uint64_t>(cap, p->base() / r > 0 ? p->base() / r - 1 : 0);
    }
    if (cap < f_.partMapLen)
        qv_log(hv::format("Apple partition map capacity lowered from %u to %llu entries", f_.partMapLen, cap));
    f_.partMapLen = static_cast<uint32_t>(cap);
}

// ---- writing ----

std::optional<std::string> ApplePartitionMap::writeRefusal() const {
    if (!f_.unplacedEntries.empty()) {
        std::string list;
        for (uint32_t n : f_.unplacedEntries) list += (list.empty() ? "" : ", ") + std::to_string(n);
        return hv::format(HVLocalized("the entries %@ could not be placed"), list);
    }
    // Without its own entry the map written would not be read again.
    if (!partitionMapPartition()) return HVLocalized("the map has no entry of its own");
    return offGridRefusal();
}

bool ApplePartitionMap::writePartitionMapWithDiskCache(DiskCache* cache) {
    const uint64_t r = ratio();
    const uint32_t B = f_.realBlockSize;
    if (auto why = writeRefusal()) {
        qv_log(hv::format("Apple partition map not written: %@", *why));
        return false;
    }
    if (!saneBlockSize(B) || !cache) return false;

    // 1: every entry laid out and checked before anything is written.
    std::vector<PartitionObjRef> list;
    for (const auto& p : partitions())
        if (!p->isTemporary()) list.push_back(p);
    const uint64_t n = list.size();
    if (n > f_.partMapLen) {
        qv_log(hv::format("Apple partition map not written: %llu entries do not fit in a map of %u", n,
                          f_.partMapLen));
        return false;
    }
    const uint64_t areaEnd = (uint64_t(f_.partMapLen) + 1) * r;  // end of the entry blocks, 512-byte blocks
    if ((uint64_t(f_.partMapLen) + 1) * B > cache->windowEnd()) {
        qv_log("Apple partition map not written: the map runs past the end of the disk");
        return false;
    }
    const auto mapPart = partitionMapPartition();
    std::vector<std::array<uint8_t, kEntry>> entries;
    for (const auto& p : list) {
        auto a = std::dynamic_pointer_cast<ApplePartitionObj>(p);
        const bool fits = a && p->base() % r == 0 && p->size() % r == 0 && p->base() / r <= UINT32_MAX &&
                          p->size() / r <= UINT32_MAX && a->lgDataStart() / r <= UINT32_MAX &&
                          a->dataCnt() / r <= UINT32_MAX && a->lgBootStart() / r <= UINT32_MAX;
        // Entries are never written into a partition.
        const bool clear = p->isFree() || p == mapPart || p->base() >= areaEnd || p->end() <= r;
        if (!fits || !clear) {
            qv_log(hv::format("Apple partition map not written: partition %@ cannot be written to it",
                              p->description()));
            return false;
        }
        Partition e;
        e.pmSig = apm::kEntrySig;
        e.pmMapBlkCnt = static_cast<uint32_t>(n);
        e.pmPyPartStart = static_cast<uint32_t>(p->base() / r);
        e.pmPartBlkCnt = static_cast<uint32_t>(p->size() / r);
        e.pmPartName = a->nameField();
        e.pmParType = a->typeField();
        e.pmLgDataStart = static_cast<uint32_t>(a->lgDataStart() / r);
        e.pmDataCnt = static_cast<uint32_t>(a->dataCnt() / r);
        e.pmPartStatus = a->partStatus();
        e.pmLgBootStart = static_cast<uint32_t>(a->lgBootStart() / r);
        e.pmBootSize = a->bootSize();
        e.pmBootAddr = a->bootAddr();
        e.pmBootAddr2 = a->bootAddr2();
        e.pmBootEntry = a->bootEntry();
        e.pmBootEntry2 = a->bootEntry2();
        e.pmBootCksum = a->bootCksum();
        apm::textToField(a->processor(), e.pmProcessor.data(), 16);
        e.pmPad = a->pad();
        std::array<uint8_t, kEntry> bytes{};
        e.toBytes(bytes.data());
        entries.push_back(bytes);
    }

    // 2: block 0.
    std::vector<uint8_t> block0(B);
    if (!cache->readFrom(0, block0.data(), B)) return false;
    if (apm::get16(block0.data()) != apm::kDriverDescSig) {
        std::fill(block0.begin(), block0.end(), 0);
        apm::put16(block0.data(), apm::kDriverDescSig);
    }
    apm::put16(block0.data() + 2, static_cast<uint16_t>(B));
    apm::put32(block0.data() + 4,
               f_.realDiskBlocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f_.realDiskBlocks));
    for (uint32_t o = kEntry; o < B; o += kEntry)
        if (apm::get16(block0.data() + o) == apm::kEntrySig) apm::put16(block0.data() + o, 0);
    if (!cache->writeTo(0, block0.data(), B)) return false;

    // 3: the entries; the map's own last, once the others are on the disk,
    // so that a marked disk stays marked until every entry is rewritten.
    uint64_t own = n;
    for (uint64_t i = 0; i < n; i++)
        if (list[i] == mapPart) own = i;
    auto fail = [] {
        qv_log("failed to write Apple partition table.\n");
        return false;
    };
    if (own == n) {
        for (uint64_t k = 0; k < n; k++)
            if (!cache->writeTo((k + 1) * B, entries[k].data(), kEntry)) return fail();
    } else {
        if (!writeEntriesOverMarkedMap(cache, entries, own)) return fail();
        if (!cache->flush() || !cache->writeTo((own + 1) * B, entries[own].data(), kEntry)) return fail();
    }
    // 4: every partition's ID remembered by its place, for the next read.
    for (const auto& p : list)
        if (!p->isFree()) cachePartitionID(p->partitionID(), keyFromBase(p->base(), p->size()));
    // 5: the rest of the map's capacity, once the map's own entry is on the
    // disk: a marked entry still counts the entries of the map before, and
    // those must not be cleared under it.
    if (n < f_.partMapLen && !cache->flush()) {
        qv_log("failed to write Apple partition table.\n");
        return false;
    }
    const uint8_t zero[kEntry] = {};
    for (uint64_t k = n + 1; k <= f_.partMapLen; k++)
        if (!cache->writeTo(k * B, zero, kEntry)) {
            qv_log("failed to zero unused partition map entries.\n");
            break;
        }
    return true;
}

// Over a marked map whose move ran to its end, the entries are written in
// rounds with a flush after each, so that after any round every partition
// is described by some entry the marked map's own entry counts: an entry
// describing a partition is only overwritten once another describes it too
// (the reader keeps one of two equal entries). A cycle of entries is broken
// through a slot that describes nothing needed. Elsewhere, or when the own
// entry is not where the new map puts it, the entries go in one round.
bool ApplePartitionMap::writeEntriesOverMarkedMap(DiskCache* cache, const std::vector<EntryBytes>& entries,
                                                  uint64_t own) {
    const uint32_t B = f_.realBlockSize;
    const uint64_t r = ratio(), n = entries.size();
    auto writeAll = [&] {
        for (uint64_t k = 0; k < n; k++)
            if (k != own && !cache->writeTo((k + 1) * B, entries[k].data(), kEntry)) return false;
        return true;
    };
    std::array<uint8_t, kEntry> disk{};
    if (!cache->readFrom((own + 1) * B, disk.data(), kEntry)) return false;
    const Partition ownOld = Partition::fromBytes(disk.data());
    if (ownOld.pmSig != apm::kMarkedSig || ownOld.pmPyPartStart != kMoveComplete ||
        canonicalType(apm::textFromField(ownOld.pmParType.data(), 32)) != kMap)
        return writeAll();
    const uint64_t counted = ownOld.pmMapBlkCnt;
    if (counted == 0 || (std::max(counted, n) + 1) * B > cache->windowEnd()) return writeAll();

    // What an entry describes as the reader takes it under this record:
    // {base, size} of a partition, or {0, 0} for free space or no entry.
    using Desc = std::pair<uint64_t, uint64_t>;
    auto describe = [&](const std::array<uint8_t, kEntry>& b) -> Desc {
        const Partition e = Partition::fromBytes(b.data());
        if (e.pmSig != apm::kEntrySig && e.pmSig != apm::kMarkedSig) return {0, 0};
        const std::string type = canonicalType(apm::textFromField(e.pmParType.data(), 32));
        if (type == kFree || type == kMap || e.pmPartBlkCnt == 0) return {0, 0};
        const uint64_t base = e.pmSig == apm::kMarkedSig ? e.pmMapBlkCnt : e.pmPyPartStart;
        return {r * base, r * e.pmPartBlkCnt};
    };
    // 1: entries past those the record counts, which no reader sees yet;
    // then the record counts them.
    const uint64_t visible = std::max(counted, n);
    std::vector<std::array<uint8_t, kEntry>> onDisk(visible);
    for (uint64_t k = 0; k < visible; k++)
        if (k < counted && !cache->readFrom((k + 1) * B, onDisk[k].data(), kEntry)) return false;
    if (n > counted) {
        for (uint64_t k = counted; k < n; k++) {
            if (k == own) continue;
            if (!cache->writeTo((k + 1) * B, entries[k].data(), kEntry)) return false;
            onDisk[k] = entries[k];
        }
        if (!cache->flush()) return false;
        apm::put32(disk.data() + 4, static_cast<uint32_t>(n));
        if (!cache->writeTo((own + 1) * B, disk.data(), kEntry) || !cache->flush()) return false;
    }
    // 2: the rounds.
    std::vector<uint64_t> pending;
    for (uint64_t k = 0; k < std::min(counted, n); k++)
        if (k != own && onDisk[k] != entries[k]) pending.push_back(k);
    auto describedElsewhere = [&](uint64_t k) {
        const Desc d = describe(onDisk[k]);
        if (d == Desc{0, 0}) return true;
        for (uint64_t j = 0; j < visible; j++)
            if (j != k && j != own && describe(onDisk[j]) == d) return true;
        return false;
    };
    for (uint64_t rounds = 0; !pending.empty(); rounds++) {
        if (rounds > 4 * n + 8) return writeAll();
        std::vector<uint64_t> now, later;
        for (uint64_t k : pending)
            (describedElsewhere(k) || describe(onDisk[k]) == describe(entries[k]) ? now : later).push_back(k);
        if (now.empty()) {
            // A cycle: a slot that describes nothing needed takes the first
            // pending entry's partition for a round.
            uint64_t spare = visible;
            for (uint64_t j = 0; j < visible && spare == visible; j++)
                if (j != own && j != pending[0] && describedElsewhere(j)) spare = j;
            if (spare == visible) {
                for (uint64_t k : pending)
                    if (!cache->writeTo((k + 1) * B, entries[k].data(), kEntry)) return false;
                return true;
            }
            if (!cache->writeTo((spare + 1) * B, onDisk[pending[0]].data(), kEntry) || !cache->flush()) return false;
            onDisk[spare] = onDisk[pending[0]];
            if (std::find(pending.begin(), pending.end(), spare) == pending.end() && spare < n) pending.push_back(spare);
            continue;
        }
        for (uint64_t k : now) {
            if (!cache->writeTo((k + 1) * B, entries[k].data(), kEntry)) return false;
            onDisk[k] = entries[k];
        }
        if (!cache->flush()) return false;
        pending = later;
    }
    return true;
}

bool ApplePartitionMap::invalidateWithDiskCache(DiskCache* cache) {
    const uint8_t zero[kEntry] = {};
    // Only entry blocks of the map area: within the map's own partition
    // (63 entries without one) and within the disk, whatever the counts say.
    const uint64_t B = f_.realBlockSize;
    uint64_t area = 63;
    if (auto m = partitionMapPartition(); m && m->end() / ratio() > 1) area = m->end() / ratio() - 1;
    const uint64_t onDisk = cache->windowEnd() / B;
    const uint64_t last = std::min({std::max<uint64_t>(f_.partMapLen, realPartitionCount()), area,
                                    onDisk > 1 ? onDisk - 1 : 0});
    for (uint64_t n = 1; n <= last; n++)
        if (!cache->writeTo(n * f_.realBlockSize, zero, kEntry)) {
            qv_log("failed to invalidate Apple partition map.\n");
            return false;
        }
    return true;
}
