// The disk list over the real disk session on a fake sysfs: disks that come
// together cost one rebuild, rows sorted by name with the device path in
// their text, the selected disk kept while it exists and the first row when
// it leaves, what a description change does to the selection, the start-up
// disc's hidden disks, the disk details as the kernel's attributes give
// them, a disk change refused while a sheet holds the window, and the
// mount-failure sheet's text.
#include <gtest/gtest.h>

#include <QDir>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>

#include "AppTestSupport.h"
#include "disk/HVDisk.h"
#include "gui/app/QVDiskListModel.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/UnitTextField.h"

using apptest::AppHarness;

namespace {

QStringList rowTexts(QVMainController& c) {
    QStringList out;
    QAbstractItemModel* m = c.drawerDiskTable()->model();
    for (int r = 0; r < m->rowCount(); r++)
        out << m->index(r, QVDiskListModel::DetailColumn).data(Qt::AccessibleTextRole).toString();
    return out;
}

int selectedRow(QVMainController& c) {
    const auto rows = c.drawerDiskTable()->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.first().row() : -1;
}

std::string selectedName(QVMainController& c) { return c.selectedDisk() ? c.selectedDisk()->mediaBSDName() : ""; }

// Rescans now and waits until the 0.1 s rebuild has run.
bool rescanAndSettle(QVMainController& c) {
    c.diskArbitration()->rescan();
    QTest::qWait(20);
    return QTest::qWaitFor([&] { return !c.deviceListRefreshPending(); }, 5000);
}

QString detail(QVMainController& c, const char* outlet) {
    auto* l = c.mainWindow()->findChild<QLabel*>(outlet);
    return l ? l->text() : QString("<no %1>").arg(outlet);
}

}  // namespace

TEST(DiskList, DisksArrivingTogetherCostOneRebuildAndTheSelectionFollowsTheRules) {
    AppHarness h;
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    EXPECT_EQ(rowTexts(c), QStringList{"64.00 MB Disk\n/dev/fakedisk0"});
    EXPECT_EQ(selectedRow(c), 0);

    // Three disks within 0.1 s: one rebuild, rows in name order.
    QSignalSpy rebuilds(&c, &QVMainController::diskListRebuilt);
    QSignalSpy shown(&c, &QVMainController::selectedDiskChanged);
    h.sysfs->addDisk("fakedisk3", 259, 30, 8192, "virtual", "13");
    h.sysfs->addDisk("fakedisk1", 259, 10, 16384, "virtual", "11");
    h.sysfs->addDisk("fakedisk2", 259, 20, 32768, "virtual", "12");
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_EQ(rebuilds.count(), 1);
    const QStringList rows = rowTexts(c);
    ASSERT_EQ(rows.size(), 4);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(rows[i].endsWith(QString("/dev/fakedisk%1").arg(i))) << rows[i].toStdString();
    // The selected disk kept its row, and was not shown again.
    EXPECT_EQ(selectedName(c), "fakedisk0");
    EXPECT_EQ(selectedRow(c), 0);
    EXPECT_EQ(shown.count(), 0);

    // The user picks the third disk; it stays picked while others come and go.
    c.drawerDiskTable()->selectionModel()->select(c.drawerDiskTable()->model()->index(2, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(selectedName(c), "fakedisk2");
    EXPECT_EQ(shown.count(), 1);
    h.sysfs->remove("fakedisk1");
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_EQ(selectedName(c), "fakedisk2");
    EXPECT_EQ(selectedRow(c), 1);

    // A change of only the volume name keeps the disk as it is; any other
    // change shows it anew (its map read again), still selected.
    const int before = shown.count();
    c.propertiesChanged(c.diskArbitration().get(), c.selectedDisk(), {"DAVolumeName"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.deviceListRefreshPending(); }, 5000));
    EXPECT_EQ(shown.count(), before);
    EXPECT_EQ(selectedRow(c), 1);
    c.propertiesChanged(c.diskArbitration().get(), c.selectedDisk(), {"DAMediaSize"});
    EXPECT_EQ(selectedRow(c), -1) << "cleared until the rebuild";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.deviceListRefreshPending(); }, 5000));
    EXPECT_EQ(shown.count(), before + 1);
    EXPECT_EQ(selectedName(c), "fakedisk2");
    EXPECT_EQ(selectedRow(c), 1);

    // The selected disk leaves: the first row is selected and shown.
    h.sysfs->remove("fakedisk2");
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_EQ(selectedRow(c), 0);
    EXPECT_EQ(selectedName(c), "fakedisk0");
    EXPECT_EQ(shown.count(), before + 2);
    EXPECT_EQ(detail(c, "diskBSDName"), "/dev/fakedisk0");

    // While a sheet holds the window the user cannot pick another disk.
    c.setDiskChangeAllowed(false);
    c.drawerDiskTable()->selectionModel()->select(c.drawerDiskTable()->model()->index(1, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(selectedName(c), "fakedisk0");
    c.setDiskChangeAllowed(true);

    // The last disks leave: nothing is selected or shown.
    h.sysfs->remove("fakedisk0");
    h.sysfs->remove("fakedisk3");
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_TRUE(rowTexts(c).isEmpty());
    EXPECT_EQ(c.selectedDisk(), nullptr);
    EXPECT_EQ(c.selectedDevice(), nullptr);
    EXPECT_EQ(detail(c, "diskBSDName"), "");
}

TEST(DiskList, DiskDetailsAreTheKernelsAttributesAndFollowTheVolumes) {
    AppHarness h(262144);
    h.sysfs->set(AppHarness::kDiskName, "removable", "1");
    h.sysfs->set(AppHarness::kDiskName, "ro", "1");
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    EXPECT_EQ(detail(c, "diskBSDName"), "/dev/fakedisk0");
    EXPECT_EQ(detail(c, "diskBSDMajorMinor"), "259/7");
    EXPECT_EQ(detail(c, "diskReadOnly"), "Yes");
    EXPECT_EQ(detail(c, "diskRemovable"), "Yes");
    EXPECT_EQ(detail(c, "diskEjectable"), "Yes");
    auto* size = c.mainWindow()->findChild<UnitTextField*>("diskSize");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value(), 262144u * 512);
    EXPECT_EQ(size->unit(), QVSizeUnits::MB);
    EXPECT_EQ(size->accessibleDescription(), "134217728 bytes");
    EXPECT_FALSE(c.diskIsWritable());
    EXPECT_EQ(c.selectedDevice()->identity(), "fakedisk0:1");

    // A partition of the disk is mounted: the details list it, the disk
    // list is not rebuilt for it.
    h.sysfs->addPartition(AppHarness::kDiskName, "fakedisk0p1", 1, 259, 8, 2048, 100000);
    ASSERT_TRUE(rescanAndSettle(c));
    QSignalSpy rebuilds(&c, &QVMainController::diskListRebuilt);
    disktest::writeFile(h.tmp.file("mountinfo"), "30 1 259:8 / /media/stick rw - vfat /dev/fakedisk0p1 rw\n");
    ASSERT_TRUE(rescanAndSettle(c));
    auto* mounts = c.mainWindow()->findChild<QTableView*>("diskMountTableView");
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->model()->rowCount(), 1);
    EXPECT_EQ(mounts->model()->index(0, 0).data().toString(), "/dev/fakedisk0p1");
    EXPECT_EQ(mounts->model()->index(0, 1).data().toString(), "/media/stick");
    EXPECT_EQ(rebuilds.count(), 0);
    EXPECT_EQ(c.action("toggleMountedForSelectedDisk:")->text(), "Unmount Disk");

    c.mainWindow()->findChild<QTabWidget*>("tabView")->setCurrentIndex(1);
    QTest::qWait(50);
    QDir().mkpath("shots");
    c.mainWindow()->grab().save("shots/offscreen-disk-details.png");
}

TEST(DiskList, TheStartupDiscHidesTheSystemsDisks) {
    AppHarness h;
    h.sysfs->addDisk("fakedisk1", 259, 10, 16384, "virtual", "11");
    h.sysfs->addPartition("fakedisk1", "fakedisk1p1", 1, 259, 11, 2048, 8000);
    h.sysfs->addDisk("fakedisk2", 259, 20, 16384, "virtual", "12");
    h.sysfs->addPartition("fakedisk2", "fakedisk2p1", 1, 259, 21, 2048, 8000);
    h.sysfs->addDisk("fakedisk3", 259, 30, 16384, "virtual", "13");
    h.sysfs->addPartition("fakedisk3", "fakedisk3p1", 1, 259, 31, 2048, 8000);
    h.sysfs->addDisk("fakedisk4", 259, 40, 16384, "virtual", "14");
    h.sysfs->addPartition("fakedisk4", "fakedisk4p1", 1, 259, 41, 2048, 8000);
    disktest::writeFile(h.tmp.file("mountinfo"),
                        "21 1 259:11 / / rw - ext4 /dev/fakedisk1p1 rw\n"
                        "30 21 259:21 / /media rw - vfat /dev/fakedisk2p1 rw\n"
                        "31 21 259:31 / /media/stick rw - vfat /dev/fakedisk3p1 rw\n"
                        "32 21 259:41 / /run/live/medium ro - iso9660 /dev/fakedisk4p1 ro\n");
    for (bool startupDisc : {false, true}) {
        SCOPED_TRACE(startupDisc ? "start-up disc" : "installed");
        QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.startupDiscMode = startupDisc; });
        ASSERT_TRUE(h.waitForSelectedDisk());
        QStringList names;
        for (const QString& r : rowTexts(c)) names << r.section('\n', 1);
        if (startupDisc)
            EXPECT_EQ(names, (QStringList{"/dev/fakedisk0", "/dev/fakedisk3"}));
        else
            EXPECT_EQ(names.size(), 5);
        h.controller.reset();
    }
}

TEST(DiskList, AFailedUnmountSaysWhyInPlainText) {
    AppHarness h;
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    auto disk = c.selectedDisk();
    const struct {
        uint32_t code;
        const char* reason;
        const char* title;
        std::string text;
    } cases[] = {
        {0xF8DA0002u, "", "Unable to unmount disk ",
         "No reason was given; the error code provided by the system was 0xf8da0002 (" +
             HVDiskArbitration::stringForErrorCode(0xF8DA0002u) + ")."},
        {5, "target is busy: %s %n <b>x</b>", "Unable to unmount disk ", "target is busy: %s %n <b>x</b>"},
    };
    for (const auto& k : cases) {
        c.unmountFailed(c.diskArbitration().get(), disk, k.code, k.reason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000));
        QMessageBox* box = h.alert();
        EXPECT_EQ(box->text().toStdString(), std::string(k.title) + "/dev/fakedisk0");
        EXPECT_EQ(box->informativeText().toStdString(),
                  k.text + "\n\nUsually this type of error means that something else is using the disk.  Try closing "
                           "other programs or disabling file indexing for the disk in question.");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(h.alertButtons(), QStringList{"OK"});
        ASSERT_TRUE(h.press("OK"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() == nullptr; }, 5000));
    }
}

TEST(DiskList, RebuildsWaitWhileACommitRuns) {
    AppHarness h;
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QSignalSpy rebuilds(&c, &QVMainController::diskListRebuilt);
    c.setBusy(true);
    h.sysfs->addDisk("fakedisk1", 259, 10, 16384, "virtual", "11");
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_EQ(rebuilds.count(), 0);
    EXPECT_EQ(rowTexts(c).size(), 1);
    EXPECT_TRUE(c.scanDisksWhenDone());
    // The commit's end runs the rebuild it skipped.
    c.setBusy(false);
    c.refreshDiskDeviceList();
    EXPECT_EQ(rebuilds.count(), 1);
    EXPECT_EQ(rowTexts(c).size(), 2);
    EXPECT_FALSE(c.scanDisksWhenDone());
    EXPECT_EQ(selectedName(c), "fakedisk0");
}
