// The number scanner the size formatter and the unit fields share.
#include <gtest/gtest.h>

#include "base/QVNumberScanner.h"

namespace {

struct Row {
    std::string thousands, decimal;
    bool blanksBeforeSeparators;
    std::string text;
    uint64_t integer, fraction, divisor;
    size_t end;
    std::string rest;
};

TEST(NumberScanner, Table) {
    const std::string nnbsp = "\xE2\x80\xAF", nbsp = "\xC2\xA0", thin = "\xE2\x80\x89";
    const std::vector<Row> rows = {
        {",", ".", false, "1,234.5 GB", 1234, 5, 10, 7, "GB"},
        {",", ".", false, "  12", 12, 0, 1, 4, ""},
        {",", ".", false, "1 ,5 GB", 1, 0, 1, 1, ",5 GB"},          // a blank ends the number
        {",", ".", true, "1 ,5 GB", 15, 0, 1, 4, "GB"},             // unless blanks before separators are skipped
        {",", ".", true, "1 5", 1, 0, 1, 1, "5"},                   // but never before a digit
        {",", ".", false, "1.5,0", 1, 5, 10, 3, ",0"},              // no grouping in the fraction
        {",", ".", false, "GB", 0, 0, 1, 0, "GB"},
        {",", ".", false, "", 0, 0, 1, 0, ""},
        // A space-like separator: the locale's own, a plain blank, any other
        // kind of space, tried before anything is skipped as blank.
        {nnbsp, ",", false, "1" + nnbsp + "500,5 MB", 1500, 5, 10, 9, "MB"},
        {nnbsp, ",", true, "1" + nnbsp + "500,5 MB", 1500, 5, 10, 9, "MB"},
        {nnbsp, ",", false, "1 500,5 MB", 1500, 5, 10, 7, "MB"},
        {nbsp, ",", true, "1" + thin + "500" + nbsp + "000", 1500000, 0, 1, 12, ""},
        {nbsp, ",", false, "1\t500", 1, 0, 1, 1, "500"},            // a tab is no group separator
        {nbsp + nbsp, ".", false, "1" + nbsp + nbsp + "234", 1234, 0, 1, 8, ""},
        {"''", ".", false, "1''000.25", 1000, 25, 100, 9, ""},
        {".", ".", false, "1.5", 1, 5, 10, 3, ""},                  // equal separators: the decimal wins
        // Stray UTF-8 bytes end the number and stay in the rest.
        {nbsp, ",", false, "12\xC2", 12, 0, 1, 2, "\xC2"},
        {nbsp, ",", false, "12\xE2\x80", 12, 0, 1, 2, "\xE2\x80"},
    };
    for (const Row& r : rows) {
        const QVNumberScanner scanner({r.thousands, r.decimal}, r.blanksBeforeSeparators);
        const auto n = scanner.scan(r.text);
        EXPECT_EQ(n.integer, r.integer) << r.text;
        EXPECT_EQ(n.fraction, r.fraction) << r.text;
        EXPECT_EQ(n.fractionDivisor, r.divisor) << r.text;
        EXPECT_EQ(n.end, r.end) << r.text;
        EXPECT_FALSE(n.overflow) << r.text;
        EXPECT_EQ(QVNumberScanner::trimmedRest(r.text, n.end), r.rest) << r.text;
    }
}

TEST(NumberScanner, LongNumbersStayExact) {
    const QVNumberScanner scanner({",", "."});
    auto n = scanner.scan("18446744073709551616");
    EXPECT_TRUE(n.overflow);
    n = scanner.scan("18,446,744,073,709,551,615." + std::string(40, '9'));
    EXPECT_FALSE(n.overflow);
    EXPECT_EQ(n.integer, UINT64_MAX);
    EXPECT_EQ(n.fractionDivisor, 1000000000000000000ull);  // 18 digits kept
    EXPECT_EQ(n.end, 27u + 40u);
    // The largest integer times the largest scale, plus the fraction: exact in 128 bits.
    const unsigned __int128 s = n.scaled(UINT64_MAX);
    const unsigned __int128 want = static_cast<unsigned __int128>(UINT64_MAX) * UINT64_MAX +
                                   static_cast<unsigned __int128>(999999999999999999ull) * UINT64_MAX /
                                       1000000000000000000ull;
    EXPECT_TRUE(s == want);
    EXPECT_EQ(static_cast<uint64_t>(scanner.scan("0.5").scaled(1ull << 30)), 1ull << 29);
}

}  // namespace
