// The report window of an unhandled exception: what it shows, Save (a report
// folder, or an alert naming why it could not be written), Send through the
// mail client (the program ends once the report was handed over), Quit and
// closing while a commit still runs; and a commit under way when an
// exception goes unhandled, which finishes its current operation, runs no
// further one, and is awaited.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include <future>

#include "AppTestSupport.h"
#include "base/FakeMailClient.h"
#include "gui/app/HVExceptionDialogController.h"
#include "gui/app/HVExceptionHandling.h"
#include "shared/operations/PartDestroyOperation.h"

namespace {

// The reason ends in a tag so the tests can tell text from markup. Eleven frames, 0x401000 to
// 0x4010a0 in steps of 16, give the backtrace both one-digit and two-digit indexes.
HVExceptionInfo sampleException() {
    HVExceptionInfo info;
    info.name = "std::out_of_range";
    info.reason = "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3) <b>";
    info.userInfo = {{"Commit", "under way"}};
    info.backtraceRecorded = true;
    for (uintptr_t i = 0; i < 11; i++) info.backtrace.push_back(0x401000 + 16 * i);
    // Two symbols for eleven addresses: the frames from index 2 on have none, and the report must
    // still list them.
    info.symbols = {"std::__throw_out_of_range_fmt(char const*, ...)", "readPastTheEnd(unsigned long)"};
    return info;
}

// Finds a button by its exact title, the ellipsis being the single character U+2026. The result is
// null when no title matches, and callers that click it at once rely on a match.
QPushButton* button(QWidget* window, const QString& title) {
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

}  // namespace

// Quitting and the mail client reach the dialog as callbacks, so a test can count the quits and go
// on using the window afterwards.
class ExceptionDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        HVExceptionDialogController::Environment env;
        env.quit = [this] { ++quits; };
        // Reads the member at each call, so a test can change the client between two clicks on the
        // same dialog. Until one is set the pointer is null, which stands for having no mail
        // client.
        env.mailClient = [this] { return client; };
        dialog = std::make_unique<HVExceptionDialogController>(std::move(env));
        dialog->loadReport(sampleException(), 1700000000);
        // Qt reports a child as visible only when its window is shown too, and the tests check the
        // visibility of the window and of its status text.
        window()->show();
    }
    // The work is set through a static function and outlives the test, while its callback may
    // refer to the test's local variables. It is emptied here, before the dialog is destroyed and
    // the next test starts.
    void TearDown() override { HVExceptionHandling::setWork({}); }
    QWidget* window() const { return dialog->exceptionDialog(); }
    // Null both when no sheet is attached to the report window and when the attached sheet is not
    // a message box.
    QMessageBox* alert() const { return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(window())); }

    testkit::TempDir dir{"qv-exceptiondialog"};
    std::shared_ptr<HVMailClient> client;
    std::unique_ptr<HVExceptionDialogController> dialog;
    int quits = 0;
};

TEST_F(ExceptionDialogTest, ShowsTheReportWithQuitSaveAndSend) {
    EXPECT_EQ(window()->objectName(), "exceptionDialog");
    EXPECT_EQ(dialog->detailView()->objectName(), "detailView");
    const QString shown = dialog->detailView()->toPlainText();
    // The sections in order; outside text shown as text, never as markup.
    qsizetype at = 0;
    for (const char* part : {"Product", "Date/Time", "Exception Name", "std::out_of_range", "Description",
                             "(which is 3) <b>", "User Information", "Commit\tunder way", "Backtrace (",
                             " 0: 0x", "readPastTheEnd(unsigned long)", "10: 0x"}) {
        // Each search starts where the last part was found, which is what checks the order. A
        // missing part gives -1, below any start, so the one comparison covers both absence and
        // wrong order; the start then stays put for the parts that follow.
        const qsizetype found = shown.indexOf(QString::fromUtf8(part), at);
        EXPECT_GE(found, at) << part << " in\n" << shown.toStdString();
        if (found >= 0) at = found;
    }
    EXPECT_NE(dialog->reportText().find("User Information\nCommit\tunder way\n"), std::string::npos);
    for (const char* title : {"Quit", "Save\u2026", "Send\u2026"}) EXPECT_NE(button(window(), title), nullptr) << title;

    // Quit, and closing the window, end the program.
    button(window(), "Quit")->click();
    EXPECT_EQ(quits, 1);
    window()->close();
    // The counting callback leaves the window in place after Quit, so closing it adds a second
    // call to the same callback.
    EXPECT_EQ(quits, 2);
}

TEST_F(ExceptionDialogTest, SavingWritesTheReportFolderOrSaysWhyNot) {
    TESTKIT_REQUIRE_JUDGE("xmllint", "base.txt");
    const std::string folder = dir.file("Exception report");
    ASSERT_TRUE(dialog->saveTo(folder));
    // Compares the file as read back from disk with the HTML the dialog holds, so a cut or altered
    // write shows up.
    EXPECT_EQ(testkit::run("cat " + testkit::quote(folder + "/report.html")).out, dialog->reportHTML());
    EXPECT_NE(dialog->reportHTML().find("Unhandled exception"), std::string::npos);
    EXPECT_EQ(testkit::run("xmllint --html --noout " + testkit::quote(folder + "/report.html")).status, 0);
    EXPECT_EQ(alert(), nullptr);

    // A file that is no report is not replaced.
    std::ofstream(dir.file("notes.txt")) << "keep";
    EXPECT_FALSE(dialog->saveTo(dir.file("notes.txt")));
    ASSERT_NE(alert(), nullptr);
    EXPECT_EQ(alert()->text(), "The report could not be saved.");
    EXPECT_NE(alert()->informativeText().indexOf("is not a report"), -1) << alert()->informativeText().toStdString();
    // Dismisses the alert; the events are then processed so that its closing is carried through
    // before the window is checked. A failed save must leave the program running with its report
    // still open.
    alert()->buttons().first()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(quits, 0);
}

TEST_F(ExceptionDialogTest, SendingEndsTheProgramOnlyOnceTheReportWasHandedOver) {
    // The expected calls tell two routes apart. A client that attaches files first constructs the
    // message and then delivers it, and a failed construct ends the attempt before deliver. A
    // plain client goes straight to deliver.
    const struct {
        const char* name;
        std::shared_ptr<FakeMailClient> client;
        std::vector<std::string> calls;
        bool sent;
    } cases[] = {
        {"no client", nullptr, {}, false},
        {"attaching client", std::make_shared<FakeMailClient>(true, true, true), {"construct", "deliver"}, true},
        {"attaching client that cannot make it", std::make_shared<FakeMailClient>(true, false, true), {"construct"},
         false},
        {"plain client", std::make_shared<FakeMailClient>(false, true), {"deliver"}, true},
        {"plain client that refuses", std::make_shared<FakeMailClient>(false, false), {"deliver"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = c.client;
        // One dialog serves every case, so the count starts again from zero each time.
        quits = 0;
        button(window(), "Send\u2026")->click();
        EXPECT_EQ(quits, c.sent ? 1 : 0);
        if (c.client) {
            EXPECT_EQ(c.client->calls, c.calls);
            EXPECT_EQ(c.client->headers.at("To"), QVAppInfo::mainAppInfo().bugReportRecipient());
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and leaves the rest of the subject open.
            EXPECT_EQ(c.client->headers.at("Subject").rfind("Exception Report : Quorvane : ", 0), 0u);
            EXPECT_EQ(c.client->message.text, dialog->reportText());
        }
        if (c.sent) {
            EXPECT_EQ(alert(), nullptr);
            continue;
        }
        ASSERT_NE(alert(), nullptr);
        EXPECT_EQ(alert()->text(), "Unable to create e-mail message.");
        // The alert has to go before the next case: after "no client" comes a successful send,
        // which expects no alert on the window.
        alert()->buttons().first()->click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window()->isVisible());
    }
    EXPECT_EQ(QVAppInfo::mainAppInfo().bugReportRecipient(), "Quorvane Support <quorvane-support@halvorn.com>");
}

TEST_F(ExceptionDialogTest, QuittingWhileACommitRunsSaysSoAndWaits) {
    bool running = true;
    HVExceptionHandling::Work work;
    work.running = [&] { return running; };
    HVExceptionHandling::setWork(work);
    button(window(), "Quit")->click();
    // The click has returned while the work still counts as running, so the dialog calls quit
    // without waiting for the work itself.
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(dialog->statusText()->isVisible());
    EXPECT_NE(dialog->statusText()->text().indexOf("finishing the disk operation in progress"), -1);
    for (const char* title : {"Quit", "Save\u2026", "Send\u2026"}) EXPECT_FALSE(button(window(), title)->isEnabled());
}

// The real operations controller over an image, two operations queued: an
// unhandled exception during the first one lets it finish, runs no other,
// and the end waits for the commit.
class ExceptionDuringCommitTest : public ::testing::Test {
protected:
    // Holds the commit at the end of its first operation.
    struct HoldingDelegate : PartOperationDelegate {
        // The commit's thread sets the first promise and the test sets the second. A promise can
        // be set once and its future taken once, so a single operation may pass through them.
        std::promise<void> reached, release;
        std::function<void()> atFirstEnd;
        int completed = 0;
        void operationProgress(float) override {}
        void operationProgressIsIndeterminate() override {}
        void willPerformSubOperation(const std::string&) override {}
        void willPerformHiddenOperation(PartOperation&) override {}
        void operationComplete(PartOperation&) override {
            // Later operations are counted and return at once. A count of 1 at the end therefore
            // proves that the second queued operation did not complete.
            if (++completed != 1) return;
            // Runs on the commit's own thread and before the test is woken, so whatever the
            // callback stores is ready to read once the wait for the promise is over.
            if (atFirstEnd) atFirstEnd();
            reached.set_value();
            release.get_future().wait();
        }
        int badBlockHandling() override { return 2; }
    };

    void SetUp() override {
        // Each entry begins with start and length in sectors. The first partition covers 2048 to
        // 43007, so the second begins right behind it at 43008, and the start sector is enough to
        // tell them apart later.
        if (!h.writeGPT({{2048, 40960, "", "0700"}, {43008, 40960, "", "8300"}}))
            GTEST_SKIP() << "sgdisk is missing (scripts/packages/gpt.txt installs it)";
        c = &h.launch();
        PartMapValue map = h.partMapController->readPartitionMapForDevice(h.device);
        ASSERT_TRUE(map.isMap());
        // Both identifiers come from the one map read before anything is queued.
        for (auto id : {map.map->partitions()[0]->partitionID(), map.map->partitions()[1]->partitionID()})
            ASSERT_TRUE(h.partMapController->addOperation(PartDestroyOperation::destroyOperationForDevice(h.device, id)));
    }
    // On success this returns with the commit's thread still blocked inside the delegate. The
    // caller must set the release promise, or the commit cannot end.
    void commitUntilTheFirstOperationEnds() {
        // The result stays empty until the commit ends and then holds its success, so a test can
        // tell "not ended" from "failed".
        c->commitInBackground(&delegate, [this](bool ok) { committed = ok; });
        ASSERT_EQ(delegate.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    // Lists the partitions as sgdisk reads them from the image, independently of the map the
    // program keeps in memory.
    std::string table() const { return testkit::run("sgdisk -p " + testkit::quote(h.image)).out; }

    apptest::AppHarness h;
    QVMainController* c = nullptr;
    HoldingDelegate delegate;
    std::optional<bool> committed;
};

TEST_F(ExceptionDuringCommitTest, TheOperationUnderWayFinishesAndNoOtherRuns) {
    commitUntilTheFirstOperationEnds();
    // Another thread fails meanwhile.
    std::vector<std::pair<std::string, std::string>> entries;
    // Neither the commit's thread nor the test's makes this call, and the join makes the entries
    // complete before they are read.
    std::thread([&] { entries = c->stopWorkForException(); }).join();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "Commit");
    EXPECT_NE(entries[0].second.find("finishes before Quorvane quits"), std::string::npos);
    EXPECT_TRUE(c->workRunningAfterException());
    // The commit goes on only while the end waits: the wait serves the
    // event loop, where the hold is let go.
    QTimer::singleShot(0, [this] { delegate.release.set_value(); });
    c->waitForWorkAfterException();
    ASSERT_TRUE(committed.has_value()) << "the wait ended before the commit";
    EXPECT_FALSE(*committed) << "the operations after the one under way ran";
    EXPECT_FALSE(c->workRunningAfterException());
    EXPECT_EQ(delegate.completed, 1);
    // The first partition is gone, the second is still there; sgdisk finds
    // the table sound.
    const std::string t = table();
    // The blanks on both sides match a whole column, so neither a longer number nor sgdisk's
    // remark about 2048-sector boundaries counts as the partition.
    EXPECT_EQ(t.find(" 2048 "), std::string::npos) << t;
    EXPECT_NE(t.find(" 43008 "), std::string::npos) << t;
    EXPECT_NE(testkit::run("sgdisk -v " + testkit::quote(h.image)).out.find("No problems found"), std::string::npos);
}

TEST_F(ExceptionDuringCommitTest, ACommitThatRaisedTheExceptionIsNotAwaited) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Called from within the commit's thread, unlike in the test above, which is why the entry
    // says the commit did not finish and no work counts as running.
    delegate.atFirstEnd = [&] { entries = c->stopWorkForException(); };
    commitUntilTheFirstOperationEnds();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].second.find("did not finish"), std::string::npos);
    EXPECT_FALSE(c->workRunningAfterException());
    c->waitForWorkAfterException();  // returns at once: that thread never comes back
    EXPECT_FALSE(committed.has_value());
    delegate.release.set_value();
    // The commit still uses the delegate and reports to this fixture, so it has to end before they
    // are destroyed. Waiting this way also keeps the event loop running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return committed.has_value(); }, 60000));
}
