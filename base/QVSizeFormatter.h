// Sizes as text for the descriptions of queued operations: a count of
// blocks of a settable block size (1: bytes) shown in bytes or a multiple of
// 1024 or 1000, the unit chosen from the size unless one is fixed. The
// interface's formatter builds its editing and parsing on the same rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class QVSizeFormatter {
public:
    // Unit codes: 0 blocks, 1 bytes, 2..5 1024^1..4, 6..9 1000^1..4; -1 automatic.
    QVSizeFormatter() : QVSizeFormatter(1, -1) {}
    QVSizeFormatter(uint32_t blockSize, int32_t unit) : blockSize_(blockSize ? blockSize : 1), unit_(unit) {}

    uint32_t blockSize() const { return blockSize_; }
    void setBlockSize(uint32_t b) { blockSize_ = b ? b : 1; }
    uint32_t decimalPlaces() const { return decimalPlaces_; }
    void setDecimalPlaces(uint32_t p) { decimalPlaces_ = p; }
    int32_t unit() const { return unit_; }
    void setUnit(int32_t u) { unit_ = u; }
    bool displaysUnits() const { return displaysUnits_; }
    void setDisplaysUnits(bool d) { displaysUnits_ = d; }

    // The preferences sizesUseIECUnits and sizesUseBase10Units as the
    // application copies them into the process (both off until then).
    static std::atomic<bool> gSizesUseIECUnits;
    static std::atomic<bool> gSizesUseBase10Units;
    bool usesIECUnits() const { return gSizesUseIECUnits.load(); }
    bool usesBase10Units() const { return gSizesUseBase10Units.load(); }

    uint64_t scaleFactorForUnit(int32_t unit) const;
    std::string nameForUnit(int32_t unit) const;
    int32_t chooseUnitForValue(uint64_t bytes) const;
    // The number text without unit: value / divisor with `places` decimals,
    // rounded half up (0 places truncate).
    static std::string formatValue(uint64_t value, uint64_t divisor, uint32_t places, bool thousandsSeparator);
    // The display text of a count of blocks, with thousands separators.
    std::string stringForObjectValue(uint64_t blocks, bool thousandsSeparator = true) const;

private:
    uint32_t blockSize_;
    uint32_t decimalPlaces_ = 2;
    int32_t unit_;
    bool displaysUnits_ = true;
};
