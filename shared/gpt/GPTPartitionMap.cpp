// Class side, new maps, reading, writing and invalidating.
#include "shared/gpt/GPTPartitionMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTSlots.h"
#include "shared/gpt/GPTTables.h"
#include "shared/gpt/GPTTypes.h"
#include "shared/model/PartitionSupportClass.h"

// ---- class side ----

const GPTPartitionMapClass& GPTPartitionMap::classObject() {
    static const GPTPartitionMapClass cls;
    return cls;
}

PartitionMapReadResult GPTPartitionMapClass::partitionMapWithDiskCache(DiskCache* cache,
                                                                       PartitionMapDeviceRef device) const {
    return readInto(PartitionMap::makeWithDevice<GPTPartitionMap>(std::move(device)), cache);
}

std::string GPTPartitionMapClass::userVisibleName() const { return HVLocalized("GUID"); }

std::shared_ptr<PartitionObj> GPTPartitionMapClass::partitionWithBase(uint64_t base, uint64_t size,
                                                                      const std::string& type,
                                                                      const std::optional<std::string>& name,
                                                                      int32_t partitionID) const {
    return std::make_shared<GPTPartitionObj>(base, size, type, name, partitionID);
}

// ---- construction ----

GPTPartitionMap::GPTPartitionMap(PartitionMapDeviceRef device) : PartitionMap(std::move(device)) {}

std::shared_ptr<GPTPartitionMap> GPTPartitionMap::newMap(PartitionMapDeviceRef device, uint32_t required,
                                                         int32_t) {
    auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(std::move(device));
    map->layoutNew(required);
    return map;
}

void GPTPartitionMap::layoutNew(uint32_t n) {
    const PartitionMapDevice& d = *device();
    f_.realBlockSize = d.mediaBlockSize() >= 512 ? d.mediaBlockSize() : 512;
    f_.entrySize = 128;
    f_.numEntries = std::max<uint32_t>(128, (n + 63) / 64 * 64);
    f_.diskBlocks = d.mediaSize() / 512;
    f_.realDiskBlocks = d.mediaSize() / f_.realBlockSize;
    const uint64_t a = (uint64_t(f_.numEntries) * f_.entrySize + f_.realBlockSize - 1) / f_.realBlockSize;
    const uint32_t r = ratio();
    f_.primaryHeaderArrayStart = 2;
    if (f_.realDiskBlocks < a + 1 + 2 + a + 1) return;  // too small for both copies
    f_.altHeaderArrayStart = f_.realDiskBlocks - a - 1;
    const uint64_t start = (a + 2) * r, end = (f_.altHeaderArrayStart - 1) * r;
    if (end >= start) {
        removeAllFreeZones();
        addFreeZoneAt(start, end - start + 1);
        setUsableStart(start);
        setUsableEnd(end);
    }
}

std::shared_ptr<PartitionMap> GPTPartitionMap::copy() const {
    auto m = std::shared_ptr<GPTPartitionMap>(new GPTPartitionMap(*this));
    m->checkInvariants();
    return m;
}

std::shared_ptr<void> GPTPartitionMap::saveSchemeState() const { return std::make_shared<Fields>(f_); }

void GPTPartitionMap::restoreSchemeState(const std::shared_ptr<void>& state) {
    if (state) f_ = *std::static_pointer_cast<Fields>(state);
}

uint32_t GPTPartitionMap::visibleInWindowsCount() const {
    uint32_t n = 0;
    for (const auto& p : partitions())
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g->visibleInWindows()) n++;
    return n;
}

std::vector<GPTPartitionObjRef> GPTPartitionMap::writablePartitions() const {
    std::vector<GPTPartitionObjRef> out;
    for (const auto& p : partitions()) {
        auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
        if (g && !g->isFree() && !g->isTemporary() && !g->isReserved()) out.push_back(g);
    }
    return out;
}

// ---- reading ----

namespace {
GPTTables::ReadFn cacheReader(DiskCache* cache) {
    return [cache](uint64_t off, uint8_t* buf, size_t len) {
        // The cache takes 32-bit lengths; arrays are at most 1 MiB.
        return len <= UINT32_MAX && cache->readFrom(off, buf, static_cast<uint32_t>(len));
    };
}
}  // namespace

int GPTPartitionMap::readPartitionTableAtRealBlock(uint64_t lba, DiskCache* cache, GPTHeader* header,
                                                   GPTEntryArray* array) const {
    GPTTables::Table t;
    const int r = GPTTables::readTable(cacheReader(cache), f_.realBlockSize, lba, t);
    if (r == GPTTables::TableValid || r == GPTTables::TableMarked) {
        if (header) *header = t.header;
        if (array) *array = t.array;
    }
    return r;
}

int GPTPartitionMap::readPartitionMapWithDiskCache(DiskCache* cache) {
    // 1-2: an empty map of the device's geometry.
    while (!partitions().empty()) removeZone(partitions().back().get());
    removeAllFreeZones();
    f_ = Fields{};
    if (!cache) return 2;
    uint32_t bs = device()->mediaBlockSize();
    if (bs < 512 || bs % 512 != 0) return 1;

    // 3-10: both copies, and the one the map is built from.
    GPTTables t;
    int answer = t.read(cacheReader(cache), bs, cache->windowEnd());
    if (answer == 1 && hasProtectiveRecord(cache)) {
        // Block 0 says the disk is a GUID disk: a table written for another
        // sector size is shown as it is, and a table that cannot be taken at
        // all leaves a GUID disk that cannot be read, never a PC disk whose
        // protective record could be deleted. Neither is written.
        for (uint32_t other : {512u, 4096u}) {
            if (other == bs) continue;
            GPTTables o;
            if (o.read(cacheReader(cache), other, cache->windowEnd()) != 0) continue;
            f_.tableRefusal = hv::format(HVLocalized("the GUID partition table was written for %u-byte sectors, "
                                                     "and the disk has %u-byte sectors"),
                                         other, bs);
            t = std::move(o);
            bs = other;
            answer = 0;
            break;
        }
        if (answer != 0) {
            f_.realBlockSize = bs;
            f_.diskBlocks = cache->windowEnd() / 512;
            f_.realDiskBlocks = cache->windowEnd() / bs;
            f_.tableRefusal = HVLocalized("block 0 protects a GUID partition table, but neither copy of the table "
                                          "can be read");
            setUsableStart(0);
            setUsableEnd(f_.diskBlocks ? f_.diskBlocks - 1 : 0);
            gpt_log("GUID partition table could not be read; the disk is shown without partitions");
            return 0;
        }
    }
    if (answer != 0) return answer;
    f_.realBlockSize = bs;
    f_.diskBlocks = t.diskBlocks;
    f_.realDiskBlocks = t.realDiskBlocks;
    f_.status = t.status;
    f_.primaryHeaderArrayStart = t.primaryHeaderArrayStart;
    f_.altHeaderArrayStart = t.altHeaderArrayStart;
    f_.entrySize = t.kept.header.entrySize();
    f_.numEntries = t.kept.header.numEntries();
    if (t.repair) setRepairStateTo(1);
    const uint32_t r = ratio();
    const uint64_t a = t.kept.header.arrayBlocks(bs);

    // 11: free space from the end of the primary array to the end of the
    // disk, less both copies' headers and arrays wherever the headers put
    // them: no partition is placed over a table, and no table is offered
    // as free space.
    const uint64_t G = r * (a + f_.primaryHeaderArrayStart);
    if (G < f_.diskBlocks) addFreeZoneAt(G, f_.diskBlocks - G);
    const uint64_t D = f_.realDiskBlocks;
    const std::pair<uint64_t, uint64_t> tables[] = {
        {0, 2},
        {f_.primaryHeaderArrayStart, f_.primaryHeaderArrayStart + a},
        {f_.altHeaderArrayStart, f_.altHeaderArrayStart + a},
        {D ? D - 1 : 0, D},
    };
    for (const auto& [tb, te] : tables) removeFreeSpaceIn(tb * r, te * r);
    {
        // A usable range that holds a table copy is a table the writer
        // would put over partitions or over itself.
        const uint64_t F = t.kept.header.firstUsableLBA(), U = t.kept.header.lastUsableLBA();
        for (const auto& [tb, te] : tables)
            if (te > tb && tb <= U && te - 1 >= F) {
                f_.tableRefusal = hv::format(
                    HVLocalized("the usable blocks %llu to %llu of the GUID header hold blocks %llu to %llu of its "
                                "tables"),
                    F, U, tb, te - 1);
                break;
            }
    }

    // 12: partitions from the slots.
    const GPTEntryArray& arr = t.kept.array;
    uint64_t largestEnd = 0, smallestBase = UINT64_MAX;
    for (uint32_t i = 0; i < f_.numEntries; i++) {
        if (arr.isUnused(i)) continue;  // its bytes stay as they are
        const uint64_t fl = arr.firstLBA(i), ll = arr.lastLBA(i);
        if ((fl == 0 && ll == 0) || ll > f_.realDiskBlocks || fl > ll) {
            if (!arr.isEmpty(i)) {
                gpt_log(hv::format("Invalid GUID Partition at index %u\n", i));
                f_.unplacedSlots.insert(i);
            }
            continue;
        }
        const int32_t id = partitionIDForKey(keyFromBase(r * fl, r * (ll - fl + 1)));
        auto p = GPTPartitionObj::partitionWithEntry(arr, i, r, id, i);
        if (!reserveSpaceForPartition(p)) {
            gpt_log(hv::format("Invalid GUID Partition at index %u", i));
            f_.unplacedSlots.insert(i);
            continue;
        }
        if (repairState() == 0) p->readSizing();
        largestEnd = std::max(largestEnd, p->end());
        smallestBase = std::min(smallestBase, p->base());
        p->setBSDName(device()->partitionDeviceName(i + 1));
        if (repairState() != 0 && t.primary) {
            // The primary array holds the destinations of the interrupted move.
            const uint64_t dest = r * t.primary->array.firstLBA(i);
            if (dest != p->base()) f_.pendingMoves[p->partitionID()] = dest;
        }
    }

    // 13-16: the usable range.
    const uint64_t firstUsable = t.kept.header.firstUsableLBA();
    const uint64_t start = std::min(firstUsable > UINT64_MAX / r ? UINT64_MAX : r * firstUsable, smallestBase);
    uint64_t u = t.kept.header.lastUsableLBA();
    if (!(f_.status & 2) || u >= f_.altHeaderArrayStart) u = f_.altHeaderArrayStart ? f_.altHeaderArrayStart - 1 : 0;
    uint64_t e = r * (u + 1);
    if (largestEnd > r * u) e = largestEnd;
    e = std::max<uint64_t>(std::min(e, f_.diskBlocks), 1);
    const uint64_t s = std::min(std::max(start, G), e);
    removeFreeSpaceIn(G, s);
    removeFreeSpaceIn(std::max(e, G), f_.diskBlocks);
    setUsableStart(s);
    setUsableEnd(e - 1);
    f_.headerData = std::move(t.kept.header);
    f_.partitionData = arr;

    // 17-20: types to fix up, the system partitions, block 0, repair state and
    // the layout as read.
    f_.unknownsNeedFixing = true;
    recomputeSystemPartitions();
    if (!readMBR(cache)) return 2;
    checkInvariants();
    if (repairState() == 1) makeRepairOperation(cache);
    saveOriginalPartitionPositions();
    return 0;
}

void GPTPartitionMap::removeFreeSpaceIn(uint64_t b, uint64_t e) {
    if (e <= b) return;
    std::vector<std::pair<uint64_t, uint64_t>> cuts;
    for (const auto& z : freeZones()) {
        const uint64_t lo = std::max(b, z->base()), hi = std::min(e, z->end());
        if (lo < hi) cuts.emplace_back(lo, hi);
    }
    for (const auto& [lo, hi] : cuts) removeFreeZoneAt(lo, hi - lo);
}

bool GPTPartitionMap::hasProtectiveRecord(DiskCache* cache) const {
    uint8_t b0[512];
    if (!cache->readFrom(0, b0, sizeof b0) || b0[510] != 0x55 || b0[511] != 0xAA) return false;
    for (int k = 0; k < 4; k++) {
        const uint8_t* rec = b0 + 446 + 16 * k;
        if (rec[4] == 0xEE && gpt::get32(rec + 8) == 1) return true;
    }
    return false;
}

// ---- writing ----

void GPTPartitionMap::movePartition(GPTPartitionObj& p, uint32_t k) {
    GPTEntryArray& a = *f_.partitionData;
    const std::optional<uint32_t> old = p.hasMapIndex() ? std::optional<uint32_t>(p.mapIndex()) : std::nullopt;
    if (old && *old == k) return;
    if (old)
        a.swap(k, *old);
    else
        p.writeToEntry(a, k, ratio());
    for (const auto& q : writablePartitions()) {
        if (q.get() == &p || !q->hasMapIndex() || q->mapIndex() != k) continue;
        if (old)
            q->setMapIndex(*old);
        else
            q->clearMapIndex();
    }
    p.setMapIndex(k);
}

std::optional<std::string> GPTPartitionMap::writeRefusal() const {
    if (!f_.tableRefusal.empty()) return f_.tableRefusal;
    if (!f_.unplacedSlots.empty()) {
        std::string slots;
        for (uint32_t i : f_.unplacedSlots) slots += (slots.empty() ? "" : ", ") + std::to_string(i);
        return hv::format(HVLocalized("the entries at index %@ could not be placed"), slots);
    }
    return offGridRefusal();
}

std::vector<GPTPartitionObjRef> GPTPartitionMap::assignEntrySlots() {
    const uint32_t r = ratio();
    // 3: the array, kept or new.
    if (!f_.partitionData) f_.partitionData = GPTEntryArray(f_.numEntries, f_.entrySize);
    GPTEntryArray& array = *f_.partitionData;
    array.fillMissingUniqueGUIDs();

    // 4: slots for partitions that have none; unowned slots cleared.
    std::vector<GPTPartitionObjRef> parts = writablePartitions();
    std::set<int32_t> hadSlot;
    for (const auto& p : parts)
        if (p->hasMapIndex() && f_.hybridOnDisk.count(p->partitionID())) hadSlot.insert(p->partitionID());
    std::vector<GPTSlotPartition> slots;
    for (const auto& p : parts) slots.push_back(p->slotPartition());
    GPTSlots::assignSlots(array, slots, r);
    for (size_t k = 0; k < parts.size(); k++) parts[k]->setMapIndex(*slots[k].mapIndex);

    // 5: Windows-visible partitions to GPT slots 1-3, as in the MBR.
    const std::vector<GPTPartitionObjRef> visible = chooseVisiblePartitions();
    // Partitions block 0 already describes keep their entries: a rewrite
    // renumbers no partition of a hybrid MBR as the disk holds it.
    for (size_t k = 0; k < visible.size(); k++) {
        if (hadSlot.count(visible[k]->partitionID())) continue;
        const size_t which = std::find(parts.begin(), parts.end(), visible[k]) - parts.begin();
        GPTSlots::movePartition(array, slots, which, static_cast<uint32_t>(k + 1), r);
    }
    // 6: used slots first.
    GPTSlots::compact(array, slots, static_cast<uint32_t>(visible.size()), r);
    for (size_t k = 0; k < parts.size(); k++) parts[k]->setMapIndex(*slots[k].mapIndex);
    return visible;
}

bool GPTPartitionMap::writePartitionMapWithDiskCache(DiskCache* cache) {
    if (auto why = writeRefusal()) {
        gpt_log(hv::format("GUID partition table not written: %@", *why));
        return false;
    }
    const uint32_t r = ratio();
    // 1: the header, kept or new; 3-6: the array and its slots.
    if (!f_.headerData) f_.headerData = GPTHeader::makeNew(f_.realBlockSize);
    const std::vector<GPTPartitionObjRef> visible = assignEntrySlots();
    GPTEntryArray& array = *f_.partitionData;
    const std::vector<GPTPartitionObjRef> parts = writablePartitions();

    // 7: the entries.
    for (size_t k = 0; k < parts.size(); k++) {
        parts[k]->writeToEntry(array, parts[k]->mapIndex(), r);
        if (auto support = PartitionSupportClass::supportObjectWithPartition(*parts[k]))
            if (support->respondsToWillWritePartitionTable()) support->willWritePartitionTable(cache);
    }

    // 11: block 0, first and flushed: a crash in the middle of the tables
    // then never leaves whole copies behind a block 0 still marked by a
    // move (the marked primary makes such a disk read as needing repair).
    if (!writeMBR(cache, visible) || !cache->flush()) return false;

    // 8-10: both copies.
    GPTTables t;
    t.realBlockSize = f_.realBlockSize;
    t.realDiskBlocks = f_.realDiskBlocks;
    t.primaryHeaderArrayStart = f_.primaryHeaderArrayStart;
    t.altHeaderArrayStart = f_.altHeaderArrayStart;
    t.status = f_.status;
    auto write = [cache](uint64_t off, const uint8_t* buf, size_t len) {
        return len <= UINT32_MAX && cache->writeTo(off, buf, static_cast<uint32_t>(len));
    };
    const bool ok = t.write(write, [cache] { return cache->flush(); }, *f_.headerData, array, usableStart() / r,
                            usableEnd() / r);
    f_.status = t.status;
    if (!ok) return false;
    f_.hybridOnDisk.clear();
    for (const auto& v : visible) f_.hybridOnDisk.insert(v->partitionID());


    // 12-13: every partition's ID remembered by its place, and the layout as
    // written kept as the one to compare against.
    for (const auto& p : partitions())
        if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); !g || (!g->isReserved() && !g->isTemporary()))
            cachePartitionID(p->partitionID(), keyFromBase(p->base(), p->size()));
    saveOriginalPartitionPositions();
    return true;
}

bool GPTPartitionMap::invalidateWithDiskCache(DiskCache* cache) {
    std::vector<uint8_t> zero(512, 0);
    if ((f_.status & 1) && !cache->writeTo(f_.realBlockSize, zero.data(), 512)) return false;
    if ((f_.status & 2) && !cache->writeTo((f_.realDiskBlocks - 1) * f_.realBlockSize, zero.data(), 512))
        return false;
    f_.status = 0;
    return cache->writeTo(0, zero.data(), 512);
}
