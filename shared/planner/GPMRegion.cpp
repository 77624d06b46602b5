#include "shared/planner/GPMRegion.h"

#include <algorithm>

#include "base/Format.h"
#include "base/HVUsedBitmap.h"
#include "base/bitmap.h"
#include "shared/model/PartitionMap.h"

GPMRegion::GPMRegion(const DiskRegion& from) : DiskRegion(from.base(), from.size(), from.partitionMap()) {
    if (auto* g = dynamic_cast<const GPMRegion*>(&from)) {
        storedLocationDelta_ = g->storedLocationDelta_;
        hasData_ = g->hasData_;
    }
}

void GPMRegion::assignFrom(const DiskRegion& saved) {
    DiskRegion::assignFrom(saved);
    if (auto* g = dynamic_cast<const GPMRegion*>(&saved)) {
        storedLocationDelta_ = g->storedLocationDelta_;
        hasData_ = g->hasData_;
    }
}

std::string GPMRegion::description() const {
    return hv::format("GPMRegion (%llu, %llu, delta %lld, %s)", base(), size(), (long long)storedLocationDelta_,
                      hasData_ ? "data" : "no data");
}

bool trimRegion(DiskRegion& s, const DiskRegion& r, DiskRegionRef* remainder) {
    if (remainder) remainder->reset();
    if (s.base() >= r.end() || s.end() <= r.base()) return false;
    const uint64_t oldEnd = s.end();
    const uint64_t cut = s.base() >= r.base() ? r.end() : r.base();
    if (oldEnd <= cut) return true;  // begins and ends inside r
    s.setEnd(cut);
    if (remainder) {
        DiskRegionRef rest = s.copy();
        rest->setBase(cut);
        rest->setSize(oldEnd - cut);
        *remainder = std::move(rest);
    }
    return s.base() >= r.base();
}

namespace {

// x goes before y in a size-sorted list.
bool sortsBefore(const DiskRegion& x, const DiskRegion& y) {
    return x.size() > y.size() || (x.size() == y.size() && x.base() < y.base());
}

void insertSorted(GPMExtentList& list, DiskRegionRef e) {
    auto at = std::find_if(list.begin(), list.end(), [&](const DiskRegionRef& x) { return sortsBefore(*e, *x); });
    list.insert(at, std::move(e));
}

}  // namespace

void insertAndMerge(GPMExtentList& list, DiskRegionRef e) {
    QV_MODEL_ASSERT(e && e->size() != 0, "Zero length extent!");
    DiskRegionRef left, right;
    for (const auto& x : list) {
        if (x->end() == e->base()) left = x;
        if (x->base() == e->end()) right = x;
        QV_MODEL_ASSERT(!(x->base() < e->end() && e->base() < x->end()), "Overlapping extents");
    }
    DiskRegionRef grown;
    if (left) {
        left->setEnd(right ? right->end() : e->end());
        if (right) list.erase(std::find(list.begin(), list.end(), right));
        grown = left;
    } else if (right) {
        right->setBaseFixingEnd(e->base());
        grown = right;
    } else {
        insertSorted(list, std::move(e));
        return;
    }
    fixOrderingFor(list, size_t(std::find(list.begin(), list.end(), grown) - list.begin()));
}

void fixOrderingFor(GPMExtentList& list, size_t index) {
    if (index >= list.size()) return;
    DiskRegionRef e = list[index];
    list.erase(list.begin() + std::ptrdiff_t(index));
    insertSorted(list, std::move(e));
}

GPMExtentSource::GPMExtentSource(const PartitionMap* sourceMap, const PartitionMap* destMap, UsedBitmaps usedBitmaps)
    : source_(sourceMap), dest_(destMap), usedBitmaps_(std::move(usedBitmaps)) {}

GPMRegionRef GPMExtentSource::getFirstSourceExtentWithin(const DiskRegion& r, bool inSourceMap) const {
    if (r.size() == 0) return nullptr;
    const PartitionMap* map = inSourceMap ? source_ : dest_;
    DiskRegionRef z = map ? map->zoneAtOrAfter(r.base()) : nullptr;
    if (!z || z->base() > r.base()) {
        // No zone holds r's start: the range as it is, up to the next zone.
        GPMRegionRef copy = GPMRegion::regionFrom(r);
        if (z && z->base() < r.end()) copy->setEnd(z->base());
        return copy;
    }
    const uint64_t end = std::min(r.end(), z->end());
    if (z->isFree()) {
        GPMRegionRef e = GPMRegion::regionFrom(DiskRegion(r.base(), end - r.base(), nullptr));
        e->setHasData(false);
        return e;
    }
    auto* zp = dynamic_cast<const PartitionObj*>(z.get());
    QV_MODEL_ASSERT(zp, "zone is neither free nor a partition");
    const PartitionObj* s = zp;
    PartitionObjRef sourcePartition;
    if (!inSourceMap) {
        sourcePartition = source_ ? source_->partitionByID(zp->partitionID()) : nullptr;
        QV_MODEL_ASSERT(sourcePartition, "destination partition missing from the source map");
        s = sourcePartition.get();
    }
    const uint64_t a = r.base() - z->base(), b = end - z->base();  // offsets inside the partition
    GPMRegionRef e = GPMRegion::regionFrom(DiskRegion(s->base() + a, b - a, nullptr));
    e->setHasData(true);

    auto it = usedBitmaps_.find(zp->partitionID());
    if (it == usedBitmaps_.end() || !it->second) return e;
    const used_bitmap* bm = it->second->usedBitmap();
    // A record that cannot describe whole blocks counts as no bitmap.
    if (!bm->bitmap || bm->length == 0 || bm->blockSize < 512 || bm->blockSize % 512 || bm->sectorSize == 0)
        return e;
    const unsigned __int128 firstWide = (unsigned __int128)bm->offset * bm->sectorSize / 512;
    const uint64_t u = bm->blockSize / 512;
    const unsigned __int128 coveredEnd = firstWide + (unsigned __int128)bm->length * u;
    if (a >= coveredEnd || b <= firstWide) return e;
    const uint64_t first = uint64_t(firstWide);

    const uint64_t limit = std::min<uint64_t>((b - first + u - 1) / u + 8, bm->length);
    uint64_t k = 0;
    bool hasData = false;
    if (a < first)
        hasData = true;
    else
        k = (a - first) / u;
    uint64_t run = 0;
    for (;;) {
        run = bitmap_clear_run(bm->bitmap, k, limit, 0);
        if (run >= 8) break;
        if (run >= 1 && !hasData && run + bitmap_clear_run_reverse(bm->bitmap, k, bm->length, 8) >= 8) break;
        hasData = true;
        k += run;
        if (bitmap_find_clear(bm->bitmap, k, limit, &k) != 0) {
            e->setHasData(true);
            return e;
        }
    }
    e->setHasData(hasData);
    const uint64_t newEnd = s->base() + first + (k + (hasData ? 0 : run)) * u;
    if (newEnd < e->end()) e->setEnd(newEnd);
    return e;
}
