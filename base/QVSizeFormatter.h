// Sizes as text and text back into sizes: a count of blocks of a settable
// block size (1: bytes) shown in blocks, bytes or a multiple of 1024 or 1000,
// the unit chosen from the size unless one is fixed. The descriptions of
// queued operations use it as it stands; the interface's size fields and
// cells wrap it (gui/kit) for the display, editing and attributed forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/QVNumberScanner.h"

class Value;

using QVSeparatorProvider = std::function<QVNumberSeparators()>;

class QVSizeFormatter {
public:
    // Unit codes: 0 blocks, 1 bytes, 2..5 1024^1..4, 6..9 1000^1..4; -1 automatic.
    QVSizeFormatter() : QVSizeFormatter(1, -1) {}
    QVSizeFormatter(uint32_t blockSize, int32_t unit);

    uint32_t blockSize() const { return blockSize_; }
    void setBlockSize(uint32_t b) { blockSize_ = b ? b : 1; }
    uint32_t decimalPlaces() const { return decimalPlaces_; }
    // At most kMaxDecimalPlaces are kept: more cannot change a 64-bit result.
    void setDecimalPlaces(uint32_t p) { decimalPlaces_ = p > kMaxDecimalPlaces ? kMaxDecimalPlaces : p; }
    int32_t unit() const { return unit_; }
    void setUnit(int32_t u) { unit_ = u; }
    bool displaysUnits() const { return displaysUnits_; }
    void setDisplaysUnits(bool d) { displaysUnits_ = d; }
    bool automaticallyAdoptsUnits() const { return adoptsUnits_; }
    void setAutomaticallyAdoptsUnits(bool a) { adoptsUnits_ = a; }

    static constexpr uint32_t kMaxDecimalPlaces = 18;

    // The preferences sizesUseIECUnits and sizesUseBase10Units as the
    // application copies them into the process (both off until then), read at
    // every call unless the formatter was given its own setting.
    static std::atomic<bool> gSizesUseIECUnits;
    static std::atomic<bool> gSizesUseBase10Units;
    bool usesIECUnits() const { return overrideIEC_ ? usesIEC_ : gSizesUseIECUnits.load(); }
    bool usesBase10Units() const { return overrideBase10_ ? usesBase10_ : gSizesUseBase10Units.load(); }
    void setUsesIECUnits(bool on) { usesIEC_ = on, overrideIEC_ = true; }
    void setUsesBase10Units(bool on) { usesBase10_ = on, overrideBase10_ = true; }

    // Separators are read from the provider at every call.
    static void setSeparatorProvider(QVSeparatorProvider provider);
    static QVNumberSeparators separators();

    uint64_t scaleFactorForUnit(int32_t unit) const;
    std::string nameForUnit(int32_t unit) const;
    int32_t chooseUnitForValue(uint64_t bytes) const;
    // The number text without unit: value / divisor with `places` decimals,
    // rounded half up (0 places truncate).
    static std::string formatValue(uint64_t value, uint64_t divisor, uint32_t places, bool thousandsSeparator);

    // The display text of a count of blocks (with thousands separators by
    // default); a value that is not a number counts as 0.
    std::string stringForObjectValue(uint64_t blocks, bool thousandsSeparator = true) const;
    std::string stringForObjectValue(const Value& value, bool thousandsSeparator = true) const;
    // Without thousands separators and always with the unit name.
    std::string editingStringForObjectValue(uint64_t blocks) const;
    // The display text and, when units are shown, where the run of digits
    // that ends it begins (the "10" of "KB10", drawn small); npos for none.
    struct Attributed {
        std::string text;
        size_t smallIndexStart = std::string::npos;
    };
    Attributed attributedStringForObjectValue(uint64_t blocks) const;

    // Reads a typed size. On success answers the count of blocks (rounded
    // up); otherwise nothing, with the error text in *errorDescription when
    // one is asked for. A number beyond 64 bits saturates at the largest
    // count, so the callers' bound by the partition's limits applies to it.
    std::optional<uint64_t> getObjectValue(const std::string& text, std::string* errorDescription = nullptr);

    // The unit code a unit word names ("GiB", "kilobytes", "g", "block(s)"
    // ...; the whole word, ignoring case), with the plain names "KB".."TB"
    // and the bare words read as powers of 1000 when `iec`; none for a word
    // the formatter does not read.
    static std::optional<int32_t> unitForWord(const std::string& word, bool iec);
    // The error text of a refused size.
    static std::string unrecognisedText();

private:
    uint32_t blockSize_;
    uint32_t decimalPlaces_ = 2;
    int32_t unit_;
    bool displaysUnits_ = true;
    bool overrideIEC_ = false;
    bool overrideBase10_ = false;
    bool usesIEC_;
    bool usesBase10_;
    bool adoptsUnits_ = false;
};
