// The pie's and the partition-map bar's answers with the real controllers
// over a four-partition disk image: a slice set to its smallest share by an
// assistive client queues a resize to the volume's minimum; a drag of the
// rim shows "Current size: ..." in the status bar and queues the size it
// ends at, or nothing when released where it started; a refused resize
// leaves the slice as it was; the bar is told every partition of the map in map
// order, its bytes as sgdisk reads them.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>

#include <cmath>
#include <regex>

#include "AppTestSupport.h"
#include "FourPartitionDisk.h"
#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartResizeOperation.h"

using apptest::AppHarness;
using apptest::FourPartitionDisk;

namespace {

size_t queuedCount(AppHarness& h) {
    auto ops = h.partMapController->operations();
    return ops ? ops->size() : 0;
}

std::shared_ptr<PartResizeOperation> lastResize(AppHarness& h) {
    auto ops = h.partMapController->operations();
    if (!ops || ops->empty()) return nullptr;
    return std::dynamic_pointer_cast<PartResizeOperation>(ops->back());
}

int sliceNamed(QVMainController& c, const std::string& name) {
    const auto& list = c.partitionList();
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].name == name) return int(i);
    return -1;
}

// The four-partition disk, launched, with the volume's limits known.
struct Launched {
    AppHarness h{FourPartitionDisk::kBlocks};
    testkit::TempDir files{"qv-pie"};
    QVMainController* c = nullptr;
    int fat = -1;

    bool start() {
        if (!FourPartitionDisk::make(h, files.path())) return false;
        c = &h.launch();
        if (!h.waitForSelectedDisk() || !c->currentMap().isMap()) return false;
        return QTest::qWaitFor([&] {
            fat = sliceNamed(*c, "Files");
            return fat >= 0 && c->partitionList()[size_t(fat)].minSize < c->partitionList()[size_t(fat)].size;
        }, 20000);
    }
    const QVPartitionEntry& entry() const { return c->partitionList()[size_t(fat)]; }
};

}  // namespace

TEST(PieDataSource, TheSmallestShareOfTheFATSliceQueuesTheVolumesMinimum) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    Launched l;
    ASSERT_TRUE(l.start());
    QVMainController& c = *l.c;
    HVFancyPieView* pie = c.pieChart();
    ASSERT_EQ(c.pieViewCanResizeSlice(pie, l.fat), std::optional<bool>(true));
    const uint64_t minimum = c.currentMap().map->partitionByID(l.entry().partitionID)->minimumSize();
    ASSERT_EQ(l.entry().minSize, minimum * 512);
    // The volume's own limit: room for its files, less than its size.
    EXPECT_GT(minimum * 512, 300000u + 108894u);
    EXPECT_LT(minimum, FourPartitionDisk::kFatBlocks);
    // The slices are sliders to assistive clients.
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(pie);
    ASSERT_TRUE(chart);
    ASSERT_EQ(chart->childCount(), int(c.partitionList().size()));
    QAccessibleInterface* slice = chart->child(l.fat);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->role(), QAccessible::Slider);
    QAccessibleValueInterface* value = slice->valueInterface();
    ASSERT_TRUE(value);
    value->setCurrentValue(value->minimumValue());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastResize(l.h) != nullptr; }, 5000));
    EXPECT_EQ(lastResize(l.h)->size(), minimum);
    EXPECT_EQ(queuedCount(l.h), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return l.entry().size == minimum * 512; }, 5000)) << "the list is rebuilt";
}

TEST(PieDataSource, DraggingTheRimShowsTheResizeTextAndQueuesWhereItEnds) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    Launched l;
    ASSERT_TRUE(l.start());
    QVMainController& c = *l.c;
    HVFancyPieView* pie = c.pieChart();
    const QVPartitionEntry e = l.entry();
    HVStatusBarTextField* text = c.pieResizeStatusText();
    EXPECT_FALSE(text->isVisible());

    c.pieViewWillResizeSlice(pie, l.fat);
    EXPECT_TRUE(text->isVisible());
    const QString startText = text->text().plainText();
    EXPECT_TRUE(startText.startsWith("Current size: 64.00 MB (Min. ")) << startText.toStdString();
    EXPECT_TRUE(startText.endsWith(" free)")) << startText.toStdString();
    // Half way to the largest share: the label and the status text follow.
    const float thumb = (e.pieSize + e.pieMaxSize) / 2;
    const uint64_t n = c.calculateSizeForSlice(l.fat, thumb);
    EXPECT_GT(n, e.size);
    EXPECT_LT(n, e.maxSize);
    EXPECT_EQ(n % c.currentMap().map->realBlockSize(), 0u);
    const uint64_t rounded = c.currentMap().map->partitionByID(e.partitionID)->roundSizeInBytes(n) / 512;
    const auto label = c.pieViewLiveResizeLabelForSliceWithThumbPosition(pie, l.fat, thumb);
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->plainText().endsWith("\nFiles")) << label->plainText().toStdString();
    EXPECT_NE(text->text().plainText(), startText);
    // The free area shrinks by what the slice takes.
    const auto freeLabel = c.pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(pie, l.fat, thumb);
    ASSERT_TRUE(freeLabel);
    EXPECT_TRUE(freeLabel->plainText().endsWith("\nFree space"));
    // Growing follows the pointer; shrinking snaps to what the partition can become.
    EXPECT_EQ(c.pieViewSizeOfSliceWithThumbPosition(pie, l.fat, thumb), std::optional<float>(thumb));
    EXPECT_LE(*c.pieViewSizeOfSliceWithThumbPosition(pie, l.fat, 0.0f), e.pieSize);

    // Released where it started: nothing queued, the status bar as before.
    c.pieViewDidResizeSliceNewSize(pie, l.fat, e.pieSize);
    EXPECT_FALSE(text->isVisible());
    // The status bar's own items are back, Go and the free space included.
    for (const char* name : {"warningsStatusText", "freeSpaceText", "goButton"}) {
        QWidget* item = c.mainWindow()->findChild<QWidget*>(name);
        ASSERT_TRUE(item) << name;
        EXPECT_TRUE(item->isVisible()) << name;
    }
    EXPECT_FALSE(c.statusBarProgressView()->isVisible()) << "no analysis runs";
    QTest::qWait(50);
    EXPECT_EQ(queuedCount(l.h), 0u);

    // Released half way up: that size, in blocks, as the volume rounds it.
    c.pieViewWillResizeSlice(pie, l.fat);
    c.pieViewDidResizeSliceNewSize(pie, l.fat, thumb);
    EXPECT_FALSE(text->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastResize(l.h) != nullptr; }, 5000));
    EXPECT_LE(n / 512 - rounded, 8u) << "a cluster at most";
    EXPECT_EQ(lastResize(l.h)->size(), rounded);
}

TEST(PieDataSource, AMouseDragOfTheHandleQueuesASizeWithinTheLimits) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    Launched l;
    ASSERT_TRUE(l.start());
    QVMainController& c = *l.c;
    HVFancyPieView* pie = c.pieChart();
    c.mainWindow()->resize(900, 640);
    c.mainWindow()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.mainWindow()));
    const QVPartitionEntry e = l.entry();
    c.setSelectedPartitionByID(e.partitionID);
    pie->finishAnimationsNow();
    const QPointF handle = pie->sliderHandleBoundingPath().boundingRect().center();
    ASSERT_FALSE(handle.isNull());
    // Along the rim by a tenth of a turn, one way and then the other: one of
    // them shrinks the slice, the other grows it.
    const QPointF centre = QRectF(pie->rect()).center();
    auto turned = [&](double turn) {
        const QPointF d = handle - centre;
        const double a = turn * 2 * M_PI;
        return (centre + QPointF(d.x() * std::cos(a) - d.y() * std::sin(a), d.x() * std::sin(a) + d.y() * std::cos(a)))
            .toPoint();
    };
    QTest::mousePress(pie, Qt::LeftButton, {}, handle.toPoint());
    ASSERT_TRUE(pie->isResizingSlice());
    EXPECT_TRUE(c.pieResizeStatusText()->isVisible());
    for (double turn : {0.02, 0.05, 0.1}) QTest::mouseMove(pie, turned(turn));
    EXPECT_TRUE(c.pieResizeStatusText()->text().plainText().startsWith("Current size: "));
    QTest::mouseRelease(pie, Qt::LeftButton, {}, turned(0.1));
    EXPECT_FALSE(pie->isResizingSlice());
    EXPECT_FALSE(c.pieResizeStatusText()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastResize(l.h) != nullptr; }, 5000));
    const uint64_t queued = lastResize(l.h)->size() * 512;
    EXPECT_NE(queued, e.size);
    EXPECT_GE(queued, e.minSize);
    EXPECT_LE(queued, e.maxSize);
}

TEST(PieDataSource, ARefusedResizeAlertsOnceAndPutsTheSliceBack) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    Launched l;
    ASSERT_TRUE(l.start());
    QVMainController& c = *l.c;
    const int alpha = sliceNamed(c, "Alpha");
    ASSERT_GE(alpha, 0);
    const QVPartitionEntry before = c.partitionList()[size_t(alpha)];
    // Its largest share gives its maximum; a size past the disk is refused.
    EXPECT_EQ(c.calculateSizeForSlice(alpha, before.pieMaxSize), before.maxSize);
    c.resizePartitionWithID(before.partitionID, FourPartitionDisk::kBlocks * 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return l.h.alert() != nullptr; }, 5000));
    EXPECT_EQ(l.h.alert()->text(), "Unable to resize partition.");
    ASSERT_TRUE(l.h.press("OK"));
    EXPECT_EQ(queuedCount(l.h), 0u);
    EXPECT_EQ(c.partitionList()[size_t(alpha)].pieSize, before.pieSize);
}

TEST(PartitionMapBarSource, TheBarIsToldEveryPartitionInMapOrderAsSgdiskReadsIt) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    Launched l;
    ASSERT_TRUE(l.start());
    QVMainController& c = *l.c;
    QVPartitionMapView* bar = c.partitionMapView();
    EXPECT_EQ(c.diskSizeForPartitionMapView(bar), FourPartitionDisk::kBlocks * 512);
    const auto& parts = c.currentMap().map->partitions();
    ASSERT_EQ(c.numberOfPartitionsInPartitionMapView(bar), parts.size());
    // sgdisk's first and last sectors of each partition, by number.
    std::map<uint64_t, uint64_t> sgdisk;  // first byte -> size in bytes
    const std::string listing = testkit::run("sgdisk -p " + testkit::quote(l.h.image)).out;
    const std::regex row("^\\s+\\d+\\s+(\\d+)\\s+(\\d+)\\s");
    for (const std::string& line : testkit::lines(listing)) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            sgdisk[std::stoull(m[1]) * 512] = (std::stoull(m[2]) - std::stoull(m[1]) + 1) * 512;
    }
    ASSERT_EQ(sgdisk.size(), 4u);
    uint64_t previousEnd = 0;
    size_t normal = 0;
    for (unsigned i = 0; i < parts.size(); i++) {
        const auto info = c.partitionMapViewPartitionInfoAtIndex(bar, i);
        ASSERT_TRUE(info);
        const uint64_t start = info->at("Start").uint64Value(), size = info->at("Size").uint64Value();
        EXPECT_GE(start, previousEnd) << "map order";
        previousEnd = start + size;
        EXPECT_EQ(info->at("Partition ID").int64Value(), parts[i]->partitionID());
        const std::string type = info->at("Type").string();
        EXPECT_EQ(type, parts[i]->isFree() ? "Free" : "Normal");
        if (type == "Normal") {
            normal++;
            ASSERT_TRUE(sgdisk.count(start)) << start;
            EXPECT_EQ(sgdisk[start], size);
        }
    }
    EXPECT_EQ(normal, 4u);
    EXPECT_FALSE(c.partitionMapViewPartitionInfoAtIndex(bar, unsigned(parts.size())));
    // The bar's rectangle of "Files" sits at its share of the disk, from the top.
    const int32_t files = c.partitionList()[size_t(l.fat)].partitionID;
    bar->reloadData();
    const QRectF r = bar->rectForPartition(files);
    const double inner = bar->height() - 2;
    EXPECT_NEAR(r.top(), 1 + inner * double(FourPartitionDisk::kFatBase) / double(FourPartitionDisk::kBlocks), 1e-3);
    EXPECT_NEAR(r.height(), inner * double(FourPartitionDisk::kFatBlocks) / double(FourPartitionDisk::kBlocks), 1e-3);
}
