// Start-up: the set-up runs once, the windows take their default places on
// fresh settings and their saved frames otherwise, the panels left open come
// back, the preferences reach the engines' flags, and the start-up-disc mode
// has no updater.
#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "base/QVSizeFormatter.h"
#include "disk/DiskCache.h"
#include "gui/app/QVWindowFrames.h"
#include "shared/mover/GroupPartMoveOperation.h"

using apptest::AppHarness;

// Calls the placement function directly, with no window or controller, so the expected points
// depend only on the area and the four sizes passed in.
TEST(WindowFrames, DefaultPlacesOnTheUsableArea) {
    // Each place is an offset from the area's corner. In the first case the inspector's x is 16 +
    // 780 + 14 = 810, the lower panels' y is 16 + 560 + 64 = 640, and the warnings' x is 16 + 560
    // + 16 = 592. The second case shifts x by 40 and y by 28, which gives 850, 668 and 632.
    struct Case {
        QRect area;
        QPoint main, inspector, operations, warnings;
    } cases[] = {
        {QRect(0, 0, 1600, 1000), {16, 16}, {810, 54}, {16, 640}, {592, 640}},
        // A desktop panel of 28 along the top, and one of 40 on the left.
        {QRect(40, 28, 1560, 972), {56, 44}, {850, 82}, {56, 668}, {632, 668}},
    };
    for (const Case& c : cases) {
        const QVDefaultFrames f = QVWindowFrames::defaultFrames(c.area, {780, 560}, {300, 520}, {560, 180}, {420, 180});
        EXPECT_EQ(f.mainWindow.topLeft(), c.main);
        EXPECT_EQ(f.inspector.topLeft(), c.inspector);
        EXPECT_EQ(f.operationsPanel.topLeft(), c.operations);
        EXPECT_EQ(f.warningsPanel.topLeft(), c.warnings);
        EXPECT_EQ(f.warningsPanel.size(), QSize(420, 180));
    }
    // The text form is x, y, width, height, separated by spaces.
    EXPECT_EQ(QVWindowFrames::frameFromString("16 40 780 560"), QRect(16, 40, 780, 560));
    // In turn: empty text, a missing height, a zero width, words for numbers and a fifth number.
    // Each must give no frame, not a partly filled one.
    for (const char* bad : {"", "16 40 780", "16 40 0 560", "a b c d", "1 2 3 4 5"})
        EXPECT_FALSE(QVWindowFrames::frameFromString(bad)) << bad;
}

TEST(Launch, FreshSettingsGiveTheDefaultPlacesAndThePanelsOpenByDefault) {
    AppHarness h;
    QVMainController& c = h.launch();
    EXPECT_EQ(c.mainWindow()->pos(), QPoint(16, 16));
    EXPECT_EQ(c.inspector()->pos(), QPoint(810, 54));
    // 80 is the top margin of 16 plus the gap of 64. The height is read from the live window, so
    // the check holds even if that differs from the size asked for.
    EXPECT_EQ(c.pendingOperationsPanel()->pos(), QPoint(16, 80 + c.mainWindow()->height()));
    EXPECT_EQ(c.warningsPanel()->pos(),
              QPoint(16 + c.pendingOperationsPanel()->width() + 16, 80 + c.mainWindow()->height()));
    EXPECT_TRUE(c.mainWindow()->isVisible());
    EXPECT_TRUE(c.inspector()->isVisible());
    EXPECT_TRUE(c.pendingOperationsPanel()->isVisible());
    EXPECT_FALSE(c.warningsPanel()->isVisible());
    EXPECT_FALSE(c.partitionMapPanel()->isVisible());
    // The text names what the command will do next, so it is the opposite of the panel's present
    // state.
    EXPECT_EQ(c.action("toggleInspector:")->text(), "Hide Inspector");
    EXPECT_EQ(c.action("toggleWarningsPanel:")->text(), "Show Warnings");
    EXPECT_EQ(c.showHideWarningsPanelMenuItemText(), "Show Warnings");
    EXPECT_TRUE(c.finishedLaunching());

    // The outlets and the names a screen reader reads.
    for (auto [outlet, name] : {std::pair{"drawerDiskTable", "Disks"}, std::pair{"partitionTable", "Partitions"},
                                std::pair{"pendingOperationsTableView", "Operations"},
                                std::pair{"partitionMapTableView", "Partition map"},
                                std::pair{"warningsTableView", "Warnings"}}) {
        // The tables live in different top-level windows, so each is searched in turn until the
        // name is found.
        QWidget* w = nullptr;
        for (QWidget* top : {static_cast<QWidget*>(c.mainWindow()), static_cast<QWidget*>(c.pendingOperationsPanel()),
                             static_cast<QWidget*>(c.partitionMapPanel()), static_cast<QWidget*>(c.warningsPanel())})
            if (!w) w = top->findChild<QWidget*>(outlet);
        // Stops the test here, because the next line dereferences the widget.
        ASSERT_TRUE(w) << outlet;
        EXPECT_EQ(w->accessibleName(), name) << outlet;
    }
    EXPECT_EQ(c.inspector()->accessibleName(), "Inspector");

    // The set-up runs once, however often the interface is loaded again.
    QVMainWindow* window = c.mainWindow();
    // A second call still reports success. The unchanged window pointer and the single recorded
    // updater address below show that it built nothing anew.
    EXPECT_TRUE(c.setUp());
    EXPECT_EQ(c.mainWindow(), window);
    // The updater is made with the vendor dictionary's feed address.
    ASSERT_EQ(h.updaterURLs.size(), 1u);
    EXPECT_EQ(h.updaterURLs[0], QVMainController::vendorInfo().at("updateURL").string());
}

TEST(Launch, SavedFramesWinAndPanelsComeBackAsLeft) {
    AppHarness h;
    // Settings are written before the launch, because the windows are placed from them while it
    // runs.
    h.defaults->setObject(QVWindowFrames::settingsKey("Main Window"), "300 200 700 500");
    h.defaults->setObject(QVWindowFrames::settingsKey("Operations Panel"), "900 700 500 150");
    // A frame left on a screen that is no longer there is not used.
    h.defaults->setObject(QVWindowFrames::settingsKey("Inspector"), "5000 5000 300 500");
    h.defaults->setBool("showInspector", false);
    h.defaults->setBool("showWarningsPanel", true);
    QVMainController& c = h.launch();
    EXPECT_EQ(c.mainWindow()->pos(), QPoint(300, 200));
    EXPECT_EQ(c.mainWindow()->size(), QSize(700, 500));
    EXPECT_EQ(c.pendingOperationsPanel()->pos(), QPoint(900, 700));
    // The fallback is the fixed default place, not one reckoned from the saved main window, which
    // would give 300 + 700 + 14 = 1014.
    EXPECT_EQ(c.inspector()->pos(), QPoint(810, 54));
    EXPECT_FALSE(c.inspector()->isVisible());
    EXPECT_TRUE(c.warningsPanel()->isVisible());
    EXPECT_EQ(c.action("toggleInspector:")->text(), "Show Inspector");
    EXPECT_EQ(c.showHideWarningsPanelMenuItemText(), "Hide Warnings");

    // A moved window saves its frame; closing a panel with its close button
    // remembers it closed.
    c.mainWindow()->move(320, 210);
    // The frame is polled for because the save need not have happened when move() returns. The
    // size part stays 700 500, as only the position changed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return h.defaults->stringForKey(QVWindowFrames::settingsKey("Main Window")) == "320 210 700 500"; }, 5000));
    c.warningsPanel()->close();
    // The menu texts are read only after the setting has changed, so they are checked against the
    // closed state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.defaults->boolForKey("showWarningsPanel"); }, 5000));
    EXPECT_EQ(c.showHideWarningsPanelMenuItemText(), "Show Warnings");
    EXPECT_EQ(c.action("toggleWarningsPanel:")->text(), "Show Warnings");
}

TEST(Launch, PreferencesReachTheEnginesAndAreFollowed) {
    AppHarness h;
    h.defaults->setBool("verifyWrites", true);
    h.defaults->setBool("useFastPartitionMovement", false);
    h.defaults->setBool("displaySystemPartitions", true);
    QVMainController& c = h.launch();
    // These flags are globals outside the controller, so they are read directly.
    EXPECT_TRUE(gVerifyWrites);
    EXPECT_FALSE(gUseFastPartitionMovement);
    EXPECT_TRUE(c.displaysSystemPartitions());

    // The spy is attached after the launch, so only signals from the changes below are counted.
    QSignalSpy units(&c, &QVMainController::unitInformationChanged);
    h.defaults->setBool("verifyWrites", false);
    // There is no wait here: the flag must already have changed when setBool returns.
    EXPECT_FALSE(gVerifyWrites);
    EXPECT_EQ(units.count(), 0) << "an unrelated preference leaves the units";
    h.defaults->setBool("sizesUseIECUnits", true);
    EXPECT_EQ(units.count(), 1);
    EXPECT_TRUE(QVSizeFormatter::gSizesUseIECUnits);
    h.defaults->setBool("playSoundWhenDone", false);
    EXPECT_EQ(units.count(), 1);
    h.defaults->setBool("sizesUseIECUnits", false);
    // The count runs 0, 1, 1, 2: switching the units on and off signals once each way, and the
    // sound preference adds nothing.
    EXPECT_EQ(units.count(), 2);
    // This was false at launch, so true can only come from following the change.
    h.defaults->setBool("useFastPartitionMovement", true);
    EXPECT_TRUE(gUseFastPartitionMovement);
}

TEST(Launch, StartupDiscModeHasNoUpdaterAndTwoPreferencePanes) {
    AppHarness h;
    QVMainController& c = h.launch([](QVMainControllerOptions& o) { o.startupDiscMode = true; });
    EXPECT_TRUE(h.updaterURLs.empty());
    EXPECT_EQ(c.preferencePaneIdentifiers(), (QStringList{"General", "Safety"}));
    // A pane left out of this mode gives null when asked for by name, so callers must check the
    // result.
    EXPECT_EQ(c.preferencePaneForIdentifier("Email"), nullptr);
    c.orderFrontPreferencePanel();
    ASSERT_TRUE(c.preferencePanel());
    EXPECT_EQ(c.preferencePanel()->selectableItemIdentifiers(), (QStringList{"General", "Safety"}));
    c.preferencePanel()->close();
}

TEST(Launch, NoDiskSessionGivesTheAlertAndQuits) {
    AppHarness h;
    QVMainControllerOptions o = h.options();
    // The factory throws in place of returning a session, which is how a missing disk service
    // shows itself to the set-up.
    o.makeDiskArbitration = []() -> std::shared_ptr<HVDiskArbitration> {
        throw HVException("diskArbitrationNotAvailable", "Unable to connect to Disk Arbitration");
    };
    // This must come before the next line, which moves the options away and leaves appInfo
    // unusable.
    QVMainController::initialize(o.appInfo, false);
    h.controller = std::make_unique<QVMainController>(std::move(o));
    // The exception must not escape: set-up turns it into a false result.
    EXPECT_FALSE(h.controller->setUp());
    h.controller->applicationDidFinishLaunching();
    EXPECT_FALSE(h.controller->finishedLaunching());
    // The launch call returns with the alert still open, so the box can be found as the active
    // modal widget.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "A critical component of Linux required by Quorvane is not functioning correctly.");
    // Quitting waits for the user to dismiss the alert. The harness counts the request, so the
    // test process lives on.
    EXPECT_EQ(h.terminations, 0);
    box->accept();
    // Lets queued events run before the count is read again.
    QCoreApplication::processEvents();
    EXPECT_EQ(h.terminations, 1);
}
