// Sizes as the descriptions of queued operations show them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "base/QVSizeFormatter.h"
#include "base/Value.h"

namespace {

// Restores the process-wide preferences and separators after each test.
class SizeFormatterEnv : public ::testing::Test {
protected:
    void TearDown() override {
        QVSizeFormatter::gSizesUseIECUnits = false;
        QVSizeFormatter::gSizesUseBase10Units = false;
        QVSizeFormatter::setSeparatorProvider({});
    }
    static void separators(const std::string& thousands, const std::string& decimal) {
        QVSizeFormatter::setSeparatorProvider([=] { return QVNumberSeparators{thousands, decimal}; });
    }
};

struct Row {
    uint64_t value;
    uint32_t blockSize;
    int32_t unit;
    uint32_t places;
    bool iec, base10;
    std::string text;
};

TEST(SizeFormatter, DisplayText) {
    const std::vector<Row> rows = {
        {7999, 1, -1, 2, false, false, "7,999 byte(s)"},
        {8000, 1, -1, 2, false, false, "7.81 KB"},
        {8000, 1, -1, 2, false, true, "8.00 KB10"},
        {8000, 1, -1, 2, true, true, "8.00 KB"},
        {1048575, 1, -1, 2, false, false, "1,024.00 KB"},  // rounding carries; the unit stays
        {1073741824, 1, -1, 2, true, false, "1.00 GiB"},
        {3, 512, 0, 2, false, false, "3 block(s)"},
        {1945, 1, 2, 0, false, false, "1 KB"},  // no places: truncated
        {4096, 512, -1, 2, false, false, "2.00 MB"},
        {1234567890123ull, 1, 1, 2, false, false, "1,234,567,890,123 byte(s)"},
        {5ull << 40, 1, -1, 2, false, false, "5.00 TB"},
    };
    for (const auto& r : rows) {
        QVSizeFormatter::gSizesUseIECUnits = r.iec;
        QVSizeFormatter::gSizesUseBase10Units = r.base10;
        QVSizeFormatter f(r.blockSize, r.unit);
        f.setDecimalPlaces(r.places);
        EXPECT_EQ(f.stringForObjectValue(r.value), r.text) << r.value;
    }
    QVSizeFormatter::gSizesUseIECUnits = false;
    QVSizeFormatter::gSizesUseBase10Units = false;
    QVSizeFormatter plain;
    EXPECT_EQ(plain.stringForObjectValue(7999, false), "7999 byte(s)");
    plain.setDisplaysUnits(false);
    EXPECT_EQ(plain.stringForObjectValue(0), "0");
}

}  // namespace

namespace {

struct ParseRow {
    std::string text;
    uint32_t blockSize;
    bool iec;
    std::optional<uint64_t> value;  // nothing: refused
};

TEST_F(SizeFormatterEnv, ParseTable) {
    const uint64_t G = 1073741824ull;
    const std::vector<ParseRow> rows = {
        {"1 GB", 1, true, 1000000000ull},
        {"1 GiB", 1, true, G},
        {"1 GB", 1, false, G},
        {"1.5 GB", 1, false, G + G / 2},
        {"1 KB", 512, false, 2},
        {"1000", 512, false, 2},           // rounded up to whole blocks
        {"1025", 512, false, 3},
        {"", 1, false, 0},
        {"   ", 1, false, 0},
        {"12 parsecs", 1, false, std::nullopt},
        {"5 kilobytes", 1, false, 5120},
        {"5 kilobyte(s)", 1, true, 5000},
        {"5 kbytes", 1, false, std::nullopt},  // "k" read, "bytes" left over
        {"5 k", 1, false, 5120},
        {"1 MB10", 1, true, 1000000ull},
        {"1 MB10", 1, false, 1000000ull},
        {"3 KB10", 1, false, 3000},        // the longer word wins over "KB"
        {"2 TB  \t", 1, false, 2ull << 40},
        {"7 blocks", 512, false, 7},
        {"7 block(s)", 512, false, 7},
        {"1 block", 4096, false, 1},
        {"9 BYTES", 1, false, 9},
        {"1,234,567", 1, false, 1234567},
        {"1.5,0 GB", 1, false, std::nullopt},  // a thousands separator after the point ends the number
        {"0.5 byte", 1, false, 0},             // the fraction of a byte is truncated
        {"-1 GB", 1, false, std::nullopt},     // no sign
        {"  2g", 1, false, 2 * G},
        {"2 gigabytes extra", 1, false, std::nullopt},
        {"1e3 GB", 1, false, std::nullopt},
        {"2 GB\xE2\x80\xAF", 1, false, 2 * G},   // a trailing no-break space is blank
        {"7 KiB", 1, false, 7168},
        {"7 kib", 1, true, 7168},
        {"2 GB10", 1, false, 2000000000ull},
        {"1 TiB", 512, false, (1ull << 40) / 512},
    };
    for (const auto& r : rows) {
        QVSizeFormatter::gSizesUseIECUnits = r.iec;
        QVSizeFormatter f(r.blockSize, -1);
        std::string error;
        const auto v = f.getObjectValue(r.text, &error);
        EXPECT_EQ(v, r.value) << '"' << r.text << '"';
        EXPECT_EQ(error, r.value ? "" : "Unrecognised characters at end of string.") << r.text;
    }
    QVSizeFormatter f;
    EXPECT_EQ(f.getObjectValue("what"), std::nullopt);  // no error text asked for
}

TEST_F(SizeFormatterEnv, AdoptsTypedUnit) {
    QVSizeFormatter f;
    f.setAutomaticallyAdoptsUnits(true);
    ASSERT_TRUE(f.getObjectValue("2 GB"));
    EXPECT_EQ(f.unit(), 4);
    EXPECT_EQ(f.stringForObjectValue(3ull << 20), "0.00 GB");
    ASSERT_TRUE(f.getObjectValue("12"));
    EXPECT_EQ(f.unit(), 1);
    EXPECT_FALSE(f.getObjectValue("12 parsecs"));
    EXPECT_EQ(f.unit(), 1);  // a refused text fixes nothing
    QVSizeFormatter fixed(1, 3);
    ASSERT_TRUE(fixed.getObjectValue("2 GB"));
    EXPECT_EQ(fixed.unit(), 3);  // adopting is off by default
}

TEST_F(SizeFormatterEnv, LocaleSeparators) {
    struct Row {
        std::string thousands, decimal;
        uint64_t value;
        std::string display;  // unit 4 with 2 places, grouped
        std::string typed;
        uint64_t parsed;
    };
    const uint64_t G = 1073741824ull;
    const std::vector<Row> rows = {
        {",", ".", 1234 * G + G / 2, "1,234.50 GB", "1,5 GB", 15 * G},
        {".", ",", 1234 * G + G / 2, "1.234,50 GB", "1,5 GB", G + G / 2},
        {"\xC2\xA0", ",", 1234 * G, "1\xC2\xA0" "234,00 GB", "1\xC2\xA0" "234,5 GB", 1234 * G + G / 2},
        {"\xE2\x80\xAF", ".", 1234567 * G, "1\xE2\x80\xAF" "234\xE2\x80\xAF" "567.00 GB", "2\xE2\x80\xAF" "000 GB", 2000 * G},
        {"''", ".", 1234 * G, "1''234.00 GB", "1''000.25 GB", 1000 * G + G / 4},
        {"", ".", 1234 * G, "1234.00 GB", "1 000 GB", 0},  // no grouping: the blank ends the number
        {".", ".", 1234 * G, "1.234.00 GB", "1.5 GB", G + G / 2},  // equal separators: the point is decimal
        // A space-like group separator: every kind of space typed between
        // digits stands for it, a plain blank included.
        {"\xE2\x80\xAF", ",", 1500 * G, "1\xE2\x80\xAF" "500,00 GB", "1 500,5 GB", 1500 * G + G / 2},
        {"\xC2\xA0", ",", 1500 * G, "1\xC2\xA0" "500,00 GB", "1\xE2\x80\xAF" "500,5\xC2\xA0GB", 1500 * G + G / 2},
        {"\xC2\xA0", ",", 1500 * G, "1\xC2\xA0" "500,00 GB", "1\xE2\x80\x89" "500 GB", 1500 * G},
        {",", ".", 1500 * G, "1,500.00 GB", "1 500.5 GB", 0},  // a blank is no comma
        {"\xC2\xA0", ",", 1500 * G, "1\xC2\xA0" "500,00 GB", "1\t500 GB", 0},  // nor a tab a space
    };
    for (const auto& r : rows) {
        separators(r.thousands, r.decimal);
        QVSizeFormatter f(1, 4);
        EXPECT_EQ(f.stringForObjectValue(r.value), r.display);
        const auto v = f.getObjectValue(r.typed);
        if (r.parsed == 0) {
            EXPECT_FALSE(v) << r.typed;
        } else {
            EXPECT_EQ(v, r.parsed) << r.typed;
        }
    }
}

// Every text the formatter writes, in every unit and naming, reads back as
// the number it shows: the digits times the unit, nothing lost to a separator.
TEST_F(SizeFormatterEnv, ReadsBackWhatItWrites) {
    struct Locale {
        std::string thousands, decimal;
    };
    const std::vector<Locale> locales = {
        {",", "."}, {".", ","}, {"\xE2\x80\xAF", ","}, {"\xC2\xA0", ","}, {"'", "."}};
    const std::vector<uint64_t> values = {0, 7999, 8000, 1048575, 1500000000ull, 1234567890123ull, UINT64_MAX / 3,
                                          UINT64_MAX};
    for (const Locale& l : locales) {
        separators(l.thousands, l.decimal);
        for (const bool iec : {false, true}) {
            for (int32_t unit = 1; unit <= 9; unit++) {
                QVSizeFormatter f(1, unit);
                f.setUsesIECUnits(iec);
                const uint64_t d = f.scaleFactorForUnit(unit);
                for (const uint64_t v : values) {
                    // The shown number as integer arithmetic: q and f/100, half up.
                    const unsigned places = unit >= 2 ? 2 : 0;
                    uint64_t q = v / d, frac = 0;
                    if (places) {
                        frac = static_cast<uint64_t>((static_cast<unsigned __int128>(v % d) * 100 + d / 2) / d);
                        if (frac == 100) frac = 0, q++;
                    }
                    const unsigned __int128 want = static_cast<unsigned __int128>(q) * d + frac * d / 100;
                    const uint64_t expected = want > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(want);
                    for (const bool grouped : {true, false}) {
                        const std::string text = f.stringForObjectValue(v, grouped);
                        EXPECT_EQ(f.getObjectValue(text), expected) << text;
                    }
                }
            }
        }
    }
}

TEST_F(SizeFormatterEnv, OversizedInputSaturatesAndNeverTraps) {
    QVSizeFormatter f;
    // 20 digits: beyond 64 bits.
    EXPECT_EQ(f.getObjectValue("99999999999999999999"), UINT64_MAX);
    // 2^64 + 2^40 bytes would wrap to exactly 1 TiB.
    EXPECT_EQ(f.getObjectValue("16777217 TB"), UINT64_MAX);
    EXPECT_EQ(f.getObjectValue("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(f.getObjectValue("18446744073709551615 bytes"), UINT64_MAX);
    EXPECT_EQ(f.getObjectValue("16777215 TB"), 16777215ull << 40);
    // Long fractions: 64 and 70 digits, then a unit.
    const std::string zeros64(64, '0');
    EXPECT_EQ(f.getObjectValue("1." + zeros64 + "1 GB"), 1073741824ull);
    EXPECT_EQ(f.getObjectValue("1." + std::string(70, '9') + " GB"), 2 * 1073741824ull - 1);
    // 18 fraction digits are kept: 0.555555555555555555 × 2^40, truncated.
    EXPECT_EQ(f.getObjectValue("0." + std::string(200, '5') + " TB"), 610839793208ull);
    QVSizeFormatter blocks(512, -1);
    EXPECT_EQ(blocks.getObjectValue("16777215 TB"), (16777215ull << 40) / 512);
    // Display of a huge count of blocks saturates instead of wrapping.
    EXPECT_EQ(blocks.stringForObjectValue(UINT64_MAX), "16,777,216.00 TB");
    EXPECT_EQ(f.stringForObjectValue(UINT64_MAX), "16,777,216.00 TB");
}

TEST_F(SizeFormatterEnv, ManyDecimalPlacesStayExact) {
    // p = 9 with the 10^12 divisor: r × 10^9 exceeds 64 bits.
    EXPECT_EQ(QVSizeFormatter::formatValue(999999999999ull, 1000000000000ull, 9, false), "1.000000000");
    EXPECT_EQ(QVSizeFormatter::formatValue(123456789012345ull, 1000000000000ull, 9, false), "123.456789012");
    EXPECT_EQ(QVSizeFormatter::formatValue(UINT64_MAX, 1ull << 40, 12, true), "16,777,215.999999999999");
    EXPECT_EQ(QVSizeFormatter::formatValue(UINT64_MAX - 1, 1000000000000ull, 18, false),
              "18446744.073709551614000000");
    QVSizeFormatter f(1, 9);
    f.setDecimalPlaces(40);  // kept at the largest that means anything
    EXPECT_EQ(f.decimalPlaces(), QVSizeFormatter::kMaxDecimalPlaces);
    EXPECT_EQ(f.stringForObjectValue(1), "0.000000000001000000 TB10");
}

TEST_F(SizeFormatterEnv, PreferencesAndOverrides) {
    QVSizeFormatter f;
    EXPECT_EQ(f.stringForObjectValue(8000), "7.81 KB");
    QVSizeFormatter::gSizesUseBase10Units = true;  // takes effect at the next display
    EXPECT_EQ(f.stringForObjectValue(8000), "8.00 KB10");
    QVSizeFormatter::gSizesUseIECUnits = true;
    EXPECT_EQ(f.stringForObjectValue(8000), "8.00 KB");
    EXPECT_EQ(f.getObjectValue("1 KB"), 1000u);
    f.setUsesIECUnits(false);
    f.setUsesBase10Units(false);
    EXPECT_EQ(f.stringForObjectValue(8000), "7.81 KB");
    QVSizeFormatter::gSizesUseIECUnits = false;
    QVSizeFormatter::gSizesUseBase10Units = true;
    EXPECT_EQ(f.stringForObjectValue(8000), "7.81 KB");  // its own setting holds for good
    f.setUsesIECUnits(true);
    EXPECT_EQ(f.getObjectValue("1 KB"), 1000u);
}

TEST_F(SizeFormatterEnv, EditingAndAttributedForms) {
    QVSizeFormatter f;
    f.setDisplaysUnits(false);
    EXPECT_EQ(f.editingStringForObjectValue(7999), "7999 byte(s)");
    EXPECT_FALSE(f.displaysUnits());  // restored after the call
    EXPECT_EQ(f.stringForObjectValue(Value("seven")), "0");
    f.setDisplaysUnits(true);
    EXPECT_EQ(f.stringForObjectValue(Value()), "0 byte(s)");
    EXPECT_EQ(f.stringForObjectValue(Value(int64_t{8000})), "7.81 KB");

    QVSizeFormatter::gSizesUseBase10Units = true;
    auto a = f.attributedStringForObjectValue(1234567);
    EXPECT_EQ(a.text, "1.23 MB10");
    EXPECT_EQ(a.text.substr(a.smallIndexStart), "10");
    a = f.attributedStringForObjectValue(12);
    EXPECT_EQ(a.text, "12 byte(s)");
    EXPECT_EQ(a.smallIndexStart, std::string::npos);
    f.setDisplaysUnits(false);
    a = f.attributedStringForObjectValue(12);
    EXPECT_EQ(a.smallIndexStart, std::string::npos);  // digits of the number are never small
}

// Reference texts from GNU numfmt, one run per mode over a file of values.
std::vector<std::string> numfmt(const std::vector<uint64_t>& values, const std::string& args) {
    const std::string path = ::testing::TempDir() + "/numfmt_values.txt";
    {
        std::ofstream out(path);
        for (uint64_t v : values) out << v << '\n';
    }
    std::vector<std::string> lines;
    FILE* p = popen(("numfmt " + args + " < " + path).c_str(), "r");
    if (!p) return lines;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        lines.push_back(l);
    }
    EXPECT_EQ(pclose(p), 0) << "numfmt " << args;
    return lines;
}

std::vector<uint64_t> sweepValues() {
    std::vector<uint64_t> v = {0, 1, 999, 1000, 1023, 1024, 7999, 8000, 8191, 8192, 1048575, 1048576,
                               123456789012ull, 1125, 1152, UINT64_MAX, UINT64_MAX - 1};
    for (uint64_t b : {1000ull, 1024ull})
        for (uint64_t p = b; p < UINT64_MAX / b; p *= b)
            for (int64_t d : {-1, 0, 1}) v.push_back(p + d);
    std::mt19937_64 rng(45);
    for (int i = 0; i < 3000; i++) v.push_back(rng() >> (rng() % 64));
    return v;
}

// Where numfmt's long double arithmetic cannot settle two places: an exact
// tie, or a quotient so large that its hundredths lose bits (64-bit mantissa).
bool beyondNumfmt(uint64_t v, uint64_t d) {
    const unsigned __int128 r = v % d;
    const bool tie = (r * 200) % d == 0 && (r * 200 / d) % 2 == 1;
    return tie || v / d >= 10000000000000ull;
}

TEST_F(SizeFormatterEnv, AgreesWithNumfmt) {
    const auto values = sweepValues();
    struct Mode {
        bool base10;
        const char* to;
    };
    for (const Mode m : {Mode{false, "iec"}, Mode{true, "si"}}) {
        QVSizeFormatter::gSizesUseBase10Units = m.base10;
        QVSizeFormatter f;
        f.setDisplaysUnits(false);
        const auto ref = numfmt(values, std::string("--to=") + m.to + " --format=%.2f --round=nearest");
        ASSERT_EQ(ref.size(), values.size()) << "numfmt missing or failed";
        int compared = 0;
        for (size_t i = 0; i < values.size(); i++) {
            const uint64_t v = values[i];
            const int32_t unit = f.chooseUnitForValue(v);
            if (unit == 1) continue;  // numfmt has no byte threshold of 8000
            const uint64_t d = f.scaleFactorForUnit(unit);
            const std::string ours = QVSizeFormatter::formatValue(v, d, 2, false);
            const uint64_t whole = std::stoull(ours);
            // numfmt moves to the next unit where the rounding carries to 1024
            // (1000), and goes on to P and E where we stay with tera.
            const uint64_t base = m.base10 ? 1000 : 1024;
            if (whole >= base || beyondNumfmt(v, d)) continue;
            const char suffix = "KMGT"[(unit - 2) % 4];
            EXPECT_EQ(ours + suffix, ref[i]) << "v=" << v;
            compared++;
        }
        EXPECT_GT(compared, 1500);
    }
    // Every unit and every value against an explicit divisor, with grouping
    // off; zero places truncate.
    QVSizeFormatter f;
    for (int32_t unit = 2; unit <= 9; unit++) {
        const uint64_t d = f.scaleFactorForUnit(unit);
        const auto ref2 = numfmt(values, "--to-unit=" + std::to_string(d) + " --format=%.2f --round=nearest");
        const auto ref0 = numfmt(values, "--to-unit=" + std::to_string(d) + " --format=%.0f --round=towards-zero");
        ASSERT_EQ(ref2.size(), values.size());
        ASSERT_EQ(ref0.size(), values.size());
        for (size_t i = 0; i < values.size(); i++) {
            if (!beyondNumfmt(values[i], d)) {
                EXPECT_EQ(QVSizeFormatter::formatValue(values[i], d, 2, false), ref2[i]) << values[i] << "/" << d;
            }
            EXPECT_EQ(QVSizeFormatter::formatValue(values[i], d, 0, false), ref0[i]) << values[i] << "/" << d;
        }
    }
}

}  // namespace
