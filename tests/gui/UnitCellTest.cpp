// The unit field's rules without a widget: parsing, formatting, names,
// menu titles, selection mapping and the pill's place.
#include <gtest/gtest.h>

#include "KitTestSupport.h"

#include "base/QVSizeFormatter.h"
#include "gui/kit/UnitTextFieldCell.h"

namespace {

constexpr quint64 G = 1073741824ull;

UnitTextFieldCell sizeCell(int unit = 1, bool iec = false) {
    UnitTextFieldCell c;
    c.setUnitInformation(sizeUnitInformation(iec));
    c.setUnit(unit);
    return c;
}

class UnitCell : public ::testing::Test {
protected:
    void TearDown() override { QVSizeFormatter::setSeparatorProvider({}); }
};

struct ParseRow {
    QString text;
    int unitBefore;
    quint64 multiple;
    bool divides;
    std::optional<quint64> value;  // nothing: refused
    int unitAfter;
};

TEST_F(UnitCell, ParseTable) {
    const ParseRow rows[] = {
        {"1.5 GB", 1, 1, false, G + G / 2, 4},
        {"1000", 1, 512, false, 1024, 1},         // rounded up to the multiple
        {"1000", 1, 512, true, 2, 1},             // counted in multiples
        {"1024", 1, 512, true, 2, 1},
        {"2,000 kb", 1, 1, false, 2048000, 2},    // names match whatever their case
        {"", 3, 1, false, 0, 3},
        {"GB", 3, 1, false, 0, 4},                // no digits: 0
        {"12", 3, 1, false, 12 << 20, 3},         // no name: the current unit
        {"3 KB10", 1, 1, false, 3000, 6},         // the whole name, not the "KB" it begins with
        {"1600.00 KB10", 1, 1, false, 1600000, 6},
        {"1 byte", 4, 1, false, 1, 1},            // singular and plural names are read
        {"7 blocks", 1, 1, false, 3584, 0},
        {"  1 ,5 GB", 1, 1, false, 15 * G, 4},    // blanks before a separator are skipped
        {"1 ,5 GB \u00A0", 1, 1, false, 15 * G, 4},
        {"0.5 KB", 1, 1, false, 512, 2},
        {"16777217 TB", 1, 1, false, UINT64_MAX, 5},             // saturates instead of wrapping
        {"99999999999999999999999", 1, 1, false, UINT64_MAX, 1},
        {"1." + QString(70, '0') + "1 GB", 1, 1, false, G, 4},   // long fraction: no trap
        {"18446744073709551615", 1, 512, false, UINT64_MAX / 512 * 512, 1},
        {"18446744073709551615", 1, 512, true, 36028797018963968ull, 1},
        // The size formatter's words the list lacks read with their own
        // factor, and the list's unit of that factor becomes current.
        {"100 GiB", 3, 1, false, 100 * G, 4},
        {"1.5 GiB", 2, 1, false, G + G / 2, 4},
        {"2 G", 3, 1, false, 2 * G, 4},           // as this list's "GB" reads
        {"5 kilobytes", 3, 1, false, 5120, 2},
        {"3 TiB", 1, 1, false, 3ull << 40, 5},
        {"2 megabyte(s)", 1, 1, false, 2 << 20, 3},
        // Refused, never read as the current unit.
        {"12 parsecs", 3, 1, false, std::nullopt, 3},
        {"1e3 GB", 3, 1, false, std::nullopt, 3},
        {"abc", 3, 1, false, std::nullopt, 3},
        {"2 GB and more", 1, 1, false, std::nullopt, 1},
        {"1, 5 GB", 1, 1, false, std::nullopt, 1},  // no blank before a digit: "5 GB" is no name
        {"5 kbytes", 3, 1, false, std::nullopt, 3},
        {"-1 GB", 3, 1, false, std::nullopt, 3},
    };
    for (const ParseRow& r : rows) {
        UnitTextFieldCell c = sizeCell(r.unitBefore);
        c.setRoundingMultiple(r.multiple);
        c.setDividesByRoundingMultiple(r.divides);
        const auto p = c.parse(r.text);
        if (!r.value) {
            EXPECT_FALSE(p) << r.text.toStdString();
            continue;
        }
        ASSERT_TRUE(p) << r.text.toStdString();
        EXPECT_EQ(p->value, *r.value) << r.text.toStdString();
        ASSERT_TRUE(p->unit) << r.text.toStdString();
        EXPECT_EQ(p->unit->tag, r.unitAfter) << r.text.toStdString();
    }
}

TEST_F(UnitCell, IECNamesAndCommaDecimal) {
    UnitTextFieldCell iec = sizeCell(1, true);
    EXPECT_EQ(iec.parse("1 kB")->unit->tag, 6);
    EXPECT_EQ(iec.parse("1 KiB")->value, 1024u);
    EXPECT_EQ(iec.parse("1 MB")->unit->tag, 7);
    // Bare words and the other family's names follow this list's naming.
    EXPECT_EQ(iec.parse("2 G")->value, 2000000000u);
    EXPECT_EQ(iec.parse("2 G")->unit->tag, 8);
    EXPECT_EQ(iec.parse("3 KB10")->unit->tag, 6);
    EXPECT_EQ(iec.parse("100 GiB")->unit->tag, 4);
    // A list without a unit of the word's factor keeps its unit; the value
    // is the word's all the same.
    auto bytesOnly = std::make_shared<UnitInformation>();
    bytesOnly->append(UnitDescription{1, 1, "bytes", {}, {}, {}});
    UnitTextFieldCell plain;
    plain.setUnitInformation(bytesOnly);
    const auto p = plain.parse("2 MiB");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, 2u << 20);
    EXPECT_EQ(p->unit->tag, 1);
    EXPECT_FALSE(plain.parse("2 blocks"));  // blocks have no size without the list's entry
    QVSizeFormatter::setSeparatorProvider([] { return QVNumberSeparators{".", ","}; });
    UnitTextFieldCell c = sizeCell(1);
    EXPECT_EQ(c.parse("1,5 GB")->value, G + G / 2);
    EXPECT_EQ(c.parse("1.024 KB")->value, 1024u * 1024);
    c.setObjectValue(1234567);
    EXPECT_EQ(c.valueWithUnit(), "1.234.567 bytes");
}

struct FormatRow {
    quint64 stored;
    int unit;
    quint64 multiple;
    bool divides;
    QString display, editing;
};

TEST_F(UnitCell, FormatTable) {
    const FormatRow rows[] = {
        {1023, 2, 1, false, "1.00 KB", "1.00 KB"},          // half-up rounding of 0.999
        {1048575, 2, 1, false, "1,024.00 KB", "1024.00 KB"}, // the fraction carries
        {1, 1, 1, false, "1 byte", "1 byte"},               // exactly one unit: singular
        {2, 1, 1, false, "2 bytes", "2 bytes"},
        {0, 1, 1, false, "0 bytes", "0 bytes"},
        {1234567, 1, 1, false, "1,234,567 bytes", "1234567 bytes"},
        {3, 0, 512, true, "3 blocks", "3 blocks"},          // blocks show whole numbers
        {1, 0, 512, true, "1 block", "1 block"},
        {1024, 2, 1, false, "1.00 KB", "1.00 KB"},          // a unit without forms: its name
        {1500000000, 7, 1, false, "1,500.00 MB10", "1500.00 MB10"},
        {3, 3, 512, true, "0.00 MB", "0.00 MB"},
    };
    for (const FormatRow& r : rows) {
        UnitTextFieldCell c = sizeCell(r.unit);
        c.setRoundingMultiple(r.multiple);
        c.setDividesByRoundingMultiple(r.divides);
        c.setObjectValue(r.stored);
        EXPECT_EQ(c.valueWithUnit(), r.display) << r.stored;
        EXPECT_EQ(c.editingString(), r.editing) << r.stored;
    }
    UnitTextFieldCell unknown = sizeCell(42);  // a tag without an entry
    unknown.setObjectValue(5);
    EXPECT_EQ(unknown.valueWithUnit(), "5 ");
    // Without a value a unit shows its plain name.
    EXPECT_EQ(sizeCell(1).nameForUnit(1), "byte(s)");
}

TEST_F(UnitCell, MenuTitlesAndNames) {
    UnitTextFieldCell c = sizeCell(1);
    c.setObjectValue(512);
    const auto* blocks = c.infoForUnit(0);
    const auto* bytes = c.infoForUnit(1);
    const auto* kb10 = c.infoForUnit(6);
    ASSERT_TRUE(blocks && bytes && kb10);
    EXPECT_EQ(c.menuTitle(*blocks), "block");  // 512 bytes is exactly one block
    EXPECT_EQ(c.menuTitle(*bytes), "bytes");
    EXPECT_EQ(c.unitTitle(*kb10), "KB10");
    EXPECT_EQ(c.menuTitle(*kb10), QString::fromUtf8("KB\u2081\u2080"));  // a small index in plain text
    EXPECT_EQ(c.unitForName("GIB"), nullptr);
    EXPECT_EQ(c.unitForName("gb")->tag, 4);
    EXPECT_EQ(c.unitForName("Blocks")->tag, 0);
    EXPECT_EQ(c.scaleFactorForUnit(99), 1u);
}

TEST_F(UnitCell, SelectionMapsOntoEditingForm) {
    UnitTextFieldCell c = sizeCell(1);
    c.setObjectValue(1234567);
    // Display "1,234,567 bytes", editing "1234567 bytes".
    struct Row {
        int start, length, editStart, editLength;
    };
    for (const Row r : {Row{4, 5, 3, 4}, Row{0, 9, 0, 7}, Row{2, 1, 1, 1}, Row{10, 5, 8, 5}, Row{1, 1, 1, 0}}) {
        const auto [s, l] = c.editingSelection(r.start, r.length);
        EXPECT_EQ(s, r.editStart) << r.start << "," << r.length;
        EXPECT_EQ(l, r.editLength) << r.start << "," << r.length;
    }
    QVSizeFormatter::setSeparatorProvider([] { return QVNumberSeparators{"\u00A0\u00A0", "."}; });
    const auto [s, l] = c.editingSelection(5, 3);  // "1  234  567": "4" and a separator
    EXPECT_EQ(s, 3);
    EXPECT_EQ(l, 1);
}

TEST_F(UnitCell, PopupFrameTable) {
    struct Row {
        QRectF frame;
        qreal textWidth;
        bool show;
        QRectF pill;
    };
    const QSizeF pill(40, 16);
    const Row rows[] = {
        {{10, 20, 200, 22}, 50, true, {10 + 56, 23, 40, 16}},   // just after the text
        {{0, 0, 200, 22}, 1, true, {2, 3, 40, 16}},            // short text: at 2
        {{0, 0, 100, 22}, 80, true, {58, 3, 40, 16}},          // pushed left to stay inside
        {{0, 0, 30, 22}, 10, true, {}},                        // no room: nothing
        {{0, 0, 200, 22}, 50, false, {}},                      // editing, or empty text
    };
    for (const Row& r : rows) {
        const QRectF got = UnitTextFieldCell::popupFrame(r.frame, r.textWidth, pill, r.show);
        EXPECT_EQ(got, r.pill) << r.textWidth;
    }
}

}  // namespace
