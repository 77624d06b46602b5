// The bug-report panel: what each report type attaches (gzip -t) and the
// document it saves (xmllint), the status shown on the main thread, a
// failed save and a refused mail shown as alerts that keep the texts, the
// panel refusing to close while busy, and the main window's command that
// opens it with the template.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <future>
#include <sys/mount.h>
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "base/FakeMailClient.h"
#include "gui/app/HVBugReporter.h"

namespace {

// Drives a bug reporter through its own panel and checks what comes out: a saved folder, a mail
// draft or an alert. The fixture lays out a temporary tree of log files, points the reporter at it
// and finds the panel's controls by object name. A test starts a save or a send, which goes on
// after the call returns, and runs the event loop until busy() is false before it looks at the
// outcome. The last test works without the fixture and reaches the panel through the main
// controller.
const HVProductInfo kProduct{"Quorvane", "1.2", "120", "Quorvane"};
const char* const kRecipient = "Quorvane Support <support@example.com>";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back; a path
// that ends in a slash gives an empty name.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

class BugReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // The folders have to exist before the two streams below, because an ofstream creates a
        // file but not its folder.
        for (const char* f : {"tmp", "user", "local"}) mkdir(dir.file(f).c_str(), 0700);
        // make() lists two HFS log paths and only this second one exists, so the single HFSLog
        // attachment expected later also shows that an absent log is passed over.
        std::ofstream(dir.file("local/hfs.log")) << "hfs: mounted\n";
        std::ofstream(dir.file("user/Quorvane.crash.log")) << "Unhandled exception: earlier\n";
    }
    void TearDown() override {
        // A failed ASSERT can leave a test while a report still runs, so the work is waited for
        // before the members go. The pointer is null when a test was skipped before make().
        if (reporter) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !reporter->busy(); }, 20000));
        }
    }
    // Builds the reporter over the temporary tree and shows its panel. The reference and `panel`
    // hold until the fixture ends or make() is called again, which replaces the reporter.
    HVBugReporter& make(std::function<std::optional<std::string>()> profile = {}) {
        HVBugReporter::Environment env;
        env.product = kProduct;
        env.sources.hfsLogs = {dir.file("user/hfs.log"), dir.file("local/hfs.log")};
        env.sources.crashLogs = {dir.file("user/Quorvane.crash.log")};
        env.sources.temporaryFolder = dir.file("tmp");
        // An empty std::function tests false, so the default argument selects the fixed profile
        // text. A test passes its own function to decide when the profile is ready.
        env.sources.systemProfile = profile ? profile : [] { return std::optional<std::string>("Linux test\n"); };
        env.recipient = kRecipient;
        // Captures the fixture and not the client, so a client assigned after make() is the one
        // handed out at the next request.
        env.mailClient = [this] { return client; };
        reporter = std::make_unique<HVBugReporter>(std::move(env));
        panel = reporter->bugReportPanel();
        panel->show();
        return *reporter;
    }
    template <class T>
    T* control(const char* name) const {
        // Gives null when no child has both this object name and this type, so the names used in
        // the tests have to match those the panel sets.
        return panel->findChild<T*>(name);
    }
    // Types into the panel as a user does.
    void fill(int type, const QString& shortText, const QString& fullText) {
        auto* menu = control<QComboBox>("reportType");
        // findData turns the type number into its row, so the order of the menu's entries does not
        // matter.
        menu->setCurrentIndex(menu->findData(type));
        // keyClicks adds to the text that is there; without clearing, a second pass after a kept
        // "Short" would give "ShortShort".
        control<QLineEdit>("shortDescription")->clear();
        QTest::keyClicks(control<QLineEdit>("shortDescription"), shortText);
        control<QPlainTextEdit>("fullDescription")->setPlainText(fullText);
    }
    // The wait processes events, so work handed to the main thread can arrive meanwhile. It gives
    // false after 20 seconds, which callers turn into a failed ASSERT.
    bool finished() {
        return QTest::qWaitFor([&] { return !reporter->busy(); }, 20000);
    }
    // Null both when no sheet is attached to the panel and when the attached sheet is not a
    // message box.
    QMessageBox* alert() const { return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(panel)); }
    void dismissAlert() {
        if (QMessageBox* box = alert()) box->buttons().first()->click();
        QCoreApplication::processEvents();
    }

    testkit::TempDir dir{"qv-bugreporter"};
    // Null stands for a machine without a mail client, which is the state a test starts in.
    std::shared_ptr<HVMailClient> client;
    // Declared after the folder and the client, so it is destroyed before them.
    std::unique_ptr<HVBugReporter> reporter;
    QWidget* panel = nullptr;
};

TEST_F(BugReporterTest, EachTypeSavesItsAttachmentsAndTheDocument) {
    TESTKIT_REQUIRE_JUDGE("gzip", "base.txt");
    TESTKIT_REQUIRE_JUDGE("xmllint", "base.txt");
    make();
    // One reporter runs all cases in this order. The feature request comes last, so attachments
    // left from either earlier report would show up as a list that is not empty.
    const struct {
        int type;
        std::vector<std::string> attached;
    } cases[] = {
        {HVBugReport::CrasherBug, {"SystemProfile", "CrashLog", "HFSLog"}},
        {HVBugReport::MinorBug, {"SystemProfile", "HFSLog"}},  // after a crasher: no crash log
        {HVBugReport::FeatureRequest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(HVBugReport::typeName(c.type));
        fill(c.type, "Resize <hangs>", "step 1\nstep 2");
        std::vector<std::pair<QString, bool>> statuses;  // text, on the main thread
        // A direct connection runs the lambda on the thread that emits the signal. A queued one
        // would move the call to the panel's thread, and the thread check would pass whatever
        // thread had emitted.
        QObject::connect(reporter.get(), &HVBugReporter::currentStatusChanged, panel,
                         [&](const QString& s) { statuses.emplace_back(s, QThread::currentThread() == qApp->thread()); },
                         Qt::DirectConnection);
        const std::string folder = dir.file("Report " + std::to_string(c.type));
        reporter->saveTo(folder);
        // The save has only begun when saveTo returns; the outcome can be read after finished().
        EXPECT_TRUE(reporter->busy());
        ASSERT_TRUE(finished());
        // The lambda holds a reference to this pass's `statuses`, so it must be gone before the
        // vector is, or the next pass would call into a dead object.
        QObject::disconnect(reporter.get(), &HVBugReporter::currentStatusChanged, panel, nullptr);
        EXPECT_EQ(alert(), nullptr);
        EXPECT_FALSE(panel->isVisible()) << "the panel stays after the report was saved";
        // A successful save hides the panel; the next case needs it shown again to see it hide.
        panel->show();

        const auto judged = testkit::run("xmllint --html --noout " + testkit::quote(folder + "/report.html"));
        EXPECT_EQ(judged.status, 0) << judged.out;
        const std::string html = testkit::run("cat " + testkit::quote(folder + "/report.html")).out;
        EXPECT_NE(html.find(HVBugReport::typeName(c.type)), std::string::npos);
        // The angle brackets typed into the panel have to arrive escaped, or a browser would take
        // <hangs> for a tag.
        EXPECT_NE(html.find("Resize &lt;hangs&gt;"), std::string::npos);
        std::vector<std::string> attached;
        for (const auto& a : reporter->report().attachments()) {
            attached.push_back(a.name);
            // Attachments lie beside report.html under their base names: a source of /a/b.gz is
            // expected at folder/b.gz and linked as href="b.gz", a relative link that still works
            // when the folder is moved.
            const std::string saved = folder + "/" + baseName(a.path);
            EXPECT_EQ(testkit::run("gzip -t " + testkit::quote(saved)).status, 0) << saved;
            EXPECT_NE(html.find("href=\"" + baseName(a.path) + "\""), std::string::npos);
        }
        // Comparing the vectors checks the order of the attachments as well as their names.
        EXPECT_EQ(attached, c.attached);
        EXPECT_EQ(html.find("Attachments") != std::string::npos, !c.attached.empty());
        // Every step was shown, on the main thread; the idle panel shows none.
        ASSERT_FALSE(statuses.empty());
        // Type 0 has no profile to gather and so begins with the closing step; the other cases
        // begin with the profile.
        EXPECT_EQ(statuses.front().first, c.type == 0 ? "Finalizing" : "Generating system profile");
        for (const auto& [text, onMain] : statuses) EXPECT_TRUE(onMain) << text.toStdString();
        EXPECT_EQ(reporter->currentStatus(), QString());
    }
}

// A folder that cannot be written (as root, a read-only mount stands for
// it): an alert with the reason, and the panel keeps every text.
TEST_F(BugReporterTest, AFailedSaveIsAnAlertAndKeepsTheTexts) {
    const std::string target = dir.file("ro");
    mkdir(target.c_str(), 0700);
    bool mounted = false;
    // Root is not held back by mode bits, so the 0500 used for other users would let the save
    // succeed here.
    if (geteuid() == 0) {
        if (mount("tmpfs", target.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            GTEST_SKIP() << "a read-only tmpfs cannot be mounted here: " << strerror(errno);
        mounted = true;
    } else {
        chmod(target.c_str(), 0500);
    }
    make();
    fill(HVBugReport::MinorBug, "Kept", "All of it\nkept");
    reporter->saveTo(target + "/Report");
    // The result is kept and not asserted at once: a failed ASSERT returns from the test, and the
    // tmpfs would then stay mounted inside the temporary folder.
    const bool done = finished();
    if (mounted) umount(target.c_str());
    ASSERT_TRUE(done);
    ASSERT_NE(alert(), nullptr);
    EXPECT_EQ(alert()->text(), "The bug report could not be saved.");
    EXPECT_NE(alert()->informativeText().indexOf("The report could not be saved in"), -1)
        << alert()->informativeText().toStdString();
    EXPECT_TRUE(panel->isVisible());
    dismissAlert();
    EXPECT_EQ(control<QLineEdit>("shortDescription")->text(), "Kept");
    EXPECT_EQ(control<QPlainTextEdit>("fullDescription")->toPlainText(), "All of it\nkept");
    EXPECT_EQ(control<QComboBox>("reportType")->currentData().toInt(), HVBugReport::MinorBug);
    // The button works again after the failure, so the user can try another folder with the same
    // texts.
    EXPECT_TRUE(control<QPushButton>("saveButton")->isEnabled());
}

TEST_F(BugReporterTest, SendingHandsTheReportToTheMailClientOrSaysItCannot) {
    const struct {
        const char* name;
        std::shared_ptr<FakeMailClient> client;
        std::vector<std::string> calls;
        // True when the mail client took the report: the panel then hides and no alert appears.
        // Otherwise the panel stays, with an alert over it and the texts kept.
        bool handedOver;
    } cases[] = {
        {"no client", nullptr, {}, false},
        {"attaching client", std::make_shared<FakeMailClient>(true, true), {"construct"}, true},
        {"plain client that refuses", std::make_shared<FakeMailClient>(false, false), {"deliver"}, false},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Swapped between passes without a new make(), which works because the environment asks
        // the fixture for the client.
        client = c.client;
        fill(HVBugReport::MinorBug, "Short", "Full");
        reporter->send();
        ASSERT_TRUE(finished());
        EXPECT_EQ(panel->isVisible(), !c.handedOver);
        if (c.client) {
            EXPECT_EQ(c.client->calls, c.calls);
            // at() throws for a header that was never set, and gtest reports that as a failure of
            // the test.
            EXPECT_EQ(c.client->headers.at("To"), kRecipient);
            // Made from the fields of kProduct: name "Quorvane", version "1.2" and, in brackets,
            // build "120".
            EXPECT_EQ(c.client->headers.at("Subject"), "Bug Report : Quorvane : 1.2 (120)");
            EXPECT_EQ(c.client->message.attachments.size(), 2u) << "the profile and the HFS log";
            EXPECT_NE(c.client->message.text.find("Full Description\nFull\n"), std::string::npos) << c.client->message.text;
        }
        if (c.handedOver) {
            EXPECT_EQ(alert(), nullptr);
            // The hand-over hid the panel, and the next case expects it to be visible after a
            // refusal.
            panel->show();
            continue;
        }
        ASSERT_NE(alert(), nullptr);
        EXPECT_EQ(alert()->text(), "No e-mail client configured");
        EXPECT_EQ(alert()->informativeText(),
                  "Quorvane cannot send e-mail because there is no configured e-mail client on this machine.  "
                  "Please save the bug report and e-mail it later.");
        // The alert must go before the next pass, which would otherwise find this one still
        // attached.
        dismissAlert();
        EXPECT_EQ(control<QLineEdit>("shortDescription")->text(), "Short");
        EXPECT_EQ(control<QPlainTextEdit>("fullDescription")->toPlainText(), "Full");
    }
}

TEST_F(BugReporterTest, ThePanelRefusesToCloseWhileBusy) {
    // Holds the reporter in its busy state for as long as the checks need. If an ASSERT leaves
    // early, destroying the promise also ends the wait, so TearDown can still see the report
    // finish.
    std::promise<void> release;
    // A std::function needs a callable that can be copied; a shared_future allows that, while a
    // plain future would make the lambda move-only.
    std::shared_future<void> released = release.get_future().share();
    make([released] {
        // This blocks the thread that gathers the profile. On the main thread it would keep saveTo
        // from returning, and release would never be set.
        released.wait();
        return std::optional<std::string>("Linux test\n");
    });
    fill(HVBugReport::MinorBug, "Short", "Full");
    reporter->saveTo(dir.file("Busy report"));
    ASSERT_TRUE(reporter->busy());
    // close() gives false when the widget ignores the close event.
    EXPECT_FALSE(panel->close());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(control<QPushButton>("sendButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>("saveButton")->isEnabled());
    EXPECT_TRUE(control<QWidget>("progressIndicator")->isVisible());
    // A second report does not start meanwhile.
    reporter->send();
    release.set_value();
    ASSERT_TRUE(finished());
    EXPECT_FALSE(control<QWidget>("progressIndicator")->isVisible());
    // `client` is null here, so a send that had really started would have ended in the alert about
    // a missing mail client. No alert means it was turned away.
    EXPECT_EQ(alert(), nullptr);
    // The finished save hid the panel, so it is shown again to test closing a visible, idle one.
    panel->show();
    EXPECT_TRUE(panel->close());
}

// The main window's command: a new report starts from the template as a
// feature request; a panel still open keeps what was typed.
TEST(BugReportCommand, OpensThePanelWithTheTemplate) {
    apptest::AppHarness h;
    QVMainController& c = h.make();
    c.orderFrontBugReportPanel();
    HVBugReporter* reporter = c.bugReporter();
    ASSERT_NE(reporter, nullptr);
    QWidget* panel = reporter->bugReportPanel();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(reporter->reportType(), HVBugReport::FeatureRequest);
    EXPECT_EQ(reporter->shortDescription(), QString());
    EXPECT_TRUE(reporter->fullDescription().startsWith(
        "This area is free-format, so you can say what you like, but for bug reports, please ensure that you "
        "supply at least the information requested in the template below:\n\n* 1. What you did\n\n"));
    EXPECT_TRUE(reporter->fullDescription().endsWith("differed from your expectations.\n"));
    EXPECT_EQ(panel->findChild<QPlainTextEdit*>("fullDescription")->toPlainText(), reporter->fullDescription());

    // Both values differ from what a new report starts with, so a reset by the second command
    // would be noticed.
    reporter->setShortDescription("typed");
    reporter->setReportType(HVBugReport::MajorBug);
    c.orderFrontBugReportPanel();
    EXPECT_EQ(reporter->shortDescription(), "typed");
    EXPECT_EQ(reporter->reportType(), HVBugReport::MajorBug);
    // Closing ends the draft: the next command replaces "typed" and MajorBug with an empty line
    // and a feature request.
    panel->close();
    c.orderFrontBugReportPanel();
    EXPECT_EQ(reporter->shortDescription(), QString());
    EXPECT_EQ(reporter->reportType(), HVBugReport::FeatureRequest);
    // Reads the menu itself, to see that the widget followed the reporter's value.
    EXPECT_EQ(panel->findChild<QComboBox*>("reportType")->currentText(), "Feature Request");
    panel->close();
}
