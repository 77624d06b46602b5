#include <gtest/gtest.h>

#include "update/HVLineBuffer.h"

namespace {

TEST(HVLineBuffer, CutsLinesAsTheyArrive) {
    HVLineBuffer b;
    b.appendBytes("a\nb", 3);
    EXPECT_EQ(b.nextLine(), "a");
    EXPECT_EQ(b.nextLine(), std::nullopt);
    EXPECT_EQ(b.nextLine(), std::nullopt);
    b.appendBytes("cd", 2);
    EXPECT_EQ(b.nextLine(), std::nullopt);
    b.appendData({'e', '\r', '\n', '\n', 'f', '\n'});
    EXPECT_EQ(b.nextLine(), "bcde\r");
    EXPECT_EQ(b.nextLine(), "");
    EXPECT_EQ(b.nextLine(), "f");
    EXPECT_EQ(b.nextLine(), std::nullopt);
}

TEST(HVLineBuffer, InvalidUTF8LineIsRemovedAndAnsweredAsNone) {
    HVLineBuffer b;
    std::string input = "\xff\xfe\n\xc3\xa9t\xc3\xa9\n\xed\xa0\x80\n\xc0\xaf\nok\n";
    b.appendBytes(input.data(), input.size());
    EXPECT_EQ(b.nextLine(), std::nullopt);
    EXPECT_EQ(b.nextLine(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(b.nextLine(), std::nullopt);  // a surrogate
    EXPECT_EQ(b.nextLine(), std::nullopt);  // an overlong form
    EXPECT_EQ(b.nextLine(), "ok");
}

}  // namespace
