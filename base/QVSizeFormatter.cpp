#include "base/QVSizeFormatter.h"

#include <array>
#include <mutex>

#include "base/Format.h"
#include "base/Localize.h"
#include "base/Value.h"

std::atomic<bool> QVSizeFormatter::gSizesUseIECUnits{false};
std::atomic<bool> QVSizeFormatter::gSizesUseBase10Units{false};

namespace {

QVSeparatorProvider& separatorProvider() {
    static QVSeparatorProvider provider;
    return provider;
}

// The localised unit words, looked up once per process.
enum Word {
    kBlocks, kBlock, kBlockS, kBytes, kByte, kByteS,
    kKB, kMB, kGB, kTB, kKiB, kMiB, kGiB, kTiB, kKB10, kMB10, kGB10, kTB10,
    kKilobyte, kKilobytes, kKilobyteS, kMegabyte, kMegabytes, kMegabyteS,
    kGigabyte, kGigabytes, kGigabyteS, kTerabyte, kTerabytes, kTerabyteS,
    kWordCount
};

const std::array<std::string, kWordCount>& words() {
    static std::array<std::string, kWordCount> table;
    static std::once_flag once;
    std::call_once(once, [] {
        static const char* const english[kWordCount] = {
            "blocks", "block", "block(s)", "bytes", "byte", "byte(s)",
            "KB", "MB", "GB", "TB", "KiB", "MiB", "GiB", "TiB", "KB10", "MB10", "GB10", "TB10",
            "kilobyte", "kilobytes", "kilobyte(s)", "megabyte", "megabytes", "megabyte(s)",
            "gigabyte", "gigabytes", "gigabyte(s)", "terabyte", "terabytes", "terabyte(s)"};
        for (int i = 0; i < kWordCount; i++) table[i] = HVLocalized(english[i]);
    });
    return table;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithAt(const std::string& s, size_t pos, const std::string& word, bool ignoreCase) {
    if (word.empty() || s.size() - pos < word.size()) return false;
    for (size_t i = 0; i < word.size(); i++) {
        const char a = s[pos + i], b = word[i];
        if (ignoreCase ? lowerAscii(a) != lowerAscii(b) : a != b) return false;
    }
    return true;
}

}  // namespace

QVSizeFormatter::QVSizeFormatter(uint32_t blockSize, int32_t unit)
    : blockSize_(blockSize ? blockSize : 1),
      unit_(unit),
      usesIEC_(gSizesUseIECUnits.load()),
      usesBase10_(gSizesUseBase10Units.load()) {
    words();
}

void QVSizeFormatter::setSeparatorProvider(QVSeparatorProvider provider) { separatorProvider() = std::move(provider); }

QVNumberSeparators QVSizeFormatter::separators() {
    const auto& provider = separatorProvider();
    return provider ? provider() : QVNumberSeparators{};
}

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
    static const Word plain[] = {kBlockS, kByteS, kKB, kMB, kGB, kTB, kKB10, kMB10, kGB10, kTB10};
    static const Word iec[] = {kBlockS, kByteS, kKiB, kMiB, kGiB, kTiB, kKB, kMB, kGB, kTB};
    if (unit < 0 || unit > 9) return {};
    return words()[usesIECUnits() ? iec[unit] : plain[unit]];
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
    if (places > kMaxDecimalPlaces) places = kMaxDecimalPlaces;
    const QVNumberSeparators sep = separators();
    uint64_t q = v / d;
    uint64_t f = 0;
    uint64_t P = 1;
    if (places > 0) {
        for (uint32_t i = 0; i < places; i++) P *= 10;
        // r × P reaches 2^124 at most: exact in 128 bits for every divisor.
        const unsigned __int128 r = v % d;
        f = static_cast<uint64_t>((r * P + (d >> 1)) / d);
        if (f >= P) {
            f -= P;
            q++;  // v / d < 2^64 - 1 whenever r > 0, so this cannot wrap
        }
    }
    std::string integer;
    if (!thousands) {
        integer = hv::format("%qu", q);
    } else if (q == 0) {
        integer = "0";
    } else {
        while (q >= 1000) {
            integer = hv::format("%@%03u%@", sep.thousands, static_cast<unsigned>(q % 1000), integer);
            q /= 1000;
        }
        integer = hv::format("%u%@", static_cast<unsigned>(q), integer);
    }
    if (places == 0) return integer;
    std::string frac = std::to_string(f);
    if (frac.size() < places) frac.insert(0, places - frac.size(), '0');
    return integer + sep.decimal + frac;
}

std::string QVSizeFormatter::stringForObjectValue(uint64_t blocks, bool thousands) const {
    uint64_t bytes;
    if (__builtin_mul_overflow(blocks, uint64_t{blockSize_}, &bytes)) bytes = UINT64_MAX;
    const int32_t unit = unit_ == -1 ? chooseUnitForValue(bytes) : unit_;
    const uint32_t places = unit >= 2 && unit <= 9 ? decimalPlaces_ : 0;
    const std::string number = formatValue(bytes, scaleFactorForUnit(unit), places, thousands);
    return displaysUnits_ ? hv::format("%@ %@", number, nameForUnit(unit)) : number;
}

std::string QVSizeFormatter::stringForObjectValue(const Value& value, bool thousands) const {
    return stringForObjectValue(value.isNumber() ? value.uint64Value() : 0, thousands);
}

std::string QVSizeFormatter::editingStringForObjectValue(uint64_t blocks) const {
    QVSizeFormatter f = *this;
    f.displaysUnits_ = true;
    return f.stringForObjectValue(blocks, false);
}

QVSizeFormatter::Attributed QVSizeFormatter::attributedStringForObjectValue(uint64_t blocks) const {
    Attributed a{stringForObjectValue(blocks, true)};
    if (!displaysUnits_) return a;
    size_t start = a.text.size();
    while (start > 0 && a.text[start - 1] >= '0' && a.text[start - 1] <= '9') start--;
    if (start < a.text.size() && start > 0) a.smallIndexStart = start;
    return a;
}

std::optional<int32_t> QVSizeFormatter::unitForWord(const std::string& word, bool iec) {
    struct Choice {
        Word word;
        const char* literal;
        int32_t unit;      // when IEC naming is off
        int32_t unitIEC;   // when it is on
    };
    static const Choice choices[] = {
        {kBlocks, nullptr, 0, 0}, {kBlockS, nullptr, 0, 0}, {kBlock, nullptr, 0, 0},
        {kBytes, nullptr, 1, 1}, {kByteS, nullptr, 1, 1}, {kByte, nullptr, 1, 1},
        {kKiB, nullptr, 2, 2}, {kKB10, nullptr, 6, 6}, {kKB, nullptr, 2, 6}, {kKilobytes, nullptr, 2, 6},
        {kKilobyteS, nullptr, 2, 6}, {kKilobyte, nullptr, 2, 6}, {kWordCount, "k", 2, 6},
        {kMiB, nullptr, 3, 3}, {kMB10, nullptr, 7, 7}, {kMB, nullptr, 3, 7}, {kMegabytes, nullptr, 3, 7},
        {kMegabyteS, nullptr, 3, 7}, {kMegabyte, nullptr, 3, 7}, {kWordCount, "m", 3, 7},
        {kGiB, nullptr, 4, 4}, {kGB10, nullptr, 8, 8}, {kGB, nullptr, 4, 8}, {kGigabytes, nullptr, 4, 8},
        {kGigabyteS, nullptr, 4, 8}, {kGigabyte, nullptr, 4, 8}, {kWordCount, "g", 4, 8},
        {kTiB, nullptr, 5, 5}, {kTB10, nullptr, 9, 9}, {kTB, nullptr, 5, 9}, {kTerabytes, nullptr, 5, 9},
        {kTerabyteS, nullptr, 5, 9}, {kTerabyte, nullptr, 5, 9}, {kWordCount, "t", 5, 9},
    };
    for (const Choice& c : choices) {
        const std::string& w = c.literal ? std::string(c.literal) : words()[c.word];
        if (w.size() == word.size() && startsWithAt(word, 0, w, true)) return iec ? c.unitIEC : c.unit;
    }
    return std::nullopt;
}

std::string QVSizeFormatter::unrecognisedText() { return HVLocalized("Unrecognised characters at end of string."); }

std::optional<uint64_t> QVSizeFormatter::getObjectValue(const std::string& s, std::string* error) {
    const QVNumberScanner::Number n = QVNumberScanner(separators()).scan(s);
    // After the number: nothing, or one unit word, and blanks.
    const std::string word = QVNumberScanner::trimmedRest(s, n.end);
    const std::optional<int32_t> unit = word.empty() ? std::optional<int32_t>(1) : unitForWord(word, usesIECUnits());
    if (!unit) {
        if (error) *error = unrecognisedText();
        return std::nullopt;
    }
    const unsigned __int128 bytes = n.scaled(scaleFactorForUnit(*unit));
    if (adoptsUnits_) unit_ = *unit;
    const unsigned __int128 blocks = (bytes + blockSize_ - 1) / blockSize_;
    if (n.overflow || blocks > UINT64_MAX) return UINT64_MAX;
    return static_cast<uint64_t>(blocks);
}
