// The window's chrome over a disk image with the real controllers: the
// toolbar's items (one per identifier, in the default order, their state
// kept under "MainToolbar" across launches), validation following the
// window (a read-only disk offers no editing command, a sheet takes every
// menu command but About away while the toolbar keeps its own rules), and
// the warnings text of the status bar with its link to the warnings panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include "AppTestSupport.h"
#include "gui/app/QVPanel.h"
#include "gui/kit/HVStatusBarButton.h"
#include "gui/kit/HVStatusBarTextField.h"

using apptest::AppHarness;

namespace {

void shot(QWidget* w, const QString& name) {
    QDir().mkpath("shots");
    w->grab().save("shots/offscreen-" + name + ".png");
}

// The item identifiers the toolbar shows, spaces included, as laid out.
QStringList shownIdentifiers(QToolBar* bar) {
    QStringList out;
    for (QAction* a : bar->actions()) {
        if (a->isSeparator()) {
            out << "NSToolbarSeparatorItem";
        } else if (QWidget* w = bar->widgetForAction(a); w && !qobject_cast<QToolButton*>(w)) {
            out << (w->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding ? "NSToolbarFlexibleSpaceItem"
                                                                                 : "NSToolbarSpaceItem");
        } else {
            out << a->property("identifier").toString();
        }
    }
    return out;
}

bool settle(QVMainController& c) {
    c.validateActions();
    QCoreApplication::processEvents();
    return true;
}

}  // namespace

TEST(Toolbar, OneItemPerIdentifierInTheDefaultOrderKeptAcrossLaunches) {
    AppHarness h;
    {
        QVMainController& c = h.launch();
        QToolBar* bar = c.toolbar();
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->objectName(), "MainToolbar");
        EXPECT_EQ(shownIdentifiers(bar), QVMainController::toolbarDefaultItemIdentifiers());
        // The same item every time; none for an identifier it does not know.
        QAction* del = c.toolbarItem("Delete");
        ASSERT_TRUE(del);
        EXPECT_EQ(c.toolbarItem("Delete"), del);
        EXPECT_EQ(c.toolbarItem("Customize"), nullptr);
        EXPECT_EQ(del->text(), "Delete");
        EXPECT_EQ(del->toolTip(), "Delete the selected partition or operation");
        EXPECT_EQ(c.toolbarItem("ToggleInspector")->text(), "Info");
        EXPECT_FALSE(del->icon().isNull());
        // Toggling an item's panel from the toolbar.
        const bool before = c.partitionMapPanel()->isVisible();
        c.toolbarItem("TogglePartitionMap")->trigger();
        EXPECT_NE(c.partitionMapPanel()->isVisible(), before);
        shot(c.mainWindow(), "toolbar-and-status");
        // The user hides it.
        bar->hide();
        QCoreApplication::processEvents();
    }
    h.controller.reset();
    const QVariantMap saved = h.settings->value("MainToolbar").toMap();
    EXPECT_EQ(saved.value("TB Is Shown").toBool(), false);
    EXPECT_EQ(saved.value("TB Item Identifiers").toStringList(), QVMainController::toolbarDefaultItemIdentifiers());
    // The next launch keeps it hidden; a list naming an unknown item is not
    // used.
    QVariantMap edited = saved;
    edited["TB Item Identifiers"] = QStringList{"Delete", "rm -rf"};
    h.settings->setValue("MainToolbar", edited);
    QVMainController& again = h.launch();
    EXPECT_TRUE(again.toolbar()->isHidden());
    EXPECT_EQ(shownIdentifiers(again.toolbar()), QVMainController::toolbarDefaultItemIdentifiers());
}

TEST(Validation, ReadOnlyDisksAndSheetsTakeCommandsAway) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(h.writeGPT({{2048, 16384, "", "0700"}, {20480, 16384, "", "8300"}}));
    const char* editing[] = {"createPartition:", "delete:", "wipePartition:", "createPartitionMap:",
                             "formatPartition:", "sortPartitionMap:", "expandPartitionMap:", "commitChanges:"};
    {
        // Writable: a selected partition can go.
        QVMainController& c = h.launch();
        ASSERT_TRUE(h.waitForSelectedDisk());
        c.setSelectedPartitionByID(c.currentMap().map->IDFromIndex(0));
        settle(c);
        EXPECT_TRUE(c.action("delete:")->isEnabled());
        EXPECT_TRUE(c.action("createPartition:")->isEnabled());
        EXPECT_TRUE(c.toolbarItem("Delete")->isEnabled());
        EXPECT_FALSE(c.action("commitChanges:")->isEnabled());
        EXPECT_FALSE(c.goButton()->isEnabled());
        // A sheet: every menu command but About goes; the toolbar stays.
        QVSheetHost::shared().beginAlertSheet(c.mainWindow(), "A sheet", "", "OK", {}, {}, {});
        settle(c);
        for (const char* a : {"delete:", "createPartition:", "toggleInspector:", "orderFrontPreferencePanel:"})
            EXPECT_FALSE(c.action(a)->isEnabled()) << a;
        EXPECT_TRUE(c.toolbarItem("Delete")->isEnabled());
        EXPECT_TRUE(c.toolbarItem("CreatePartition")->isEnabled());
        ASSERT_TRUE(h.press("OK"));
        settle(c);
        EXPECT_TRUE(c.action("toggleInspector:")->isEnabled());
    }
    h.controller.reset();
    // Read-only: nothing that edits is offered, in the menus or the toolbar.
    h.sysfs->set(AppHarness::kDiskName, "ro", "1");
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    c.setSelectedPartitionByID(c.currentMap().map->IDFromIndex(0));
    settle(c);
    ASSERT_TRUE(c.selectedPartition());
    for (const char* a : editing) EXPECT_FALSE(c.action(a)->isEnabled()) << a;
    for (const char* id : {"Delete", "CreatePartition"}) EXPECT_FALSE(c.toolbarItem(id)->isEnabled()) << id;
    EXPECT_TRUE(c.action("toggleInspector:")->isEnabled());
}

TEST(Warnings, TheStatusTextCountsThemAndLinksToThePanel) {
    AppHarness h;
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    HVStatusBarTextField* status = c.warningsStatusText();
    const struct {
        size_t count;
        const char* text;
    } cases[] = {{0, "No warnings"}, {1, "1 warning"}, {2, "2 warnings"}, {5, "5 warnings"}, {0, "No warnings"}};
    for (const auto& k : cases) {
        c.setCurrentWarnings(std::vector<std::string>(k.count, "A warning"));
        c.statusChanged();
        EXPECT_EQ(status->text().plainText(), k.text);
        EXPECT_EQ(status->links().size(), k.count ? 1 : 0) << k.text;
        EXPECT_FALSE(status->icon().isNull());
    }
    // A warning the controller reports for the disk shown reaches the list.
    c.warningsPanel()->hide();
    c.updateWarningsPanelState();
    h.partMapController->addWarning("The volume's journal is not empty", h.device);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().plainText() == "1 warning"; }, 5000));
    EXPECT_EQ(c.currentWarnings(), std::vector<std::string>{"The volume's journal is not empty"});
    // The link opens the panel.
    status->activateLink(0);
    EXPECT_TRUE(c.warningsPanel()->isVisible());
    EXPECT_EQ(c.showHideWarningsPanelMenuItemText(), "Hide Warnings");
    shot(c.warningsPanel(), "warnings-panel");
}
