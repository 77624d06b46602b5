// Used-block bitmaps of a volume and the enumerator of their used byte
// ranges, which merges small gaps and cuts long runs into chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// One bit per allocation block, most significant bit first, set = used.
// The byte position of bit i is offset * sectorSize + i * blockSize; the
// bytes in front of bit 0's block always count as used.
struct used_bitmap {
    uint64_t offset = 0;      // sectors from the start of the partition to bit 0's block
    uint32_t sectorSize = 0;  // bytes per sector
    uint32_t blockSize = 0;   // bytes per bit
    uint64_t length = 0;      // number of bits
    uint8_t* bitmap = nullptr;  // (length + 7) / 8 bytes from malloc; owned by the holder
    uint64_t free = 0;        // number of free blocks
};

// A byte range.
class HVLargeRange {
public:
    HVLargeRange() = default;
    HVLargeRange(uint64_t offset, uint64_t length) : offset_(offset), length_(length) {}
    static HVLargeRange rangeWithOffset(uint64_t offset, uint64_t length) { return {offset, length}; }

    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    std::string description() const;  // "<%llu %llu>"
    bool operator==(const HVLargeRange&) const = default;

private:
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
};

class HVUsedBitmapIterator;

// Holds one used_bitmap and frees its bits. Make it with std::make_shared so
// that iterators can keep it alive.
class HVUsedBitmap : public std::enable_shared_from_this<HVUsedBitmap> {
public:
    HVUsedBitmap() = default;
    ~HVUsedBitmap();
    HVUsedBitmap(const HVUsedBitmap&) = delete;
    HVUsedBitmap& operator=(const HVUsedBitmap&) = delete;

    // The record; the filler writes into it (bitmap from malloc or calloc).
    used_bitmap* usedBitmap() { return &bitmap_; }
    const used_bitmap* usedBitmap() const { return &bitmap_; }

    std::shared_ptr<HVUsedBitmapIterator> iterator();
    std::shared_ptr<HVUsedBitmapIterator> iteratorCoalescingGapsOfSize(uint32_t coalesceSize,
                                                                       uint32_t maxChunkSize);

private:
    used_bitmap bitmap_;
};

// Enumerates the used byte ranges of a bitmap in ascending order. Gaps of at
// most coalesceSize bytes are merged; ranges are cut at maxChunkSize bytes
// (0 = no limit).
class HVUsedBitmapIterator {
public:
    HVUsedBitmapIterator(std::shared_ptr<HVUsedBitmap> usedBitmap, uint32_t coalesceSize,
                         uint32_t maxChunkSize);
    static std::shared_ptr<HVUsedBitmapIterator> iteratorWithUsedBitmap(
        std::shared_ptr<HVUsedBitmap> usedBitmap, uint32_t coalesceSize, uint32_t maxChunkSize);

    // The next range, or none at the end.
    std::optional<HVLargeRange> nextObject();

    uint64_t offset() const { return offset_; }
    uint32_t coalesceSize() const { return coalesceSize_; }
    uint32_t maxChunkSize() const { return maxChunkSize_; }
    const std::shared_ptr<HVUsedBitmap>& usedBitmap() const { return usedBitmap_; }

private:
    bool step(std::optional<HVLargeRange>& result);

    uint64_t offset_ = ~uint64_t(0);  // where the next range starts; all ones before the first call
    uint32_t coalesceSize_;
    uint32_t maxChunkSize_;
    std::shared_ptr<HVUsedBitmap> usedBitmap_;
};
