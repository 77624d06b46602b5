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
