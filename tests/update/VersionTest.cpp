#include <gtest/gtest.h>

#include "update/HVVersion.h"

namespace {

HVVersion v(const char* text) {
    auto parsed = HVVersion::versionFromString(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *HVVersion::versionFromString("0");
}

TEST(HVVersion, OrderingTable) {
    struct Case {
        const char* a;
        const char* b;
        int want;  // a.compare(b)
    } cases[] = {
        {"10.0", "9.9", 1},        {"3.1.10", "3.1.9", 1},   {"1.01", "1.1", 0},
        {"3.1", "3.1.0", -1},      {"3.1b4", "3.1", -1},     {"3.1a9", "3.1b1", -1},
        {"3.1d2", "3.1a1", -1},    {"3.1B2", "3.1b2", 0},    {"2.0 (5)", "1.0 (6)", -1},
        {"2.0 (5)", "1.0", 1},     {"1.0 (6)", "2.0", -1},   {"3.1(5)", "3.1", 0},
        {"3.1b10", "3.1b9", -1},   {"3", "3", 0},            {"007", "7", 0},
        {"123456789012345678901234567890", "123456789012345678901234567889", 1},
        {"3.1b", "3.1b2", 0},      {"3.1b2", "3.1b", 0},     {"2.0f7", "2.0", 0},
        {"3.1.1 (311.5)", "3.1.1 (311.6)", -1},             {"1.0 (2)", "9.0 (2)", 0},
        // Numbers outside a double's range are not read, so the versions decide.
        {"1.0 (1e-400)", "9.0 (900)", -1}, {"9.0 (1e400)", "1.0 (5)", 1}, {"1.0 (1e400)", "9.0 (1e400)", -1},
        // Dotted build numbers are no numbers: the dotted versions decide.
        {"1.2.3 (1.2.3)", "1.2.4 (1.2.4)", -1}, {"1.2.4 (1.2.4)", "1.2.3 (57)", 1},
        {"1.2.3 (1.2.3)", "1.2.3 (1.2.4)", 0},
        // Plain build numbers decide as numbers, with every digit.
        {"2.0 (20240115)", "2.0 (20240116)", -1}, {"2.0 (1.2)", "9.0 (1.2)", 0},
        {"2.0 (123456789.125)", "2.0 (123456789.25)", -1},
    };
    for (const auto& c : cases) {
        HVVersion a = v(c.a), b = v(c.b);
        EXPECT_EQ(a.compare(b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(b.compare(a), -c.want) << c.b << " vs " << c.a;
        EXPECT_EQ(a.isEqual(b), c.want == 0) << c.a << " vs " << c.b;
    }
}

TEST(HVVersion, ParsingAndDescription) {
    struct Case {
        const char* text;
        const char* description;  // nullptr: no version
        int status;
        const char* build;  // nullptr: none
    } cases[] = {
        {"3", "3", 3, nullptr},
        {"3.1.1", "3.1.1", 3, nullptr},
        {"3b2", "3b2", 2, "2"},
        {"3.1b", "3.1b", 2, nullptr},
        {"3.1f7", "3.1", 3, "7"},
        {"2.0d15a", "2.0d15a", 0, "15a"},
        {"1.0beta", "1.0beta", 2, "eta"},
        {"3.1 beta", "3.1", 3, nullptr},
        {"3.1B2", "3.1b2", 2, "2"},
        {"3.1.1 (311.5)", "3.1.1 (311.5)", 3, nullptr},
        {"3.1.1\t(-2e1", "3.1.1 (-20)", 3, nullptr},
        {"3.1 (+7", "3.1 (7)", 3, nullptr},
        {"3.1 (x)", "3.1", 3, nullptr},
        {"3.1(5)", "3.1", 3, nullptr},
        {"4.2a3 junk", "4.2a3", 1, "3"},
        {"a1", nullptr, 0, nullptr},
        {"1.", nullptr, 0, nullptr},
        {"1..2", nullptr, 0, nullptr},
        {"", nullptr, 0, nullptr},
        {" 1", nullptr, 0, nullptr},
        {".5", nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = HVVersion::versionFromString(c.text);
        if (!c.description) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->description(), c.description) << c.text;
        EXPECT_EQ(parsed->versionStatus(), c.status) << c.text;
        EXPECT_EQ(parsed->buildNumber().has_value(), c.build != nullptr) << c.text;
        if (c.build && parsed->buildNumber()) {
            EXPECT_EQ(*parsed->buildNumber(), c.build) << c.text;
        }
        // The stored description reads back as the same version.
        auto again = HVVersion::versionFromString(parsed->description());
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(again->compare(*parsed), 0) << c.text;
    }
    HVVersion real = v("3.1.1 (311.5)");
    EXPECT_TRUE(real.gotRealVersion());
    EXPECT_DOUBLE_EQ(real.realVersion(), 311.5);
    EXPECT_EQ(real.majorVersion(), "3");
    EXPECT_EQ(real.minorVersions(), (std::vector<std::string>{"1", "1"}));
}

TEST(HVVersion, RealNumbersReadBackWithEveryDigit) {
    struct Case {
        const char* text;
        bool gotReal;
        double real;
        const char* description;
    } cases[] = {
        {"2.0 (20240115)", true, 20240115, "2.0 (20240115)"},
        {"2.0 (123456789.125)", true, 123456789.125, "2.0 (123456789.125)"},
        {"2.0 (0.1)", true, 0.1, "2.0 (0.1)"},
        {"2.0 (1e21)", true, 1e21, "2.0 (1e+21)"},
        {"2.0 (9007199254740993)", true, 9007199254740992.0, "2.0 (9007199254740992)"},
        {"2.0 (1e-400)", false, 0, "2.0"},
        {"2.0 (-1e-400)", false, 0, "2.0"},
        {"2.0 (1e400)", false, 0, "2.0"},
        {"2.0 (1e-320)", true, 1e-320, "2.0 (1e-320)"},  // subnormal, still a double
        {"2.0 (2.2250738585072014e-308)", true, 2.2250738585072014e-308, "2.0 (2.2250738585072014e-308)"},
        {"1.2.3 (1.2.3)", false, 0, "1.2.3"},
        {"1.2.3 (1.2)", true, 1.2, "1.2.3 (1.2)"},
        {"1.2.3 (1.2.)", true, 1.2, "1.2.3 (1.2)"},
        {"1.2.3 (1..2)", false, 0, "1.2.3"},
    };
    for (const auto& c : cases) {
        HVVersion parsed = v(c.text);
        EXPECT_EQ(parsed.gotRealVersion(), c.gotReal) << c.text;
        if (c.gotReal) {
            EXPECT_EQ(parsed.realVersion(), c.real) << c.text;
        }
        EXPECT_EQ(parsed.description(), c.description) << c.text;
        HVVersion again = v(parsed.description().c_str());
        EXPECT_EQ(again.gotRealVersion(), c.gotReal) << c.text;
        EXPECT_EQ(again.realVersion(), parsed.realVersion()) << c.text;  // bit for bit
    }
}

TEST(HVVersion, EqualVersionsHashAlike) {
    EXPECT_EQ(v("3.1b2").hash(), v("3.1B2").hash());
    // Texts that differ where comparison does not look.
    const char* pairs[][2] = {
        {"1.01", "1.1"}, {"007.0", "7.00"}, {"2.0 (5.25)", "2.0\t(+5.250"}, {"3.1f7", "3.1f7 junk"},
    };
    for (const auto& p : pairs) {
        ASSERT_TRUE(v(p[0]).isEqual(v(p[1]))) << p[0] << " vs " << p[1];
        EXPECT_EQ(v(p[0]).hash(), v(p[1]).hash()) << p[0] << " vs " << p[1];
    }
}

}  // namespace
