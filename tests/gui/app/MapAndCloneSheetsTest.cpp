// The new-map, change-scheme and clone sheets through the real controller:
// what each offers, what it queues, and when it ends by itself.
#include <gtest/gtest.h>

#include <QAction>

#include "SheetTestSupport.h"
#include "gui/app/QVChangePartitionSchemeController.h"
#include "gui/app/QVCloneVolumeController.h"
#include "gui/app/QVCreatePartitionMapController.h"
#include "shared/model/PartitionMapDetector.h"

using apptest::AppHarness;
using namespace sheettest;

namespace {

QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); i++) out << box->itemText(i);
    return out;
}

std::vector<int> tags(QComboBox* box) {
    std::vector<int> out;
    for (int i = 0; i < box->count(); i++) out.push_back(box->itemData(i).toInt());
    return out;
}

int32_t idAt(const PartMapValue& map, uint64_t base) {
    if (map.isMap())
        for (const auto& p : map.map->partitions())
            if (p->base() == base) return p->partitionID();
    return -100;
}

}  // namespace

// The new-map sheet lists the schemes in plain order with the first chosen;
// another disk leaving keeps it up, its own disk leaving ends it. Without
// "enableCloning" there is no Clone command.
TEST(CreatePartitionMapSheet, SchemesAndDisksLeaving) {
    AppHarness h;
    SecondDisk second(h);
    QVMainController& c = h.launch(second.options());
    ASSERT_TRUE(h.waitForSelectedDisk());
    EXPECT_EQ(c.action("cloneVolume:"), nullptr);
    second.attach();
    ASSERT_TRUE(rescanAndSettle(c));
    ASSERT_TRUE(c.action("createPartitionMap:"));
    c.action("createPartitionMap:")->trigger();
    ASSERT_TRUE(sheet(c, "createPartitionMapSheet"));
    QVCreatePartitionMapController* s = c.createPartitionMapController();
    std::vector<std::string> names = PartitionMapDetector::sharedPartitionMapDetector().partitionMapNames();
    std::sort(names.begin(), names.end());
    QStringList expected;
    for (const auto& n : names) expected << QString::fromStdString(n);
    EXPECT_EQ(items(s->partitionMapType()), expected);
    EXPECT_EQ(s->partitionMapType()->currentIndex(), 0);
    EXPECT_FALSE(c.diskChangeAllowed());
    EXPECT_FALSE(offered(c, "createPartitionMap:"));

    second.detach();
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_TRUE(sheet(c, "createPartitionMapSheet"));
    h.sysfs->remove(AppHarness::kDiskName);
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(c.diskChangeAllowed());
    EXPECT_TRUE(queuedClasses(c).empty());
}

// The scheme sheet lists the disk details' schemes with their choice, the
// disk's own; another scheme chosen and cancelled queues nothing and the
// pop-up still shows the disk's own scheme.
TEST(ChangePartitionSchemeSheet, MirrorsTheSchemePopUp) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -t1:0700 " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QComboBox* scheme = c.diskSchemePopUp();
    ASSERT_GE(scheme->count(), 2);
    EXPECT_EQ(scheme->currentText(), "GUID");
    const QStringList listed = items(scheme);
    ASSERT_TRUE(offered(c, "changePartitionScheme:"));
    c.action("changePartitionScheme:")->trigger();
    ASSERT_TRUE(sheet(c, "changePartitionSchemeSheet"));
    QVChangePartitionSchemeController* s = c.changePartitionSchemeController();
    EXPECT_EQ(items(s->partitionMapType()), listed);
    EXPECT_EQ(s->partitionMapType()->currentIndex(), scheme->currentIndex());
    s->partitionMapType()->setCurrentIndex(0);
    s->cancel();
    ASSERT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(queuedClasses(c).empty());
    EXPECT_EQ(scheme->currentText(), "GUID");
    EXPECT_TRUE(c.diskChangeAllowed());
}

// The clone sheet: the source is never offered, nor the source's own disk
// as a whole; the destinations follow the chosen disk and the disk list;
// a new partition that does not fit is the only alert and queues nothing;
// the source's disk leaving ends the sheet.
TEST(CloneSheet, DestinationsFullDiskAndTheSourceLeaving) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    SecondDisk second(h);
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -c1:Source -t1:0700 -n2:40960:+8M -c2:Other -t2:0700 " +
                           testkit::quote(h.image))
                  .status,
              0);
    // The other disk is full.
    ASSERT_EQ(testkit::run("sgdisk -n1:0:0 -c1:Full -t1:0700 " + testkit::quote(second.image)).status, 0);
    h.defaults->setBool("enableCloning", true);
    QVMainController& c = h.launch(second.options());
    ASSERT_TRUE(h.waitForSelectedDisk());
    QAction* clone = c.action("cloneVolume:");
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->objectName(), "cloneMenuItem");
    c.setSelectedPartitionByID(-1);
    EXPECT_FALSE(offered(c, "cloneVolume:"));
    ASSERT_TRUE(selectAt(c, 2048));
    EXPECT_TRUE(offered(c, "cloneVolume:"));

    clone->trigger();
    ASSERT_TRUE(sheet(c, "cloneVolumePanel"));
    QVCloneVolumeController* s = c.cloneVolumeController();
    const int32_t sourceID = idAt(c.currentMap(), 2048), otherID = idAt(c.currentMap(), 40960);
    EXPECT_EQ(s->selectedPartitionID(), sourceID);
    ASSERT_EQ(s->diskPopUp()->count(), 1);
    // On the source's disk: the other partition and a new one, never the
    // source, never the whole disk.
    EXPECT_EQ(tags(s->partitionPopUp()), (std::vector<int>{otherID, QVCloneVolumeController::kNewPartition}));
    EXPECT_EQ(items(s->partitionPopUp()), (QStringList{"Other", "[New Partition]"}));
    shot(s->sheet(), "clone-source-disk");

    // A disk arrives: listed, the choice kept.
    second.attach();
    ASSERT_TRUE(rescanAndSettle(c));
    ASSERT_TRUE(sheet(c, "cloneVolumePanel"));
    ASSERT_EQ(s->diskPopUp()->count(), 2);
    EXPECT_EQ(tags(s->partitionPopUp()), (std::vector<int>{otherID, QVCloneVolumeController::kNewPartition}));
    const int secondRow = s->diskPopUp()->currentIndex() == 0 ? 1 : 0;
    s->diskPopUp()->setCurrentIndex(secondRow);
    ASSERT_EQ(tags(s->partitionPopUp()).size(), 3u);
    EXPECT_EQ(tags(s->partitionPopUp())[1], QVCloneVolumeController::kNewPartition);
    EXPECT_EQ(tags(s->partitionPopUp())[2], QVCloneVolumeController::kWholeDisk);
    shot(s->sheet(), "clone-other-disk");

    // A new partition on the full disk: one alert, nothing queued.
    s->partitionPopUp()->setCurrentIndex(1);
    s->okButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000));
    EXPECT_EQ(h.alert()->text(), "Unable to create new partition for clone.");
    ASSERT_TRUE(h.press("OK"));
    EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(queuedClasses(c).empty());

    // The other disk leaving while it is chosen: the source's disk is listed.
    clone->trigger();
    ASSERT_TRUE(sheet(c, "cloneVolumePanel"));
    s->diskPopUp()->setCurrentIndex(s->diskPopUp()->currentIndex() == 0 ? 1 : 0);
    second.detach();
    ASSERT_TRUE(rescanAndSettle(c));
    ASSERT_TRUE(sheet(c, "cloneVolumePanel"));
    ASSERT_EQ(s->diskPopUp()->count(), 1);
    EXPECT_EQ(tags(s->partitionPopUp()), (std::vector<int>{otherID, QVCloneVolumeController::kNewPartition}));

    // The source's disk leaving ends the sheet.
    h.sysfs->remove(AppHarness::kDiskName);
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(queuedClasses(c).empty());
}
