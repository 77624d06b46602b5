#include "base/QVSizeFormatter.h"

#include "base/Format.h"
#include "base/Localize.h"

std::atomic<bool> QVSizeFormatter::gSizesUseIECUnits{false};
std::atomic<bool> QVSizeFormatter::gSizesUseBase10Units{false};

namespace {
// The user's separators; the core formats with the English ones.
const char* const kThousandsSeparator = ",";
const char* const kDecimalSeparator = ".";
}  // namespace

uint64_t QVSizeFormatter::scaleFactorForUnit(int32_t unit) const {
    switch (unit) {
        case 0: return blockSize_;
        case 1: return 1;
        case 2: return 1024ull;
        case 3: return 1024ull << 10;
        case 4: return 1024ull << 20;
        case 5: return 1024ull << 30;
        case 6: return 1000ull;
        case 7: return 1000000ull;
        case 8: return 1000000000ull;
        case 9: return 1000000000000ull;
        default: return 0;
    }
}

std::string QVSizeFormatter::nameForUnit(int32_t unit) const {
    static const char* const plain[] = {"block(s)", "byte(s)", "KB", "MB", "GB", "TB", "KB10", "MB10", "GB10", "TB10"};
    static const char* const iec[] = {"block(s)", "byte(s)", "KiB", "MiB", "GiB", "TiB", "KB", "MB", "GB", "TB"};
    if (unit < 0 || unit > 9) return {};
    return HVLocalized(usesIECUnits() ? iec[unit] : plain[unit]);
}

int32_t QVSizeFormatter::chooseUnitForValue(uint64_t v) const {
    if (v < 8000) return 1;
    if (usesBase10Units()) {
        if (v < 1000000ull) return 6;
        if (v < 1000000000ull) return 7;
        if (v < 1000000000000ull) return 8;
        return 9;
    }
    if (v < (1ull << 20)) return 2;
    if (v < (1ull << 30)) return 3;
    if (v < (1ull << 40)) return 4;
    return 5;
}

std::string QVSizeFormatter::formatValue(uint64_t v, uint64_t d, uint32_t places, bool thousands) {
    if (d == 0) d = 1;
    uint64_t q = v / d;
    uint32_t f = 0;
    uint32_t P = 1;
    if (places > 0) {
        for (uint32_t i = 0; i < places; i++) P *= 10;
        const unsigned __int128 r = v % d;
        f = static_cast<uint32_t>((r * P + (d >> 1)) / d);
        if (f >= P) {
            f -= P;
            q++;
        }
    }
    std::string integer;
    if (!thousands) {
        integer = hv::format("%qu", q);
    } else if (q == 0) {
        integer = "0";
    } else {
        while (q >= 1000) {
            integer = hv::format("%@%03u%@", kThousandsSeparator, static_cast<unsigned>(q % 1000), integer);
            q /= 1000;
        }
        integer = hv::format("%u%@", static_cast<unsigned>(q), integer);
    }
    if (places == 0) return integer;
    std::string frac = std::to_string(f);
    if (frac.size() < places) frac.insert(0, places - frac.size(), '0');
    return integer + kDecimalSeparator + frac;
}

std::string QVSizeFormatter::stringForObjectValue(uint64_t blocks, bool thousands) const {
    const uint64_t bytes = blocks * blockSize_;
    const int32_t unit = unit_ == -1 ? chooseUnitForValue(bytes) : unit_;
    const uint32_t places = unit >= 2 && unit <= 9 ? decimalPlaces_ : 0;
    const std::string number = formatValue(bytes, scaleFactorForUnit(unit), places, thousands);
    return displaysUnits_ ? hv::format("%@ %@", number, nameForUnit(unit)) : number;
}
