// A bundle's Info.plist is outside input (the new copy comes from an
// archive): it is read only as a regular file within the size and
// property-list bounds, so links to devices, fifos and plist bombs are
// refused at once instead of hanging or exhausting memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "base/Value.h"
#include "update/BinaryPlist.h"
#include "update/HVUpdateBundle.h"
#include "update/TestSupport.h"

using namespace update_test;
namespace fs = std::filesystem;

TEST(HVUpdateBundle, InfoPlistsAreReadWithinBounds) {
    TempDir dir;
    std::string good = Value(ValueDict{{"CFBundleIdentifier", std::string("com.halvorn.probe")},
                                       {"CFBundleName", std::string("Probe")},
                                       {"CFBundleExecutable", std::string("probe")}})
                           .toXMLPlist();
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 60000; ++i) deep += "<array>";
    for (int i = 0; i < 60000; ++i) deep += "</array>";
    deep += "</plist>";
    BinaryPlistWriter dag;
    uint64_t first = dag.next();
    for (int i = 0; i < 40; ++i) dag.addArray({first + i + 1, first + i + 1});
    dag.addTrue();
    std::vector<uint8_t> dagBytes = dag.finish(first);
    std::string large = good;
    large.insert(large.find("</dict>"), "<key>pad</key><string>" + std::string(HVUpdateBundle::kMaximumInfoSize, 'p') +
                                            "</string>");
    struct Case {
        const char* what;
        std::function<void(const std::string& info)> make;
        bool opens;
    };
    const Case cases[] = {
        {"a plain Info.plist", [&](const std::string& info) { writeFile(info, good); }, true},
        {"a link to /dev/zero", [](const std::string& info) { fs::create_symlink("/dev/zero", info); }, false},
        {"a link to a good one", [&](const std::string& info) {
             writeFile(info + ".real", good);
             fs::create_symlink(info + ".real", info);
         }, false},
        {"a fifo", [](const std::string& info) { ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0); }, false},
        {"a folder", [](const std::string& info) { fs::create_directory(info); }, false},
        {"60,000 nested arrays", [&](const std::string& info) { writeFile(info, deep); }, false},
        {"a binary one of 2^40 values", [&](const std::string& info) { writeFile(info, dagBytes); }, false},
        {"over the size limit", [&](const std::string& info) { writeFile(info, large); }, false},
        {"an array, not a dictionary", [](const std::string& info) { writeFile(info, Value(ValueArray{}).toXMLPlist()); },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bundle = dir.file("B" + std::to_string(n++) + ".app");
        fs::create_directories(bundle + "/Contents");
        c.make(bundle + "/Contents/Info.plist");
        auto opened = HVUpdateBundle::open(bundle + "/");
        EXPECT_EQ(opened.has_value(), c.opens);
        if (opened) {
            EXPECT_EQ(opened->path(), bundle);
            EXPECT_EQ(opened->identifier(), "com.halvorn.probe");
            EXPECT_EQ(opened->executablePath(), bundle + "/Contents/Linux/probe");
        }
    }
}
