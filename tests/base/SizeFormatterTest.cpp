// Sizes as the descriptions of queued operations show them.
#include <gtest/gtest.h>

#include "base/QVSizeFormatter.h"

namespace {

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
