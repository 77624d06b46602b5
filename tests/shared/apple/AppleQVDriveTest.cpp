// The headless driver on Apple maps: newmap, add and show --json, judged by
// parted.
#include <gtest/gtest.h>

#include "shared/apple/AppleTestSupport.h"

using namespace appletest;
using gpttest::q;
using gpttest::run;

namespace {

int qvdrive(const std::string& args, std::string* out = nullptr) {
    return run(std::string(QVDRIVE_PATH) + " " + args, out, false);
}

TEST(AppleQVDrive, NewMapAddAndShow) {
    APPLE_REQUIRE_TOOL("parted");
    TempDir d;
    const std::string img = d.path("d.img");
    gpttest::makeImage(img, 64ull << 20);
    ASSERT_EQ(qvdrive("newmap " + q(img) + " apple"), 0);
    ASSERT_EQ(qvdrive("add " + q(img) + " 2048 40960 Apple_HFS Data"), 0);
    ASSERT_EQ(qvdrive("add " + q(img) + " 43008 8192 Apple_UNIX_SVR2 Linux"), 0);
    // Refused: inside a partition, a type the map keeps for itself.
    EXPECT_EQ(qvdrive("add " + q(img) + " 4096 100 Apple_HFS"), 1);
    EXPECT_EQ(qvdrive("add " + q(img) + " 60000 100 Apple_Free"), 1);
    EXPECT_EQ(partedEntries(img), (EntryList{"1 1 63 ", "4 2048 40960 Data", "5 43008 8192 Linux"}));
    std::string out;
    ASSERT_EQ(qvdrive("show " + q(img) + " --json", &out), 0);
    for (const char* s : {"\"scheme\": \"apple\"", "\"partMapLen\": 63", "\"writable\": true",
                          "\"type\": \"Apple_partition_map\"", "\"status\": \"40000031\"", "\"system\": true"})
        EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

}  // namespace
