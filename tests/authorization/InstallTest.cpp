// `cmake --install` of the build, into a staging folder: diskgrant under the
// program's libexec folder, root's and set-uid when root installs it, and the
// polkit action file in polkit's own folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DiskgrantTestSupport.h"

using namespace dgtest;

namespace {

TEST(Install, PutsTheToolSetuidAndThePolicyWherePolkitReadsIt) {
    // As root the staged tool is set-uid: it stays in the test's own /tmp.
    TempDir stage;
    ASSERT_FALSE(stage.path.empty()) << privateSpace();
    auto r = run({DG_CMAKE, "--install", DG_BINARY_DIR, "--prefix", "/usr"}, {"DESTDIR=" + stage.path.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    const auto tool = stage.path / ("usr/" DG_LIBEXEC "/quorvane/diskgrant");
    ASSERT_EQ(stat(tool.c_str(), &st), 0) << tool;
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
    } else {
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-uid file for a user who is not root";
    }
    const auto policy = stage.path / "usr/share/polkit-1/actions/com.halvorn.quorvane.policy";
    ASSERT_EQ(stat(policy.c_str(), &st), 0) << policy;
    // The test build of the tool is never installed.
    for (auto& e : std::filesystem::recursive_directory_iterator(stage.path))
        EXPECT_EQ(e.path().filename().string().find("testauth"), std::string::npos) << e.path();
    // The action file is well-formed XML.
    if (!haveTool("xmllint")) GTEST_SKIP() << "xmllint (package libxml2-utils) judges the action file";
    EXPECT_EQ(run({"xmllint", "--noout", policy.string()}).status, 0);
}

}  // namespace
