// Bug reports: what each type gathers, the compressed attachments (judged by
// gzip), the document (judged by xmllint), saving as a report folder, and
// handing the report to a mail client.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/HVBugReport.h"
#include "base/HVReportFolder.h"
#include "base/FakeMailClient.h"
#include "testkit/Tools.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test, not as an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the next line of a test reads it. An existing file is truncated; a missing
// parent folder is not created.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The expected texts below spell these values out, as in "Quorvane 1.2 (120)", so a change here
// has to be made there too.
const HVProductInfo kProduct{"Quorvane", "1.2", "120", "Quorvane"};

// Googletest builds a new fixture for every test, so each one starts with empty folders and a
// profile count of zero.
class BugReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on paths
        // built from an empty folder name.
        ASSERT_FALSE(dir_.path().empty());
        mkdir(dir_.file("tmp").c_str(), 0700);
        mkdir(dir_.file("user").c_str(), 0700);
        mkdir(dir_.file("local").c_str(), 0700);
    }
    // The user's path stands before the system's in both log lists, and the lookup test depends on
    // that order. Neither log exists until a test writes it.
    HVBugReport::Sources sources() {
        HVBugReport::Sources s;
        s.hfsLogs = {dir_.file("user/hfs.log"), dir_.file("local/hfs.log")};
        s.crashLogs = {dir_.file("user/Quorvane.crash.log"), dir_.file("local/Quorvane.crash.log")};
        s.temporaryFolder = dir_.file("tmp");
        // A fixed text replaces the real system profile, which keeps the tests quick and the same
        // on every machine. The lambda holds the fixture's address, so a report made from these
        // sources must not outlive the fixture.
        s.systemProfile = [this]() -> std::optional<std::string> {
            profileRuns_++;
            return std::string("== uname -a ==\nLinux test\n");
        };
        return s;
    }
    static std::vector<std::string> names(const HVBugReport& r) {
        std::vector<std::string> n;
        for (const auto& a : r.attachments()) n.push_back(a.name);
        return n;
    }

    testkit::TempDir dir_{"qv-bugreport"};
    int profileRuns_ = 0;
};

// The attachments of each report type, and the end of a report without any.
TEST_F(BugReportTest, EachTypeGathersItsDiagnostics) {
    writeFile(dir_.file("user/hfs.log"), "hfs line\n");
    writeFile(dir_.file("user/Quorvane.crash.log"), "Unhandled exception:\n");
    // Type 7 stands for a number without a meaning of its own: it gets its own name in the
    // document but gathers as much as a crasher.
    const struct {
        int type;
        const char* name;
        std::vector<std::string> attachments;
    } cases[] = {
        {0, "Feature Request", {}},
        {1, "Minor Bug", {"SystemProfile", "HFSLog"}},
        {2, "Major Bug", {"SystemProfile", "HFSLog"}},
        {3, "Crasher Bug", {"SystemProfile", "CrashLog", "HFSLog"}},
        {7, "Unknown Bug Type", {"SystemProfile", "CrashLog", "HFSLog"}},
        // Reports one after another: nothing of the earlier one is kept.
        {1, "Minor Bug", {"SystemProfile", "HFSLog"}},
        {0, "Feature Request", {}},
    };
    // One report serves all the cases, so attachments or a crash log left over from the case
    // before would show up in the next comparison.
    HVBugReport report(kProduct, sources());
    report.setShortDescription("short");
    report.setFullDescription("full\ntext");
    for (const auto& c : cases) {
        report.setReportType(c.type);
        report.gather();
        EXPECT_EQ(names(report), c.attachments) << c.type;
        EXPECT_EQ(report.crashLog().has_value(), c.type == 3 || c.type == 7) << c.type;
        const std::string text = report.text();
        // Searching backwards from position 0 can only match at position 0, so this checks that
        // the text begins with the expected sections without fixing what follows them.
        EXPECT_EQ(text.rfind("Product\nQuorvane 1.2 (120)\n\nReport Type\n" + std::string(c.name) +
                                 "\n\nShort Description\nshort\n\nFull Description\nfull\ntext\n",
                             0),
                  0u)
            << text;
        if (c.attachments.empty()) {
            const std::string end = "Full Description\nfull\ntext\n";
            EXPECT_EQ(text.substr(text.size() - end.size()), end) << c.type;
            EXPECT_EQ(text.find("Attachments"), std::string::npos);
        } else {
            EXPECT_NE(text.find("\n\nAttachments\nThe files attached to this bug report are compressed"),
                      std::string::npos);
        }
    }
    // Five of the seven cases carry attachments. The two feature requests must not run the profile
    // at all, and the others run it once per gathering.
    EXPECT_EQ(profileRuns_, 5);
}

TEST_F(BugReportTest, LogsAreLookedForInTheUsersThenTheSystemsFolder) {
    writeFile(dir_.file("local/hfs.log"), "local hfs\n");
    writeFile(dir_.file("local/Quorvane.crash.log"), "local crash\n");
    HVBugReport report(kProduct, sources());
    report.setReportType(3);
    report.gather();
    EXPECT_EQ(report.hfsLog(), "local hfs\n");
    EXPECT_EQ(report.crashLog(), "local crash\n");

    // The system's log is still there, so the new result can only come from the user's folder
    // being tried first. It also shows that gathering reads the files afresh.
    writeFile(dir_.file("user/hfs.log"), "user hfs\n");
    report.gather();
    EXPECT_EQ(report.hfsLog(), "user hfs\n");

    // A crasher in a program that never crashed: profile and HFS log only.
    unlink(dir_.file("local/Quorvane.crash.log").c_str());
    // The user's crash log was never written in this test, so with the system's one removed
    // neither place has any. The missing log is left out without failing the gathering.
    report.gather();
    EXPECT_EQ(names(report), (std::vector<std::string>{"SystemProfile", "HFSLog"}));
    // A folder or a FIFO in a log's place is passed over.
    mkdir(dir_.file("user/Quorvane.crash.log").c_str(), 0700);
    // An ordinary blocking open of a FIFO without a writer would wait forever, so a gathering that
    // opened it that way would hang here instead of failing.
    mkfifo(dir_.file("local/Quorvane.crash.log").c_str(), 0600);
    report.gather();
    EXPECT_FALSE(report.crashLog());
}

TEST_F(BugReportTest, StatusTextsFollowTheSteps) {
    writeFile(dir_.file("user/hfs.log"), "hfs\n");
    HVBugReport report(kProduct, sources());
    report.setReportType(3);
    std::vector<std::string> statuses;
    report.gather([&](const std::string& s) { statuses.push_back(s); });
    // The crash log is announced although none exists, because the status comes with the looking.
    // "Compressing" comes once per attachment, here the profile and the HFS log. The HFS log is
    // fetched before the crash log, although the attachments list them the other way round.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Generating system profile", "Fetching HFS error log",
                                                  "Fetching crash reporter log file", "Compressing", "Compressing",
                                                  "Finalizing"}));
}

// Every attachment is a private gzip file that gzip accepts and that expands
// to the gathered bytes.
TEST_F(BugReportTest, AttachmentsAreCompressedPrivateFiles) {
    TESTKIT_REQUIRE_JUDGE("gzip", "base.txt");
    std::string big;
    // The lines add up to 2,288,890 bytes of repetitive text, enough to show both that a large log
    // survives whole and that it really shrinks.
    for (int i = 0; i < 200000; i++) big += "line " + std::to_string(i) + "\n";
    writeFile(dir_.file("user/hfs.log"), big);
    writeFile(dir_.file("user/Quorvane.crash.log"), "crash\n");
    HVBugReport report(kProduct, sources());
    report.setReportType(3);
    report.gather();
    ASSERT_EQ(report.attachments().size(), 3u);
    // The order is that of the attachments, since the loop below compares by index. The count
    // checked above keeps those indexes in range.
    const std::pair<const char*, std::string> expected[] = {
        {"SystemProfile-", *report.systemProfile()}, {"CrashLog-", "crash\n"}, {"HFSLog-", big}};
    for (size_t i = 0; i < 3; i++) {
        const std::string& path = report.attachments()[i].path;
        const std::string name = baseName(path);
        // Only the start and the ending of the name are fixed; whatever stands between them is
        // left open.
        EXPECT_EQ(name.rfind(expected[i].first, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 3), ".gz");
        EXPECT_EQ(path.rfind(dir_.file("tmp/"), 0), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits. The comparison is exact, so any access for the group
        // or others fails it: logs and profiles may hold private details.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        const auto test = testkit::run("gzip -t " + testkit::quote(path));
        EXPECT_EQ(test.status, 0) << test.out;
        EXPECT_EQ(testkit::run("gzip -dc " + testkit::quote(path), false).out, expected[i].second) << name;
    }
    struct stat hfs;
    ASSERT_EQ(stat(report.attachments()[2].path.c_str(), &hfs), 0);
    // Index 2 is the HFS log. A quarter of its text is 572,222 bytes, a loose limit that plain
    // storage would miss by far.
    EXPECT_LT(size_t(hfs.st_size), big.size() / 4);  // compressed
    // A folder that cannot take files: nothing is attached.
    HVBugReport::Sources s = sources();
    // This folder is never created, so no compressed file can be written into it. The gathering
    // still returns, just with nothing attached.
    s.temporaryFolder = dir_.file("missing");
    HVBugReport nowhere(kProduct, s);
    nowhere.setReportType(3);
    nowhere.gather();
    EXPECT_TRUE(nowhere.attachments().empty());
}

// The saved report: a folder with a valid HTML document linking the
// compressed files beside it.
TEST_F(BugReportTest, SavedReportIsAFolderOfDocumentAndFiles) {
    TESTKIT_REQUIRE_JUDGE("xmllint", "base.txt");
    TESTKIT_REQUIRE_JUDGE("gzip", "base.txt");
    writeFile(dir_.file("user/hfs.log"), "hfs\n");
    HVBugReport report(kProduct, sources());
    report.setReportType(1);
    // The angle brackets, the ampersand and the quotes all mean something in HTML, and the closing
    // body tag in the full description would end the document early if it were copied as it is.
    report.setShortDescription("Resize <fails> & \"hangs\"");
    report.setFullDescription("step 1\nstep 2 </body>");
    report.gather();
    HVError error;
    const std::string folder = dir_.file("Bug report");
    ASSERT_TRUE(report.save(folder, &error)) << error.localizedDescription;
    const std::string html = readFile(folder + "/report.html");
    // The saved document must be byte for byte what html() returns, so the checks on the string
    // below hold for the file as well.
    EXPECT_EQ(html, report.html());
    const auto judged = testkit::run("xmllint --html --noout " + testkit::quote(folder + "/report.html"));
    EXPECT_EQ(judged.status, 0) << judged.out;
    // xmllint can print complaints and still end with status 0, so silence is required besides the
    // status.
    EXPECT_EQ(judged.out, "");
    EXPECT_NE(html.find("Resize &lt;fails&gt; &amp; &quot;hangs&quot;"), std::string::npos);
    EXPECT_NE(html.find("step 1<br>\nstep 2 &lt;/body&gt;"), std::string::npos);
    for (const auto& a : report.attachments()) {
        const std::string file = baseName(a.path);
        // The link is the bare file name, relative to the document, so the folder can be moved or
        // sent elsewhere without breaking it.
        EXPECT_NE(html.find("<a href=\"" + file + "\">"), std::string::npos) << file;
        EXPECT_EQ(testkit::run("gzip -t " + testkit::quote(folder + "/" + file)).status, 0) << file;
    }
    // Saving again replaces the earlier report.
    report.setReportType(0);
    // A feature request has no attachments, so the compressed files of the first save must be gone
    // from the folder. A save that merely wrote over the document would leave them there.
    report.gather();
    ASSERT_TRUE(report.save(folder, &error)) << error.localizedDescription;
    // The -A option lists hidden files too, so a leftover working file with a leading dot would
    // also be seen.
    EXPECT_EQ(testkit::run("ls -A " + testkit::quote(folder)).out, "report.html\n");
    EXPECT_EQ(readFile(folder + "/report.html"), report.html());
}

TEST(ReportFolder, RefusesToReplaceWhatIsNotAReport) {
    testkit::TempDir dir("qv-reportfolder");
    // One target is a folder with foreign contents and the other a plain file; neither may be
    // replaced by a report.
    mkdir(dir.file("photos").c_str(), 0700);
    writeFile(dir.file("photos/holiday.jpg"), "keep me");
    writeFile(dir.file("notes.txt"), "keep me too");
    for (const char* name : {"photos", "notes.txt"}) {
        HVError error;
        EXPECT_FALSE(HVReportFolder::write(dir.file(name), "<html></html>", {}, &error)) << name;
        EXPECT_EQ(error.code, EEXIST);
        EXPECT_NE(error.localizedDescription.find("is not a report"), std::string::npos);
    }
    EXPECT_EQ(readFile(dir.file("photos/holiday.jpg")), "keep me");
    EXPECT_EQ(readFile(dir.file("notes.txt")), "keep me too");
    // No half-written folder is left beside them.
    EXPECT_EQ(testkit::run("ls -A " + testkit::quote(dir.path())).out, "notes.txt\nphotos\n");
    // A missing attachment fails the save and leaves nothing.
    HVError error;
    // The target itself does not exist, so the missing attachment is the only reason to fail. The
    // error has to name that file, and no partial folder may remain.
    EXPECT_FALSE(HVReportFolder::write(dir.file("r"), "<html></html>", {dir.file("gone.gz")}, &error));
    EXPECT_NE(error.localizedDescription.find("gone.gz"), std::string::npos);
    EXPECT_EQ(testkit::run("ls -A " + testkit::quote(dir.path())).out, "notes.txt\nphotos\n");
}

// A folder the program cannot write: the save fails with the reason (as
// root, a read-only mount stands for it).
TEST(ReportFolder, AReadOnlyFolderFailsTheSave) {
    testkit::TempDir dir("qv-readonly");
    const std::string target = dir.file("ro");
    mkdir(target.c_str(), 0700);
    bool mounted = false;
    // Permission bits do not stop root from writing, so the chmod below would let the save
    // succeed. A read-only mount refuses root as well.
    if (geteuid() == 0) {
        if (mount("tmpfs", target.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            GTEST_SKIP() << "a read-only tmpfs cannot be mounted here: " << strerror(errno);
        mounted = true;
    } else {
        // Mode 0500 lets the owner list and enter the folder but not create anything in it.
        chmod(target.c_str(), 0500);
    }
    HVError error;
    const bool saved = HVReportFolder::write(target + "/Report", "<html></html>", {}, &error);
    // The result is kept in a variable so that the mount is taken down before anything is checked,
    // whatever the outcome of the save.
    if (mounted) umount(target.c_str());
    EXPECT_FALSE(saved);
    // The read-only mount gives EROFS and the folder without write permission EACCES, so either is
    // right depending on who runs the test.
    EXPECT_TRUE(error.code == EROFS || error.code == EACCES) << error.code;
    EXPECT_NE(error.localizedDescription.find("The report could not be saved in"), std::string::npos)
        << error.localizedDescription;
}


TEST_F(BugReportTest, SendingHandsTheReportToTheMailClient) {
    writeFile(dir_.file("user/hfs.log"), "hfs\n");
    HVBugReport report(kProduct, sources());
    report.setReportType(1);
    report.gather();
    // The first flag decides which call the client gets: constructing when it is set, delivering
    // when it is not. The last case has the client refuse: its answer becomes the result of send,
    // and no second call is tried the other way.
    const struct {
        bool attachments, answer;
        const char* call;
    } cases[] = {{true, true, "construct"}, {false, true, "deliver"}, {true, false, "construct"}};
    for (const auto& c : cases) {
        FakeMailClient client(c.attachments, c.answer);
        EXPECT_EQ(report.send(&client, hv_mail_recipient("Quorvane Bugs", "bugs@example.org")), c.answer);
        EXPECT_EQ(client.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(client.headers.at("To"), "Quorvane Bugs <bugs@example.org>");
        EXPECT_EQ(client.headers.at("Subject"), "Bug Report : Quorvane : 1.2 (120)");
        EXPECT_EQ(client.message.text, report.text());
        // Both paths are passed even in the case that delivers directly. The fatal check guards
        // the index on the next line.
        ASSERT_EQ(client.message.attachments.size(), 2u);
        EXPECT_EQ(client.message.attachments[1], report.attachments()[1].path);
    }
    // Without a client, sending reports failure instead of crashing.
    EXPECT_FALSE(report.send(nullptr, "x <y@z>"));
}

// The compressed files live as long as their report, or, once handed to a
// mail client, as long as the mail program needs them.
TEST_F(BugReportTest, CompressedFilesGoWithTheReportUnlessMailed) {
    writeFile(dir_.file("user/hfs.log"), "hfs\n");
    // Adding the bool counts one for each regular file; folders and other entries add nothing.
    auto filesIn = [&](const std::string& folder) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.is_regular_file();
        return n;
    };
    // Only a send that the client accepted leaves the two files behind. A refused one counts as
    // not sent, so the report still removes them.
    const struct {
        bool send, answer;
        size_t kept;
    } cases[] = {{false, false, 0}, {true, false, 0}, {true, true, 2}};
    for (const auto& c : cases) {
        // The folder is emptied for each case, so files kept by one case cannot be counted in
        // another.
        std::filesystem::remove_all(dir_.file("tmp"));
        mkdir(dir_.file("tmp").c_str(), 0700);
        {
            // The report lives in a block of its own, so its destructor has run by the time the
            // files are counted again.
            HVBugReport report(kProduct, sources());
            report.setReportType(1);
            report.gather();
            report.gather();  // a second gathering drops the first one's files
            // Two gatherings with two attachments each would give four files if the first ones
            // were kept.
            EXPECT_EQ(filesIn(dir_.file("tmp")), 2u);
            FakeMailClient client(true, c.answer);
            if (c.send) report.send(&client, "x <y@z.org>");
        }
        // The mail client is gone by now as well, so files that remain were left on purpose for
        // the mail program.
        EXPECT_EQ(filesIn(dir_.file("tmp")), c.kept) << c.send << c.answer;
    }
}

// xdg-email gets one argument per value; a recipient that could pass for an
// option or a header with a line break is refused.
TEST(XdgEmailClient, ArgumentsAndRefusals) {
    testkit::TempDir dir("qv-xdgemail");
    writeFile(dir.file("a.gz"), "x");
    // The program does not exist, and need not: building the arguments runs nothing.
    const HVXdgEmailClient client("/nonexistent/xdg-email");
    const HVMailMessage message{"body\nline", {dir.file("a.gz")}};
    // The display name is dropped and only the address is passed, as the last argument. The body
    // keeps its line break within a single argument.
    EXPECT_EQ(client.arguments(message, {{"To", "Bugs <bugs@example.org>"}, {"Subject", "Bug Report : Q"}}),
              (std::vector<std::string>{"--utf8", "--subject", "Bug Report : Q", "--body", "body\nline", "--attach",
                                        dir.file("a.gz"), "bugs@example.org"}));
    // In order: no recipient, an address starting with a dash, an option inside the brackets, two
    // addresses in one value, a line break that would add a header, an attachment that does not
    // exist, and a relative attachment path. An empty argument list stands for the refusal.
    const std::pair<HVMailHeaders, HVMailMessage> refused[] = {
        {{{"Subject", "s"}}, message},
        {{{"To", "-x@example.org"}, {"Subject", "s"}}, message},
        {{{"To", "Bugs <--help>"}}, message},
        {{{"To", "a@b c@d"}}, message},
        {{{"To", "a@b"}, {"Subject", "s\nBcc: evil@example.org"}}, message},
        {{{"To", "a@b"}}, HVMailMessage{"b", {dir.file("missing.gz")}}},
        {{{"To", "a@b"}}, HVMailMessage{"b", {"relative.gz"}}},
    };
    for (const auto& [headers, m] : refused) EXPECT_TRUE(client.arguments(m, headers).empty());
}

TEST(XdgEmailClient, DeliveryRunsTheProgramWithTheArguments) {
    testkit::TempDir dir("qv-xdgemail-run");
    const std::string program = dir.file("xdg-email");
    const std::string record = dir.file("args");
    // The script writes each argument in brackets, so wrong splitting or joining is visible, and
    // ends with the status from the environment, or 0 when none is set.
    writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + testkit::quote(record) +
                           "\nexit ${QV_FAKE_MAIL_STATUS:-0}\n");
    // A file written through a stream is not executable, so without this the program could not be
    // started.
    chmod(program.c_str(), 0700);
    HVXdgEmailClient client(program);
    // The command substitution here and the backquotes and apostrophe in the body must reach the
    // program literally; a shell reading them on the way would change them.
    const HVMailHeaders headers{{"To", "Bugs <bugs@example.org>"}, {"Subject", "S $(id)"}};
    // Constructing may already run the script and write the record. The delivery writes it anew,
    // so the comparison below sees one run only.
    ASSERT_TRUE(client.constructMessage({"it's `broken`", {}}, headers));
    EXPECT_TRUE(client.deliverMessage({"it's `broken`", {}}, headers));
    EXPECT_EQ(readFile(record), "[--utf8][--subject][S $(id)][--body][it's `broken`][bugs@example.org]");
    // The script inherits this variable and ends with status 3, which the delivery must report as
    // failure.
    setenv("QV_FAKE_MAIL_STATUS", "3", 1);
    EXPECT_FALSE(client.deliverMessage({"b", {}}, headers));
    unsetenv("QV_FAKE_MAIL_STATUS");
    // A program that cannot be started counts as a failed delivery too.
    EXPECT_FALSE(HVXdgEmailClient(dir.file("none")).deliverMessage({"b", {}}, headers));
}

TEST(MailClient, TheFactoryChoosesTheDefaultClient) {
    auto fake = std::make_shared<FakeMailClient>(false, true);
    // The factory is shared by the whole program, so it has to be reset below or later tests would
    // get the fake. The lambda holds its own reference to the client.
    HVMailClient::setDefaultClientFactory([fake] { return fake; });
    EXPECT_EQ(HVMailClient::defaultClient(), fake);
    HVMailClient::setDefaultClientFactory({});
    const bool installed = access("/usr/bin/xdg-email", X_OK) == 0;
    // With an empty factory the built-in choice applies again: there is a client exactly when
    // xdg-email is installed, and null otherwise.
    EXPECT_EQ(HVMailClient::defaultClient() != nullptr, installed);
}

// The Linux system profile names its sources; lsblk's and findmnt's parts
// are the tools' JSON.
TEST(SystemProfile, HoldsTheLinuxSources) {
    TESTKIT_REQUIRE_JUDGE("lsblk", "disk.txt");
    const auto profile = hv_linux_system_profile();
    ASSERT_TRUE(profile);
    // The brace after the last two headings shows that JSON follows at once, with no error text or
    // blank line before it.
    for (const char* heading : {"== uname -a ==\nLinux ", "== os-release ==\n", "== lsblk -J -b -O ==\n{",
                                "== findmnt -J ==\n{"})
        EXPECT_NE(profile->find(heading), std::string::npos) << heading;
    testkit::TempDir dir("qv-profile");
    // The heading and its line break are 21 characters long, so this is where the JSON starts. A
    // change to the heading has to change the number.
    const size_t lsblk = profile->find("== lsblk -J -b -O ==\n") + 21;
    // The part ends where the findmnt heading begins, so this relies on findmnt coming after lsblk
    // in the profile.
    writeFile(dir.file("lsblk.json"), profile->substr(lsblk, profile->find("== findmnt") - lsblk));
    // Python rejects anything but whitespace after the JSON value, so a stray message of the tool
    // within this part would fail the test as well.
    const auto parsed = testkit::run("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                     "print(\"blockdevices\" in d)' " +
                                     testkit::quote(dir.file("lsblk.json")));
    EXPECT_EQ(parsed.out, "True\n");
}

}  // namespace
