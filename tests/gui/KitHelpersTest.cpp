// Colour, gradient, device-pixel and attributed-text helpers of the kit.
#include <gtest/gtest.h>

#include "KitTestSupport.h"

#include <QApplication>

#include "gui/kit/AttributedText.h"
#include "gui/kit/DevicePixels.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/KitGradient.h"
#include "gui/kit/SizeText.h"

namespace {

void expectColour(const QColor& c, float r, float g, float b, float a) {
    EXPECT_NEAR(c.redF(), r, 0.003);
    EXPECT_NEAR(c.greenF(), g, 0.003);
    EXPECT_NEAR(c.blueF(), b, 0.003);
    EXPECT_NEAR(c.alphaF(), a, 0.003);
}

TEST(KitColor, BlendsAndGreys) {
    const QColor blue = QColor::fromRgbF(0.2f, 0.4f, 0.8f, 1.0f);
    expectColour(hvkit::highlight(blue, 0.6), 0.68f, 0.76f, 0.92f, 1);
    expectColour(hvkit::shadow(blue, 0.5), 0.1f, 0.2f, 0.4f, 1);
    expectColour(hvkit::blend(blue, Qt::white, 2.0), 1, 1, 1, 1);  // clamped
    expectColour(hvkit::blend(blue, Qt::white, -1), 0.2f, 0.4f, 0.8f, 1);
    QColor translucent = blue;
    translucent.setAlphaF(0.5f);
    expectColour(hvkit::highlight(translucent, 1.0), 1, 1, 1, 0.5f);  // alpha kept
    expectColour(hvkit::toGrey(QColor::fromRgbF(1, 0, 0, 1)), 0.299f, 0.299f, 0.299f, 1);
}

TEST(KitColor, HueOfGreyIsZero) {
    for (const QColor& c : {QColor(Qt::white), QColor(Qt::black), QColor(128, 128, 128)}) {
        const auto hsb = hvkit::toHSB(c);
        EXPECT_EQ(hsb.h, 0.0);
        auto moved = hsb;
        moved.h += 0.1;
        EXPECT_TRUE(hvkit::fromHSB(moved).isValid());
    }
    const auto red = hvkit::toHSB(QColor(255, 0, 0));
    EXPECT_NEAR(red.s, 1.0, 1e-6);
    EXPECT_NEAR(red.b, 1.0, 1e-6);
}

TEST(KitGradient, TwoColourAndStepped) {
    const hvkit::TwoColourGradient g{QColor(0, 0, 0), QColor(255, 255, 255, 0)};
    expectColour(g.at(0.25), 0.25f, 0.25f, 0.25f, 0.75f);
    ASSERT_EQ(g.stops().size(), 2);
    const QColor base = hvkit::grey(0.9);
    struct Row {
        qreal t;
        float level;
    };
    // Below the step the base is highlighted by 1 - t; from 0.5 on it is the base.
    for (const Row r : {Row{0.0, 1.0f}, Row{0.25, 0.975f}, Row{0.49, 0.951f}, Row{0.5, 0.9f}, Row{1.0, 0.9f}}) {
        const QColor c = hvkit::steppedGradientAt(base, r.t);
        EXPECT_NEAR(c.redF(), r.level, 0.003) << r.t;
    }
    const auto stops = hvkit::steppedGradientStops(base);
    ASSERT_EQ(stops.size(), 4);
    EXPECT_NEAR(stops[1].second.redF(), 0.95, 0.003);
    EXPECT_NEAR(stops[2].second.redF(), 0.9, 0.003);
}

TEST(DevicePixels, ExpandAndRound) {
    struct Row {
        QRectF in;
        qreal s;
        QRectF out;
    };
    const Row rows[] = {
        {{0.2, 0.7, 10.1, 5.0}, 1, {0, 0, 11, 6}},
        {{0.2, 0.7, 10.1, 5.0}, 2, {0, 0.5, 10.5, 5.5}},
        {{1, 1, 3, 3}, 2, {1, 1, 3, 3}},
        {{0.1, 0.1, 1, 1}, 1.5, {0, 0, 4.0 / 3, 4.0 / 3}},
    };
    for (const Row& r : rows) {
        const QRectF got = hvkit::expandToDevicePixels(r.in, r.s);
        EXPECT_NEAR(got.x(), r.out.x(), 1e-9) << r.s;
        EXPECT_NEAR(got.y(), r.out.y(), 1e-9) << r.s;
        EXPECT_NEAR(got.width(), r.out.width(), 1e-9) << r.s;
        EXPECT_NEAR(got.height(), r.out.height(), 1e-9) << r.s;
    }
    EXPECT_EQ(hvkit::onePixel(1), 1.0);
    EXPECT_EQ(hvkit::onePixel(2), 0.5);
    EXPECT_EQ(hvkit::roundToDevicePixels(3.3, 2), 3.5);
    EXPECT_EQ(hvkit::roundToDevicePixels(3.2, 1), 3.0);
}

TEST(AttributedText, ReplaceDollars) {
    struct Row {
        QString format;
        QStringList values;
        QString result;
    };
    const Row rows[] = {
        {"no placeholders", {"A"}, "no placeholders"},
        {"$2 of $1", {"A", "B"}, "B of A"},
        {"$1$1", {"x"}, "xx"},
        {"$1", {"$1 again"}, "$1 again"},  // inserted text is not scanned again
        {"cost $", {"A"}, "cost $"},      // a "$" at the end stays
        {"$0 and $3", {"A", "B"}, "$0 and $3"},
        {"$$1", {"A"}, "$A"},
        {"Current size: $1 (Min. $2, max. $3, $4 free)", {"1 GB", "2 MB", "3 GB", "4 KB"},
         "Current size: 1 GB (Min. 2 MB, max. 3 GB, 4 KB free)"},
    };
    for (const Row& r : rows) {
        AttributedText t(r.format);
        QList<AttributedText> values;
        for (const QString& v : r.values) values.append(AttributedText(v));
        t.replaceDollarsWith(values);
        EXPECT_EQ(t.plainText(), r.result) << r.format.toStdString();
    }
    // The inserted text keeps its own format; the rest keeps the format's.
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    AttributedText t("[$1]");
    t.replaceDollarsWith({AttributedText("x", bold)});
    ASSERT_EQ(t.runs().size(), 3);
    EXPECT_EQ(t.runs()[1].text, "x");
    EXPECT_EQ(t.runs()[1].format.fontWeight(), QFont::Bold);
}

TEST(AttributedText, RunsRangesAndTrailingDigits) {
    QTextCharFormat red;
    red.setForeground(Qt::red);
    AttributedText t;
    t.append("ab");
    t.append("cd", red, QUrl("https://example.org"));
    t.append("ef");
    EXPECT_EQ(t.plainText(), "abcdef");
    const auto ranges = t.formatRanges();
    ASSERT_EQ(ranges.size(), 3);
    EXPECT_EQ(ranges[1].start, 2);
    EXPECT_EQ(ranges[1].length, 2);
    const AttributedText m = t.mid(1, 4);
    EXPECT_EQ(m.plainText(), "bcde");
    EXPECT_EQ(m.runs()[1].link, QVariant(QUrl("https://example.org")));
    EXPECT_EQ(t.mid(5, 100).plainText(), "f");
    EXPECT_EQ(t.mid(-3, 2).plainText(), "ab");
    struct Row {
        QString text;
        int start;
    };
    for (const Row& r : {Row{"KB10", 2}, Row{"10", -1}, Row{"KB", -1}, Row{"", -1}, Row{"a1b22", 3}})
        EXPECT_EQ(AttributedText::trailingDigitRunStart(r.text), r.start) << r.text.toStdString();
}

TEST(SizeText, AttributedIndexIsSmall) {
    QVSizeFormatter::gSizesUseBase10Units = true;
    QVSizeFormatter f;
    const AttributedText a = hvkit::sizeAttributedText(f, 8000, QTextCharFormat());
    QVSizeFormatter::gSizesUseBase10Units = false;
    EXPECT_EQ(a.plainText(), "8.00 KB10");
    ASSERT_EQ(a.runs().size(), 2);
    EXPECT_EQ(a.runs()[1].text, "10");
    EXPECT_EQ(a.runs()[1].format.font().pointSizeF(), 7.0);
    EXPECT_EQ(hvkit::sizeText(f, 7999), "7,999 byte(s)");
    QString error;
    EXPECT_FALSE(hvkit::sizeFromText(f, "3 parsecs", &error));
    EXPECT_EQ(error, "Unrecognised characters at end of string.");
    EXPECT_EQ(hvkit::sizeFromText(f, "1.5 KB"), 1536u);
}

}  // namespace
