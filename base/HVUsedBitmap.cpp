#include "base/HVUsedBitmap.h"

#include <algorithm>
#include <cstdlib>

#include "base/Format.h"
#include "base/bitmap.h"

std::string HVLargeRange::description() const {
    return hv::format("<%llu %llu>", offset_, length_);
}

HVUsedBitmap::~HVUsedBitmap() { std::free(bitmap_.bitmap); }

std::shared_ptr<HVUsedBitmapIterator> HVUsedBitmap::iterator() {
    return iteratorCoalescingGapsOfSize(0, 0);
}

std::shared_ptr<HVUsedBitmapIterator> HVUsedBitmap::iteratorCoalescingGapsOfSize(
    uint32_t coalesceSize, uint32_t maxChunkSize) {
    return HVUsedBitmapIterator::iteratorWithUsedBitmap(shared_from_this(), coalesceSize,
                                                        maxChunkSize);
}

HVUsedBitmapIterator::HVUsedBitmapIterator(std::shared_ptr<HVUsedBitmap> usedBitmap,
                                           uint32_t coalesceSize, uint32_t maxChunkSize)
    : coalesceSize_(coalesceSize), maxChunkSize_(maxChunkSize), usedBitmap_(std::move(usedBitmap)) {}

std::shared_ptr<HVUsedBitmapIterator> HVUsedBitmapIterator::iteratorWithUsedBitmap(
    std::shared_ptr<HVUsedBitmap> usedBitmap, uint32_t coalesceSize, uint32_t maxChunkSize) {
    return std::make_shared<HVUsedBitmapIterator>(std::move(usedBitmap), coalesceSize,
                                                  maxChunkSize);
}

std::optional<HVLargeRange> HVUsedBitmapIterator::nextObject() {
    for (;;) {
        std::optional<HVLargeRange> r;
        if (!step(r)) return r;
    }
}

// One attempt; answers true when it found only an empty range (a merged gap
// that begins a chunk) and has advanced past it.
bool HVUsedBitmapIterator::step(std::optional<HVLargeRange>& result) {
    if (!usedBitmap_) return false;
    const used_bitmap& ub = *usedBitmap_->usedBitmap();
    const uint64_t bs = ub.blockSize;
    const uint64_t length = ub.bitmap ? ub.length : 0;
    const uint8_t* bits = ub.bitmap;
    if (bs == 0) return false;
    const uint64_t P = ub.offset * ub.sectorSize;  // position of bit 0

    uint64_t start, b;
    if (offset_ == ~uint64_t(0)) {
        if (P > 0) {
            start = 0;
            b = 0;
        } else {
            b = bitmap_clear_run(bits, 0, length, 0);
            if (b >= length) return false;
            start = P + b * bs;
        }
    } else {
        start = offset_;
        b = start < P ? 0 : (start - P) / bs;
        // The area in front of bit 0's block is used even when no bit follows.
        if (start >= P && b >= length) return false;
    }

    const uint64_t chunk = maxChunkSize_;
    uint64_t limit = length;
    if (chunk != 0) {
        if (start + chunk <= P) {  // the chunk lies wholly in front of bit 0's block
            offset_ = start + chunk;
            result = HVLargeRange(start, chunk);
            return false;
        }
        const uint64_t e = (start + chunk + bs - P - 1) / bs;  // first bit beyond the chunk
        limit = std::min(e, length);
    }
    const uint64_t gap = coalesceSize_ / bs;

    uint64_t u;
    for (;;) {
        uint64_t clear;
        u = bitmap_find_clear(bits, b, limit, &clear) == 0 ? clear : limit;
        const uint64_t n = bitmap_clear_run(bits, u, length, 0);
        b = u + n;
        if (chunk != 0 && P + b * bs >= start + chunk) break;
        if (n > gap || b >= length) break;
    }
    const uint64_t end = P + u * bs;
    if (end <= start) {  // a chunk that begins in a merged gap: go on at the next used bit
        offset_ = P + b * bs;
        return true;
    }
    if (chunk != 0 && end - start > chunk) {
        offset_ = start + chunk;
        result = HVLargeRange(start, chunk);
        return false;
    }
    offset_ = P + b * bs;
    result = HVLargeRange(start, end - start);
    return false;
}
