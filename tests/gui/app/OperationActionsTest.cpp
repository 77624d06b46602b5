// The window's operation actions over a disk image with the real
// controllers: several partitions deleted by the IDs their rows had, a
// refusal shown as exactly one alert, Undo and Redo over the queue, a burst
// of queue changes from several threads rebuilding the operations list once,
// cancelling the operations chosen in its table, the format command offered
// only with a format sheet and refused for a partition too small, and a
// refusal's own reason shown as it stands (never read as a format).
#include <gtest/gtest.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTableView>

#include <thread>

#include "AppTestSupport.h"
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVTableView.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/PartDestroyOperation.h"

using apptest::AppHarness;

namespace {

// An operations controller that refuses chosen requests as a real refusal
// would: nothing queued, the operation's reason set when given.
class RefusingController : public PartMapController {
public:
    int destroysAllowed = 1000;
    std::optional<std::string> propertyReason;
    bool refuseProperties = false;

    bool addDestroyOperation(PartOperationRef op) override {
        if (destroysAllowed-- <= 0) return false;
        return PartMapController::addDestroyOperation(std::move(op));
    }
    bool addSetPropertyOperation(PartOperationRef op) override {
        if (!refuseProperties) return PartMapController::addSetPropertyOperation(std::move(op));
        if (propertyReason) op->setFailureReason(*propertyReason);
        return false;
    }
};

std::vector<int32_t> queuedPartitions(QVMainController& c) {
    std::vector<int32_t> ids;
    for (const PartOperationInfo& i : c.pendingOperations())
        if (auto* d = dynamic_cast<PartDiskOperation*>(i.operationObject.get())) ids.push_back(d->partition());
    return ids;
}

// The rows chosen as a user does, adding to the selection.
void chooseMapRows(QVMainController& c, std::initializer_list<int> rows) {
    QTableView* t = c.partitionMapTableView();
    t->selectionModel()->clearSelection();
    for (int r : rows)
        t->selectionModel()->select(t->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCoreApplication::processEvents();
}

bool listShows(QVMainController& c, size_t n) {
    return QTest::qWaitFor([&] { return c.pendingOperations().size() == n && !c.pendingOperationsStale(); }, 5000);
}

constexpr uint64_t kPart = 8192;

std::vector<testkit::TablePart> fourPartitions() {
    return {{2048, kPart, "", "0700"}, {2048 + kPart, kPart, "", "8300"}, {2048 + 2 * kPart, kPart, "", "8300"},
            {2048 + 3 * kPart, kPart, "", "8300"}};
}

}  // namespace

TEST(OperationActions, DeletingChosenRowsUsesTheirIDsAndUndoTakesThemBack) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    const std::string before = h.imageBytes();
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const PartitionMap& map = *c.currentMap().map;
    const std::vector<int32_t> ids = {map.IDFromIndex(0), map.IDFromIndex(2), map.IDFromIndex(3)};

    // Three rows chosen together stay chosen; the toolbar's Delete queues
    // one deletion for each, by the IDs they had.
    chooseMapRows(c, {0, 2, 3});
    EXPECT_EQ(c.partitionMapTableView()->selectionModel()->selectedRows().size(), 3);
    c.validateActions();
    ASSERT_TRUE(c.toolbarItem("Delete")->isEnabled());
    c.toolbarItem("Delete")->trigger();
    ASSERT_TRUE(listShows(c, 3));
    EXPECT_EQ(queuedPartitions(c), ids);
    EXPECT_EQ(h.alert(), nullptr);
    EXPECT_TRUE(h.imageBytes() == before) << "queueing wrote to the disk";

    // Undo and Redo in the Edit menu act on the queue.
    c.validateActions();
    ASSERT_TRUE(c.action("undo:")->isEnabled());
    c.action("undo:")->trigger();
    ASSERT_TRUE(listShows(c, 2));
    c.validateActions();
    ASSERT_TRUE(c.action("redo:")->isEnabled());
    c.action("redo:")->trigger();
    ASSERT_TRUE(listShows(c, 3));

    // Two operations chosen in the operations panel are cancelled.
    QTableView* ops = c.pendingOperationsTableView();
    ops->selectionModel()->select(ops->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ops->selectionModel()->select(ops->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    c.cancelOperation();
    ASSERT_TRUE(listShows(c, 1));
    EXPECT_EQ(queuedPartitions(c), std::vector<int32_t>{ids[1]});
    // Revert (the whole queue) from the menu empties it.
    c.validateActions();
    ASSERT_TRUE(c.action("revert:")->isEnabled());
    c.action("revert:")->trigger();
    ASSERT_TRUE(listShows(c, 0));
    c.validateActions();
    EXPECT_FALSE(c.action("revert:")->isEnabled());
    EXPECT_TRUE(h.imageBytes() == before);
}

TEST(OperationActions, ARefusalStopsTheRunAndShowsOneAlert) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    auto refusing = std::make_shared<RefusingController>();
    refusing->destroysAllowed = 1;
    h.partMapController = refusing;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const int32_t first = c.currentMap().map->IDFromIndex(0);
    chooseMapRows(c, {0, 1, 2});
    QSignalSpy began(&QVSheetHost::shared(), &QVSheetHost::sheetBegan);
    c.destroyPartition();
    ASSERT_TRUE(listShows(c, 1));
    EXPECT_EQ(queuedPartitions(c), std::vector<int32_t>{first});
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), "Unable to delete partition.");
    EXPECT_EQ(h.alert()->informativeText(),
              "Quorvane was unable to delete the partition. This error should never occur; please file a bug report.");
    EXPECT_EQ(h.alertButtons(), QStringList{"OK"});
    EXPECT_EQ(began.count(), 1);
    EXPECT_EQ(QVSheetHost::shared().queuedSheets(c.mainWindow()), 0u);
    QSignalSpy ended(&c, &QVMainController::errorSheetEnded);
    ASSERT_TRUE(h.press("OK"));
    EXPECT_EQ(ended.count(), 1);
}

TEST(OperationActions, ABurstOfChangesFromThreeThreadsRebuildsTheListOnce) {
    AppHarness h;
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QTest::qWait(50);
    QSignalSpy rebuilt(&c, &QVMainController::pendingOperationsChanged);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < (t == 0 ? 334 : 333); i++) c.pendingOperationsDidChange();
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rebuilt.count() >= 1; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(rebuilt.count(), 1);
}

TEST(OperationActions, FormatIsOfferedWithASheetAndRefusedForATooSmallPartition) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    // 4096 blocks: below the 8401 a FAT volume needs.
    ASSERT_TRUE(h.writeGPT({{2048, 4096, "", "0700"}}));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const PartitionObjRef p = c.currentMap().map->partitions()[0];
    c.setSelectedPartitionByID(p->partitionID());
    const PartitionSupportClass* cls = PartitionSupportClass::supportClassForPartition(*p);
    ASSERT_TRUE(cls);
    QVFormatUIRegistry& registry = QVFormatUIRegistry::shared();
    registry.remove(cls->className());
    c.validateActions();
    EXPECT_FALSE(c.action("formatPartition:")->isEnabled());

    std::vector<int32_t> opened;
    registry.add(cls->className(), [&](QVMainController&, const PartitionObjRef& part) { opened.push_back(part->partitionID()); });
    c.validateActions();
    EXPECT_TRUE(c.action("formatPartition:")->isEnabled());
    c.action("formatPartition:")->trigger();
    EXPECT_EQ(opened, std::vector<int32_t>{p->partitionID()});
    registry.remove(cls->className());

    // The sheet's answer: too small, so nothing is queued.
    c.formatPartition(p, ValueDict{{kFormatFilesystemSupportClass, std::string("FATPartitionSupportClass")}});
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), "Not enough space to format.");
    EXPECT_EQ(h.alert()->informativeText(),
              "Quorvane was unable to format the partition because it is too small.  Please enlarge the partition "
              "to at least 8401 blocks in size.");
    QTest::qWait(20);
    EXPECT_TRUE(c.pendingOperations().empty());
}

TEST(OperationActions, ARefusalsOwnReasonIsShownAsItStands) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    auto refusing = std::make_shared<RefusingController>();
    refusing->refuseProperties = true;
    h.partMapController = refusing;
    ASSERT_TRUE(h.writeGPT({{2048, 8192, "", "0700"}}));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    c.setSelectedPartitionByID(c.currentMap().map->IDFromIndex(0));
    ASSERT_TRUE(c.selectedPartition());
    auto bootable = QVProperty::boolPropertyWithKey(kGPTBootableKey, "Bootable <b>%@</b>", false);
    const struct {
        std::optional<std::string> reason;
        const char* shown;
    } cases[] = {
        // Text that would be a format, and markup, as they stand.
        {std::string("The map says 100%s of \"%@\" %n <i>x</i>"), "The map says 100%s of \"%@\" %n <i>x</i>"},
        // Without a reason of its own: the property's name in the template.
        {std::nullopt, "Quorvane was unable to set the \"Bootable <b>%@</b>\" property. This error should never "
                       "occur; please file a bug report."},
    };
    for (const auto& k : cases) {
        refusing->propertyReason = k.reason;
        c.setPartitionProperty(bootable, Value(true));
        ASSERT_TRUE(h.alert());
        EXPECT_EQ(h.alert()->text(), "Unable to set property.");
        EXPECT_EQ(h.alert()->informativeText().toStdString(), k.shown);
        EXPECT_EQ(h.alert()->textFormat(), Qt::PlainText);
        ASSERT_TRUE(h.press("OK"));
    }
    // The same value queues nothing and shows nothing.
    c.setPartitionProperty(bootable, Value(false));
    EXPECT_EQ(h.alert(), nullptr);
}

namespace {

// Refuses every request, as a queue in conflict with each would.
class RefusingEverything : public PartMapController {
public:
    bool addMoveOperationForDevice(const PartitionMapDeviceRef&, int32_t, uint64_t) override { return false; }
    bool addResizeOperation(PartOperationRef) override { return false; }
    bool addDestroyOperation(PartOperationRef) override { return false; }
    bool addMakeMapOperation(PartOperationRef) override { return false; }
    bool addRenameOperation(PartOperationRef) override { return false; }
    bool addMapConvertOperation(PartOperationRef) override { return false; }
    bool addFormatOperation(PartOperationRef) override { return false; }
    bool addChangeTypeOperation(PartOperationRef) override { return false; }
    bool addReorderOperation(PartOperationRef) override { return false; }
    bool addSimpleOperation(PartOperationRef) override { return false; }
};

}  // namespace

// Every action's refusal: one alert sheet with its own title and message
// and one OK button; nothing queued. Actions whose refusal is silent show
// nothing.
TEST(OperationActions, EachActionsRefusalHasItsOwnTitleAndMessage) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    h.partMapController = std::make_shared<RefusingEverything>();
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const int32_t id = c.currentMap().map->IDFromIndex(1);
    auto select = [&] {
        c.setSelectedPartitionByID(id);
        chooseMapRows(c, {1});
    };
    const char* never = "This error should never occur; please file a bug report.";
    const std::string roomHint =
        "You may need to commit any changes you have made and/or resize the partition map table (if you can). If "
        "this does not seem to be relevant, report a bug.";
    const struct Case {
        const char* name;
        std::function<void()> act;
        std::string title, message;  // empty title: no alert
    } cases[] = {
        {"new map", [&] { c.createPartitionMapOfType("GUID", c.selectedDisk()); }, "Unable to create partition map.",
         std::string("Quorvane was unable to create a new partition map. ") + never},
        {"new partition",
         [&] { EXPECT_FALSE(c.createPartitionOnDisk(c.selectedDisk(), "New", "Linux_Filesystem", 40000, 4096, -1)); },
         "Unable to create partition.",
         "Quorvane was unable to create the partition. This error should never occur... please file a bug report."},
        {"delete", [&] { EXPECT_FALSE(c.destroyPartitionWithID(id)); }, "Unable to delete partition.",
         std::string("Quorvane was unable to delete the partition. ") + never},
        {"wipe", [&] { select(); c.wipePartition(); }, "Unable to wipe partition.",
         std::string("Quorvane was unable to wipe the partition. ") + never},
        {"sort", [&] { c.sortPartitionMap(); }, "Unable to sort partition map.",
         "Quorvane was unable to sort the partition map. " + roomHint},
        {"rename", [&] { c.renamePartition(1, "Renamed"); }, "Unable to change partition name.",
         std::string("Quorvane was unable to change the partition name. ") + never},
        {"change type", [&] { select(); c.changePartitionType(-1, "Apple_UFS"); }, "Unable to change partition type.",
         "Quorvane was unable to change the partition type because it conflicts with other operations you have. "
         "Commit the changes you have made so far or remove other operations and then try again."},
        {"move", [&] { EXPECT_EQ(c.movePartitionWithID(id, 100000), 2048 + kPart); }, "Unable to move partition.",
         "Quorvane was unable to move the partition. " + roomHint},
        {"reorder", [&] { c.reorderPartition(1, 2); }, "Unable to reorder partition.",
         std::string("Quorvane was unable to reorder the partition. ") + never},
        {"resize", [&] { EXPECT_EQ(c.resizePartitionWithID(id, kPart / 2), kPart); }, "Unable to resize partition.",
         "Quorvane was unable to resize the partition. " + roomHint},
        {"expand", [&] { c.expandPartitionMap(); }, "Unable to expand partition map.",
         "Quorvane was unable to expand the partition map. This can happen if Quorvane runs out of room in the "
         "partition map data structure; you may wish to try expanding the partition map, or deleting a partition to "
         "make more room."},
        {"change scheme", [&] { c.changePartitionSchemeTo(&c.currentMap().map->mapClass(), c.selectedDisk()); },
         "Unable to change scheme.",
         "Quorvane was unable to change the partition scheme for this disk because of an incompatible operation or a "
         "partition that cannot be represented in the new scheme."},
        {"format", [&] { c.formatPartition(c.currentMap().map->partitionByID(id), {}); }, "Unable to format partition.",
         std::string("Quorvane was unable to format the partition. ") + never},
        {"move typed, no number", [&] { select(); EXPECT_EQ(c.movePartitionFromInspector(std::nullopt), std::nullopt); },
         "Internal error: no destination",
         "Quorvane was unable to obtain the destination of a move operation.  This error should never occur; please "
         "file a bug report."},
        {"resize typed, no number", [&] { select(); EXPECT_EQ(c.resizePartitionFromInspector(std::nullopt), std::nullopt); },
         "Internal error: no size",
         "Quorvane was unable to obtain the length of a resize operation.  This error should never occur; please file "
         "a bug report."},
        // Silent refusals.
        {"boot code", [&] { c.writeMBRBootCode(); }, "", ""},
        {"repair", [&] { c.addRepairOperation(); }, "", ""},
        // Aimed at another disk: nothing at all.
        {"another disk's map", [&] { c.createPartitionMapOfType("GUID", nullptr); }, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QSignalSpy began(&QVSheetHost::shared(), &QVSheetHost::sheetBegan);
        k.act();
        QCoreApplication::processEvents();
        if (k.title.empty()) {
            EXPECT_EQ(began.count(), 0);
            EXPECT_EQ(h.alert(), nullptr);
            continue;
        }
        ASSERT_TRUE(h.alert());
        EXPECT_EQ(began.count(), 1);
        EXPECT_EQ(h.alert()->text().toStdString(), k.title);
        EXPECT_EQ(h.alert()->informativeText().toStdString(), k.message);
        EXPECT_EQ(h.alertButtons(), QStringList{"OK"});
        ASSERT_TRUE(h.press("OK"));
        EXPECT_TRUE(c.pendingOperations().empty());
    }
}

// Delete or Backspace in a table: in the partition map it deletes the
// chosen partitions, in the operations list it cancels the chosen
// operations; a request that is not valid (a read-only disk) only beeps.
TEST(OperationActions, TheDeleteKeyInATable) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    int beeps = 0;
    {
        QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.beep = [&] { ++beeps; }; });
        ASSERT_TRUE(h.waitForSelectedDisk());
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.diskIsWritable(); }, 10000));
        chooseMapRows(c, {1, 2});
        QTest::keyClick(c.partitionMapTableView(), Qt::Key_Delete);
        ASSERT_TRUE(listShows(c, 2));
        EXPECT_EQ(beeps, 0);
        // The operations list has the keyboard: Backspace cancels there.
        c.pendingOperationsPanel()->show();
        c.pendingOperationsPanel()->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.keyWindow() == QVValidationState::Key::Operations; }, 5000));
        QTableView* ops = c.pendingOperationsTableView();
        ops->selectionModel()->select(ops->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTest::keyClick(ops, Qt::Key_Backspace);
        ASSERT_TRUE(listShows(c, 1));
        EXPECT_EQ(beeps, 0);
    }
    h.controller.reset();
    h.partMapController->cancelAllOperations();
    h.sysfs->set(AppHarness::kDiskName, "ro", "1");
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.beep = [&] { ++beeps; }; });
    ASSERT_TRUE(h.waitForSelectedDisk());
    chooseMapRows(c, {1});
    ASSERT_TRUE(c.selectedPartition());
    QTest::keyClick(c.partitionMapTableView(), Qt::Key_Delete);
    QCoreApplication::processEvents();
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(c.pendingOperations().empty());
}
