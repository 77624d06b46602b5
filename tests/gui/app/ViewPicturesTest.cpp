// Pictures of the partition-map panel (bar, joiner and table), the pie and
// the inspector over the four-partition disk with "Files" (a FAT volume)
// selected, compared
// with reviewed references within a small tolerance.
#include <gtest/gtest.h>

#include <QTreeView>

#include "AppTestSupport.h"
#include "FourPartitionDisk.h"
#include "GoldenImage.h"
#include "gui/app/QVBendyJoinerView.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVPartitionMapScrollView.h"
#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionMap.h"

using apptest::AppHarness;
using apptest::FourPartitionDisk;

namespace {

bool shown(QWidget* w) {
    w->show();
    w->raise();
    return QTest::qWaitForWindowExposed(w);
}

void settle() {
    for (int i = 0; i < 5; i++) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

}  // namespace

TEST(ViewPictures, BarJoinerPieAndInspectorOfAFourPartitionDisk) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    AppHarness h(FourPartitionDisk::kBlocks);
    testkit::TempDir files("qv-pictures");
    ASSERT_TRUE(FourPartitionDisk::make(h, files.path()));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(c.currentMap().isMap());
    c.mainWindow()->resize(900, 600);
    c.partitionMapPanel()->resize(640, 360);
    c.inspector()->resize(360, 560);
    ASSERT_TRUE(shown(c.mainWindow()));
    ASSERT_TRUE(shown(c.partitionMapPanel()));
    ASSERT_TRUE(shown(c.inspector()));
    for (const auto& p : c.currentMap().map->partitions())
        if (p->name() == "Files") c.setSelectedPartitionByID(p->partitionID());
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspectorPartitionSize()->value().has_value(); }, 5000));
    // The map entry's and the volume's properties are in.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return c.inspectorPartitionPropertyView()->model()->rowCount() > 0 &&
               c.inspectorPartitionFSPropertyView()->model()->rowCount() > 0;
    }, 20000));
    // The pie's selection animation and the type pop-up's have ended.
    QTest::qWait(600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.inspectorAnimationRunning(); }, 5000));
    settle();

    // Bar and joiner are drawn to scale beside the table's rows.
    EXPECT_EQ(apptest::compareWithGolden(c.partitionMapPanel(), "partition-map-panel"), "");
    EXPECT_EQ(apptest::compareWithGolden(c.pieChart(), "pie"), "");
    EXPECT_EQ(apptest::compareWithGolden(c.inspector(), "inspector"), "");
}
