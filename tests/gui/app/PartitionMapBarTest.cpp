// The partition-map bar, its joiner and scroll view on their own, over a
// data source of the test's: rectangles with the disk's start at the top,
// entries loaded lazily and coloured by kind with alternating shades, the
// colour preferences read as "#RRGGBB" text, selections that announce
// themselves and redraw only what changed, clicks (the band on top wins,
// the table's refusal holds) and the joiner redrawn when the bar scrolls.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include "AppTestSupport.h"
#include "gui/app/QVBendyJoinerView.h"
#include "gui/app/QVPartitionMapScrollView.h"
#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/KitColor.h"

namespace {

struct Entry {
    uint64_t start, size;
    const char* type;
    int32_t id;
};

class Source : public QVPartitionMapViewDataSource {
public:
    uint64_t disk = 1000;
    std::vector<Entry> entries;
    int countCalls = 0, infoCalls = 0;

    unsigned numberOfPartitionsInPartitionMapView(QVPartitionMapView*) override {
        countCalls++;
        return unsigned(entries.size());
    }
    std::optional<ValueDict> partitionMapViewPartitionInfoAtIndex(QVPartitionMapView*, unsigned i) override {
        infoCalls++;
        const Entry& e = entries.at(i);
        return ValueDict{{"Start", Value(static_cast<unsigned long long>(e.start))},
                         {"Size", Value(static_cast<unsigned long long>(e.size))},
                         {"Type", Value(e.type)},
                         {"Partition ID", Value(e.id)}};
    }
    uint64_t diskSizeForPartitionMapView(QVPartitionMapView*) override { return disk; }
};

// Collects the areas a widget paints.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget* w) { w->installEventFilter(this); }
    QRegion painted;
    int paints = 0;
    void reset() {
        painted = QRegion();
        paints = 0;
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(e)->region();
            paints++;
        }
        return false;
    }
};

void settle() {
    for (int i = 0; i < 3; i++) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The bar (24 wide), the joiner (60 wide) and a table with one row per
// entry, side by side in a window of 300 by `height`.
struct Panel {
    explicit Panel(Source& source, int height = 220) {
        host.resize(300, height);
        auto* row = new QHBoxLayout(&host);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        scroll = new QVPartitionMapScrollView(&host);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setFixedWidth(24);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bar = new QVPartitionMapView;
        scroll->setWidget(bar);
        joiner = new QVBendyJoinerView(&host);
        joiner->setFixedWidth(60);
        scroll->setBendyView(joiner);
        table = new QTableView(&host);
        table->setModel(&model);
        row->addWidget(scroll);
        row->addWidget(joiner);
        row->addWidget(table, 1);
        for (size_t i = 0; i < source.entries.size(); i++)
            model.appendRow(new QStandardItem(QString::number(source.entries[i].id)));
        bar->setDataSource(&source);
        bar->setTableView(table);
        joiner->setPartitionMap(bar);
        joiner->setTableView(table);
    }
    bool show() {
        host.show();
        if (!QTest::qWaitForWindowExposed(&host)) return false;
        host.activateWindow();
        return QTest::qWaitForWindowActive(&host);
    }
    QWidget host;
    QStandardItemModel model;
    QVPartitionMapScrollView* scroll;
    QVPartitionMapView* bar;
    QVBendyJoinerView* joiner;
    QTableView* table;
};

QColor pixel(QWidget* w, QPointF at) {
    const QImage image = w->grab().toImage();
    return image.pixelColor(int(at.x() * image.devicePixelRatio()), int(at.y() * image.devicePixelRatio()));
}

}  // namespace

TEST(PartitionMapBar, RectanglesPutTheDiskStartAtTheTop) {
    const struct {
        QRectF bounds;
        uint64_t disk, start, size;
        QRectF expected;
    } table[] = {
        // A single entry as large as the disk: one point below the top to one above the bottom.
        {{0, 0, 20, 102}, 1000, 0, 1000, {1, 1, 20, 100}},
        {{0, 0, 20, 102}, 1000, 0, 250, {1, 1, 20, 25}},
        {{0, 0, 20, 102}, 1000, 750, 250, {1, 76, 20, 25}},
        {{0, 0, 20, 102}, 1000, 500, 1, {1, 51, 20, 0.1}},
        // Bounds away from the origin.
        {{5, 10, 30, 202}, 4000, 1000, 2000, {6, 61, 30, 100}},
    };
    for (const auto& row : table) {
        const QVPartitionMapViewObject o{{}, {}, row.start, row.size, 7};
        const QRectF r = o.rectForBounds(row.bounds, row.disk);
        SCOPED_TRACE(row.start);
        EXPECT_NEAR(r.x(), row.expected.x(), 1e-4);
        EXPECT_NEAR(r.y(), row.expected.y(), 1e-4);
        EXPECT_NEAR(r.width(), row.expected.width(), 1e-4);
        EXPECT_NEAR(r.height(), row.expected.height(), 1e-4);
    }
    // A disk of no size draws nothing.
    EXPECT_TRUE((QVPartitionMapViewObject{{}, {}, 0, 10, 1}.rectForBounds({0, 0, 20, 100}, 0).isNull()));
}

TEST(PartitionMapBar, EntriesLoadOnceAndTakeTheirKindsColours) {
    Source source;
    source.entries = {{0, 100, "Normal", 1}, {100, 100, "Normal", 2}, {200, 100, "Free", 3},
                      {300, 100, "Free", 4},  {400, 100, "System", 5}, {500, 100, "Anything", 6}};
    QVPartitionMapView bar;
    bar.resize(20, 200);
    bar.setDataSource(&source);
    EXPECT_FALSE(bar.isLoaded());
    EXPECT_EQ(bar.numberOfPartitions(), 6u);
    EXPECT_EQ(bar.numberOfPartitions(), 6u);
    EXPECT_EQ(source.countCalls, 1);
    EXPECT_EQ(source.infoCalls, 6);
    EXPECT_EQ(bar.diskSize(), 1000u);
    // Defaults: blue, green and yellow blended 0.3 towards white; outlines 0.3 towards black.
    const auto c = QVPartitionMapView::colours();
    EXPECT_EQ(c.normalFill, hvkit::blend(QColor(0, 0, 255), Qt::white, 0.3));
    EXPECT_EQ(c.freeFill, hvkit::blend(QColor(0, 255, 0), Qt::white, 0.3));
    EXPECT_EQ(c.systemFill, hvkit::blend(QColor(255, 255, 0), Qt::white, 0.3));
    EXPECT_EQ(c.normalFrame, hvkit::blend(c.normalFill, Qt::black, 0.3));
    EXPECT_EQ(bar.colorForIndex(0), c.normalFill);
    // Odd entries are lighter than even ones of the same kind; their outlines are not.
    EXPECT_EQ(bar.colorForIndex(1), hvkit::blend(c.normalFill, Qt::white, 0.3));
    EXPECT_EQ(bar.colorForIndex(2), c.freeFill);
    EXPECT_EQ(bar.colorForIndex(3), hvkit::blend(c.freeFill, Qt::white, 0.3));
    EXPECT_EQ(bar.frameColorForIndex(3), c.freeFrame);
    EXPECT_EQ(bar.colorForIndex(4), c.systemFill);
    EXPECT_EQ(bar.colorForPartition(6), hvkit::blend(c.normalFill, Qt::white, 0.3));
    EXPECT_FALSE(bar.colorForIndex(6).isValid());
    EXPECT_EQ(bar.indexFromID(5), 4u);
    EXPECT_EQ(bar.indexFromID(99), 6u);
    // Reloading drops the entries until they are needed again.
    bar.reloadData();
    EXPECT_FALSE(bar.isLoaded());
    EXPECT_EQ(bar.indexFromID(5), 0u) << "indexFromID does not load";
    const QRectF fifth = bar.rectForPartition(5);
    EXPECT_NEAR(fifth.top(), 1 + 198 * 0.4, 1e-4);
    EXPECT_NEAR(fifth.height(), 198 * 0.1, 1e-4);
    EXPECT_EQ(source.countCalls, 2);
}

TEST(PartitionMapBar, ColourPreferencesAreRGBTextOrTheDefault) {
    QSettings settings(QString::fromStdString(testkit::TempDir("qv-bar").file("c.conf")), QSettings::IniFormat);
    QVUserDefaults defaults(&settings);
    defaults.setObject("normalPartitionColor", "#102030");
    defaults.setObject("freeSpaceColor", "green");                        // a name, not #RRGGBB
    defaults.setObject("systemPartitionColor", QByteArray("\x04\x0bstreamtyped", 13));  // archived data
    Source source;
    source.entries = {{0, 500, "Normal", 1}, {500, 500, "Free", 2}};
    QVPartitionMapView bar;
    bar.setUserDefaults(&defaults);
    bar.setDataSource(&source);
    bar.numberOfPartitions();
    const auto c = QVPartitionMapView::colours();
    EXPECT_EQ(c.normalFill, QColor(0x10, 0x20, 0x30));
    EXPECT_EQ(c.freeFill, hvkit::blend(QColor(0, 255, 0), Qt::white, 0.3));
    EXPECT_EQ(c.systemFill, hvkit::blend(QColor(255, 255, 0), Qt::white, 0.3));
    const struct {
        QVariant text;
        bool read;
    } table[] = {{"#A0b1C2", true}, {"#a0b1c", false}, {"#a0b1c2d3", false}, {" #a0b1c2", false}, {42, false}, {{}, false}};
    for (const auto& row : table)
        EXPECT_EQ(QVPartitionMapView::colourFromText(row.text, Qt::red) != QColor(Qt::red), row.read)
            << row.text.toString().toStdString();
}

TEST(PartitionMapBar, SelectingAnnouncesOnceAndRedrawsOnlyTheTwoEntries) {
    Source source;
    source.entries = {{0, 250, "Normal", 10}, {250, 250, "Normal", 11}, {500, 250, "Free", 12}, {750, 250, "Normal", 13}};
    Panel panel(source, 400);
    ASSERT_TRUE(panel.show());
    settle();
    PaintRecorder recorder(panel.bar);
    QSignalSpy changed(panel.bar, &QVPartitionMapView::selectionDidChange);
    panel.bar->setSelectedPartition(11);
    settle();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(panel.bar->selectedPartition(), 11);
    const QRect second = panel.bar->rectForPartition(11).toAlignedRect().adjusted(-1, -1, 1, 1);
    EXPECT_TRUE(second.contains(recorder.painted.boundingRect())) << "only the newly selected entry";
    EXPECT_GT(recorder.paints, 0);
    // The selected entry is lighter.
    const QPointF middle = panel.bar->rectForPartition(11).center();
    EXPECT_EQ(pixel(panel.bar, middle).rgb(), hvkit::blend(panel.bar->colorForPartition(11), Qt::white, 0.6).rgb());
    // The same ID again: no announcement, nothing redrawn.
    recorder.reset();
    panel.bar->setSelectedPartition(11);
    settle();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(recorder.paints, 0);
    // Another: both rectangles, nothing else.
    recorder.reset();
    panel.bar->setSelectedPartition(13);
    settle();
    EXPECT_EQ(changed.count(), 2);
    const QRegion both = QRegion(second) + panel.bar->rectForPartition(13).toAlignedRect().adjusted(-1, -1, 1, 1);
    EXPECT_TRUE((recorder.painted - both).isEmpty());
    EXPECT_FALSE(recorder.painted.contains(panel.bar->rectForPartition(10).center().toPoint()));
    // An ID that is not in the list: the whole bar, nothing highlighted.
    recorder.reset();
    panel.bar->setSelectedPartition(99);
    settle();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_TRUE(recorder.painted.contains(panel.bar->rect()));
    EXPECT_EQ(pixel(panel.bar, panel.bar->rectForPartition(13).center()).rgb(), panel.bar->colorForPartition(13).rgb());
}

TEST(PartitionMapBar, ClicksSelectTheEntryUnderThePointerUnlessTheTableRefuses) {
    Source source;
    // A gap between the second and third entries.
    source.entries = {{0, 200, "Normal", 1}, {200, 300, "Normal", 2}, {700, 300, "Free", 3}};
    // A bar never loaded has nothing to hit.
    {
        QVPartitionMapView unloaded;
        unloaded.resize(20, 100);
        unloaded.setDataSource(&source);
        unloaded.setSelectedPartition(2);
        QTest::mouseClick(&unloaded, Qt::LeftButton, {}, QPoint(10, 30));
        EXPECT_EQ(unloaded.selectedPartition(), -1);
        EXPECT_FALSE(unloaded.isLoaded());
    }
    Panel panel(source, 400);
    ASSERT_TRUE(panel.show());
    settle();
    panel.host.activateWindow();
    QTest::mouseClick(panel.bar, Qt::LeftButton, {}, panel.bar->rectForPartition(2).center().toPoint());
    EXPECT_EQ(panel.bar->selectedPartition(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.table->hasFocus(); }, 5000));
    // The gap clears the selection.
    QTest::mouseClick(panel.bar, Qt::LeftButton, {}, QPoint(10, int(panel.bar->height() * 0.6)));
    EXPECT_EQ(panel.bar->selectedPartition(), -1);
    // The table's delegate refuses row 2: the selection and the focus stay.
    panel.bar->setSelectedPartition(1);
    QLineEdit elsewhere(&panel.host);
    elsewhere.show();
    elsewhere.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return elsewhere.hasFocus(); }, 5000));
    std::vector<int> asked;
    panel.bar->setShouldSelectRow([&](int row) {
        asked.push_back(row);
        return row != 2;
    });
    QTest::mouseClick(panel.bar, Qt::LeftButton, {}, panel.bar->rectForPartition(3).center().toPoint());
    EXPECT_EQ(asked, std::vector<int>{2});
    EXPECT_EQ(panel.bar->selectedPartition(), 1);
    EXPECT_TRUE(elsewhere.hasFocus());
}

TEST(PartitionMapBar, AnEmptySourceShowsOnlyTheBackgroundAndClicksClear) {
    Source source;
    Panel panel(source);
    ASSERT_TRUE(panel.show());
    settle();
    const QColor background = panel.bar->palette().color(QPalette::Window);
    for (QWidget* w : {static_cast<QWidget*>(panel.bar), static_cast<QWidget*>(panel.joiner)}) {
        const QImage image = w->grab().toImage();
        int other = 0;
        for (int y = 0; y < image.height(); y++)
            for (int x = 0; x < image.width(); x++)
                if (image.pixelColor(x, y) != background) other++;
        EXPECT_EQ(other, 0) << w->metaObject()->className();
    }
    panel.bar->setSelectedPartition(4);
    panel.joiner->setSelectedPartition(0);
    QTest::mouseClick(panel.bar, Qt::LeftButton, {}, QPoint(10, 50));
    QTest::mouseClick(panel.joiner, Qt::LeftButton, {}, QPoint(30, 50));
    EXPECT_EQ(panel.bar->selectedPartition(), -1);
    EXPECT_EQ(panel.joiner->selectedPartition(), -1);
}

TEST(BendyJoiner, ClicksGoToTheHighestBandUnderThePointer) {
    Source source;
    // Entry 1 lies inside entry 0 on the bar: their bands overlap near it.
    source.entries = {{0, 1000, "Normal", 1}, {400, 200, "Normal", 2}, {900, 100, "Free", 3}};
    Panel panel(source, 400);
    ASSERT_TRUE(panel.show());
    settle();
    // Entry 1's rectangle on the bar, in the joiner's coordinates.
    const QRectF s1 = panel.bar->rectForPartition(2).translated(
        panel.joiner->mapFrom(&panel.host, panel.bar->mapTo(&panel.host, QPointF(0, 0))));
    const QPointF nearBar(2, s1.center().y());
    ASSERT_TRUE(panel.joiner->bandForPartition(0).contains(nearBar));
    ASSERT_TRUE(panel.joiner->bandForPartition(1).contains(nearBar));
    EXPECT_EQ(panel.joiner->rowAt(nearBar), 1);
    QSignalSpy changed(panel.joiner, &QVBendyJoinerView::selectionDidChange);
    QTest::mouseClick(panel.joiner, Qt::LeftButton, {}, nearBar.toPoint());
    EXPECT_EQ(panel.joiner->selectedPartition(), 1);
    EXPECT_EQ(changed.count(), 1);
    // Its band runs from its bar rectangle to its table row.
    const QRectF bounds = panel.joiner->boundsForPartition(1);
    const QRect row = panel.table->visualRect(panel.model.index(1, 0));
    const QPointF rowTop = panel.joiner->mapFrom(&panel.host, panel.table->viewport()->mapTo(&panel.host, QPointF(row.topLeft())));
    EXPECT_DOUBLE_EQ(bounds.top(), std::min(s1.top(), rowTop.y()));
    EXPECT_DOUBLE_EQ(bounds.bottom(), std::max(s1.bottom(), rowTop.y() + row.height()));
    EXPECT_EQ(bounds.width(), panel.joiner->width());
    // The refusal of the table's delegate leaves the selection.
    panel.joiner->setShouldSelectRow([](int row) { return row != 0; });
    const QPointF onlyBand0(panel.joiner->width() - 2.0, rowTop.y() - row.height() / 2.0);
    ASSERT_EQ(panel.joiner->rowAt(onlyBand0), 0);
    QTest::mouseClick(panel.joiner, Qt::LeftButton, {}, onlyBand0.toPoint());
    EXPECT_EQ(panel.joiner->selectedPartition(), 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST(BendyJoiner, SelectionPastTheEndAnnouncesOnlyALeavingRowAndRedrawsTwoBands) {
    Source source;
    source.entries = {{0, 250, "Normal", 1}, {250, 250, "Normal", 2}, {500, 250, "Normal", 3}, {750, 250, "Free", 4}};
    Panel panel(source, 400);
    ASSERT_TRUE(panel.show());
    settle();
    PaintRecorder recorder(panel.joiner);
    QSignalSpy changed(panel.joiner, &QVBendyJoinerView::selectionDidChange);
    panel.joiner->setSelectedPartition(1);
    settle();
    EXPECT_EQ(changed.count(), 1);
    recorder.reset();
    panel.joiner->setSelectedPartition(2);
    settle();
    EXPECT_EQ(changed.count(), 2);
    const QRegion two = QRegion(panel.joiner->boundsForPartition(1).toAlignedRect().adjusted(0, -1, 0, 1)) +
                        panel.joiner->boundsForPartition(2).toAlignedRect().adjusted(0, -1, 0, 1);
    EXPECT_TRUE((recorder.painted - two).isEmpty());
    // The last band's end at the bottom of the bar was left alone.
    EXPECT_FALSE(recorder.painted.contains(QPoint(3, panel.joiner->height() - 3)));
    // Past the end from a valid row: announced, highlights nothing.
    panel.joiner->setSelectedPartition(9);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(panel.joiner->selectedPartition(), 9);
    // From past the end to past the end: nothing to announce.
    panel.joiner->setSelectedPartition(7);
    EXPECT_EQ(changed.count(), 3);
    panel.joiner->setSelectedPartition(-1);
    EXPECT_EQ(changed.count(), 3);
}

TEST(BendyJoiner, ScrollingTheBarRedrawsTheJoiner) {
    Source source;
    source.entries = {{0, 500, "Normal", 1}, {500, 500, "Normal", 2}};
    Panel panel(source, 200);
    panel.scroll->setWidgetResizable(false);
    panel.bar->resize(24, 600);
    ASSERT_TRUE(panel.show());
    settle();
    PaintRecorder recorder(panel.joiner);
    // The band starts at the top of its bar rectangle, which moves up with the scroll.
    const qreal before = panel.joiner->bandForPartition(1).elementAt(0).y;
    panel.scroll->verticalScrollBar()->setValue(100);
    settle();
    EXPECT_GT(recorder.paints, 0);
    EXPECT_NEAR(panel.joiner->bandForPartition(1).elementAt(0).y, before - 100, 0.5);
}
