#include <gtest/gtest.h>

#include "base/Format.h"
#include "base/HVError.h"
#include "base/HVException.h"
#include "base/Value.h"

namespace {

struct Named {
    std::string description() const { return "<named>"; }
};

TEST(Format, PrintfConversionsAndObjects) {
    struct Case {
        std::string got, want;
    };
    Named n;
    std::shared_ptr<Named> sp = std::make_shared<Named>();
    const Named* np = nullptr;
    Case cases[] = {
        {hv::format("%llu blocks", uint64_t(18446744073709551615ull)), "18446744073709551615 blocks"},
        {hv::format("%u/%d/%ld", 7u, -3, 12L), "7/-3/12"},
        {hv::format("%08X %02x", 0xBEEFu, 10), "0000BEEF 0a"},
        {hv::format("%@ and %@", std::string("text"), n), "text and <named>"},
        {hv::format("%@ %@", sp, np), "<named> (null)"},
        {hv::format("%5.1f%%", 12.34), " 12.3%"},
        {hv::format("%s|%-4s|", "a", "b"), "a|b   |"},
        {hv::format("%*d", 4, 7), "   7"},
        {hv::format("%@", Value(42)), "42"},
        {hv::format("missing %d"), "missing 0"},
        {hv::format("trailing %"), "trailing %"},
        {hv::format("%c", 'Q'), "Q"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errors, SetErrorAnswersFalseAndFillsOut) {
    HVError e;
    EXPECT_FALSE(hv_set_error(&e, "com.halvorn.Quorvane.PartOperation", 1, "Failed"));
    EXPECT_EQ(e.domain, "com.halvorn.Quorvane.PartOperation");
    EXPECT_EQ(e.code, 1);
    EXPECT_FALSE(hv_set_error(nullptr, "d", 1, "x"));
    EXPECT_EQ(hv_posix_error(ENOENT).localizedDescription, "No such file or directory");
}

TEST(Errors, AssertionNamesExpressionFileAndLine) {
    try {
        HV_ASSERT(1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const HVException& ex) {
        std::string r = ex.reason();
        EXPECT_EQ(ex.name(), "NSInternalInconsistencyException");
        EXPECT_NE(r.find("Assertion 1 + 1 == 3 failed in"), std::string::npos) << r;
        EXPECT_NE(r.find("FormatTest.cpp:"), std::string::npos) << r;
    }
    EXPECT_THROW(hv_unimplemented("PartOperation", "commitWithController:"), HVException);
}

TEST(Value, PlistRoundTripXMLAndBinary) {
    ValueDict d;
    d["name"] = "Untitled";
    d["count"] = 5;
    d["negative"] = -17;
    d["ratio"] = 0.25;
    d["flag"] = true;
    d["blob"] = ValueData{0, 1, 2, 255};
    d["list"] = ValueArray{Value(1), Value("two"), Value(ValueDict{{"k", Value(false)}})};
    d["when"] = ValueDate{123456789.0};
    Value v(d);
    for (int binary = 0; binary < 2; ++binary) {
        std::string bytes;
        if (binary) {
            ValueData b = v.toBinaryPlist();
            bytes.assign(b.begin(), b.end());
        } else {
            bytes = v.toXMLPlist();
        }
        HVError err;
        auto back = Value::fromPlist(bytes.data(), bytes.size(), &err);
        ASSERT_TRUE(back) << err.description();
        EXPECT_EQ(*back, v) << (binary ? "binary" : "xml");
        EXPECT_EQ(back->get("negative")->int64Value(), -17);
        EXPECT_TRUE(back->boolForKey("flag"));
        EXPECT_FALSE(back->boolForKey("absent"));
    }
}

TEST(Value, BadPlistIsAnError) {
    HVError err;
    const char junk[] = "<plist><dict><key>x</key>";
    EXPECT_FALSE(Value::fromPlist(junk, sizeof junk - 1, &err));
    EXPECT_EQ(err.domain, "HVPropertyListErrorDomain");
    EXPECT_FALSE(Value::fromPlist(nullptr, 0, &err));
}

}  // namespace
