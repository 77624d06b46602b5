// The partition views over a disk image, with the real controllers: the
// partition table against sfdisk's reading of the map, one selection kept in
// step across the partition-map table, the partition table and the pie,
// names shown as they are written, the partition-map panel's columns at its
// default frame, the bezel's message for a disk without a
// recognised map (writable or not), an unreadable or refused disk and a map
// awaiting repair, the partition-map table's edits and row drags on an Apple
// map, and size units that follow the preferences.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTableView>

#include <cerrno>
#include <cstring>

#include "AppTestSupport.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/mover/PartitionMover.h"
#include "gui/app/QVPartitionMapTableModel.h"
#include "gui/app/QVPartitionTableModel.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/kit/HVBezelView.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/UnitTextDelegate.h"
#include "gui/kit/UnitTextField.h"

using apptest::AppHarness;

namespace {

// Pictures of the views, for looking at.
void shot(QWidget* w, const QString& name) {
    QDir().mkpath("shots");
    w->grab().save("shots/offscreen-" + name + ".png");
}

QTableView* table(QVMainController& c, const char* outlet) {
    for (QWidget* top : {static_cast<QWidget*>(c.mainWindow()), static_cast<QWidget*>(c.partitionMapPanel())})
        if (auto* t = top->findChild<QTableView*>(outlet)) return t;
    return nullptr;
}

std::vector<std::string> column(QTableView* t, int col, int role = Qt::DisplayRole) {
    std::vector<std::string> out;
    for (int r = 0; r < t->model()->rowCount(); r++)
        out.push_back(t->model()->index(r, col).data(role).toString().toStdString());
    return out;
}

int selectedRow(QTableView* t) {
    const auto rows = t->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.first().row() : (rows.isEmpty() ? -1 : -2);
}

// "name<TAB>bytes" for each partition sfdisk reads, in table order.
std::vector<std::string> sfdiskNamesAndSizes(const std::string& image) {
    const auto r = testkit::run("sfdisk -J " + testkit::quote(image) +
                                    " | /usr/bin/python3 -c 'import json,sys\n"
                                    "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
                                    "    print(p.get(\"name\",\"\") + \"\\t\" + str(p[\"size\"] * 512))'",
                                false);
    return testkit::lines(r.out);
}

bool bezelShows(QVMainController& c, QWidget* view) {
    return QTest::qWaitFor([&] { return c.bezelMessage() == view && view->isVisible(); }, 5000);
}

}  // namespace

TEST(PartitionViews, TablesMatchTheMapAndOneSelectionRunsThroughEveryView) {
    if (!testkit::have_tool("sgdisk") || !testkit::have_tool("sfdisk")) GTEST_SKIP() << "needs sgdisk and sfdisk (gdisk, fdisk)";
    AppHarness h;
    // Three named partitions, one name that would be markup and a format.
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -c1:Alpha -t1:0700 -n2:0:+24M -c2:'Beta <b>50%s</b>' -n3:0:+4M "
                           "-c3:Gamma -t3:8300 " + testkit::quote(h.image)).status,
              0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QTableView* parts = table(c, "partitionTable");
    QTableView* map = table(c, "partitionMapTableView");
    ASSERT_TRUE(parts && map);

    // The partition table: sfdisk's names and sizes, in order.
    std::vector<std::string> shown;
    for (int r = 0; r < parts->model()->rowCount(); r++)
        shown.push_back(parts->model()->index(r, QVPartitionTableModel::NameColumn).data().toString().toStdString() +
                        "\t" +
                        std::to_string(parts->model()->index(r, QVPartitionTableModel::SizeColumn).data(Qt::EditRole).toULongLong()));
    EXPECT_EQ(shown, sfdiskNamesAndSizes(h.image));
    EXPECT_EQ(column(parts, QVPartitionTableModel::SizeColumn, Qt::AccessibleDescriptionRole)[1], "25165824 bytes");
    EXPECT_EQ(column(parts, QVPartitionTableModel::SizeColumn)[0], "8.00 MB");
    EXPECT_EQ(c.pieChart()->sliceCount(), 3);
    EXPECT_EQ(column(map, QVPartitionMapTableModel::NameColumn),
              (std::vector<std::string>{"Alpha", "Beta <b>50%s</b>", "Gamma"}));
    // Three colours, all different; shares sum with the free space's to one.
    EXPECT_NE(c.partitionList()[0].color, c.partitionList()[1].color);
    EXPECT_NE(c.partitionList()[1].color, c.partitionList()[2].color);
    double shares = c.freeSpaceSize() / c.totalPieSize();
    for (const auto& e : c.partitionList()) shares += e.pieSize;
    EXPECT_NEAR(shares, 1.0, 1e-5);
    EXPECT_EQ(c.bezelMessage(), nullptr);
    EXPECT_TRUE(c.pieChart()->isEnabledForInput());

    // A row chosen in the partition-map table is the partition everywhere.
    QSignalSpy selected(&c, &QVMainController::selectedPartitionChanged);
    map->selectionModel()->select(map->model()->index(1, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(selectedRow(parts), 1);
    EXPECT_EQ(c.pieChart()->selectedSlice(), 1);
    ASSERT_TRUE(c.selectedPartition());
    EXPECT_EQ(c.selectedPartition()->storedName().value_or(""), "Beta <b>50%s</b>");
    ASSERT_GE(selected.count(), 1);
    // A slice chosen in the pie, and a row of the partition table.
    c.pieChart()->setSelectedSlice(2);
    EXPECT_EQ(selectedRow(map), 2);
    EXPECT_EQ(selectedRow(parts), 2);
    parts->selectionModel()->select(parts->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(selectedRow(map), 0);
    EXPECT_EQ(c.pieChart()->selectedSlice(), 0);
    // The selection survives a rebuild of the views.
    c.sortOutViewsAfterDiskChange();
    EXPECT_EQ(selectedRow(map), 0);
    EXPECT_EQ(c.selectedPartitionID(), c.partitionList()[0].partitionID);

    c.togglePartitionMapPanel();
    QTest::qWait(50);
    shot(c.mainWindow(), "partitions-main");
    shot(c.partitionMapPanel(), "partitions-map-panel");
}

TEST(PartitionViews, SystemPartitionsAreInThePartitionMapTableOnly) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -c1:EFI -t1:ef00 -n2:0:+16M -c2:Data " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QTableView* parts = table(c, "partitionTable");
    QTableView* map = table(c, "partitionMapTableView");
    EXPECT_EQ(column(parts, QVPartitionTableModel::NameColumn), (std::vector<std::string>{"Data"}));
    EXPECT_EQ(column(map, QVPartitionMapTableModel::NameColumn), (std::vector<std::string>{"EFI", "Data"}));
    EXPECT_EQ(c.pieChart()->sliceCount(), 1);
    // Chosen in the map table, the hidden partition is selected there alone.
    map->selectionModel()->select(map->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(c.selectedPartition());
    EXPECT_EQ(c.selectedPartition()->storedName().value_or(""), "EFI");
    EXPECT_EQ(selectedRow(parts), -1);
    EXPECT_EQ(c.pieChart()->selectedSlice(), -1);
}

TEST(PartitionViews, ThePartitionMapPanelsColumnsFitTheirTitlesAndKeepAUsersWidths) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -c1:Alpha -n2:0:+24M -c2:Gamma -t2:8300 " + testkit::quote(h.image))
                  .status,
              0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    c.togglePartitionMapPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.partitionMapPanel()));
    QTableView* map = table(c, "partitionMapTableView");
    ASSERT_TRUE(map);
    QHeaderView* header = map->horizontalHeader();
    ASSERT_EQ(map->model()->rowCount(), 2);
    // At the panel's default frame every title shows whole, no column runs
    // past the table's edge, and the names and start blocks fit.
    const int columns = map->model()->columnCount();
    for (int col = 0; col < columns; col++) {
        const QString title = map->model()->headerData(col, Qt::Horizontal).toString();
        SCOPED_TRACE(title.toStdString());
        EXPECT_GE(map->columnWidth(col), header->sectionSizeHint(col));
        EXPECT_LE(map->columnViewportPosition(col) + map->columnWidth(col), map->viewport()->width());
        if (col != QVPartitionMapTableModel::NameColumn && col != QVPartitionMapTableModel::StartColumn) continue;
        for (int row = 0; row < map->model()->rowCount(); row++) {
            const QModelIndex cell = map->model()->index(row, col);
            QStyleOptionViewItem option;
            option.initFrom(map->viewport());
            option.widget = map;
            option.font = map->font();
            EXPECT_LE(map->itemDelegateForIndex(cell)->sizeHint(option, cell).width(), map->columnWidth(col))
                << cell.data().toString().toStdString();
        }
    }
    shot(c.partitionMapPanel(), "partition-map-columns");
    // A width the user gives a column outlives the views' rebuilds.
    header->resizeSection(QVPartitionMapTableModel::TypeColumn, 150);
    c.sortOutViewsAfterDiskChange();
    EXPECT_EQ(map->columnWidth(QVPartitionMapTableModel::TypeColumn), 150);
}

namespace {

// Leaves the image as a move that was interrupted just after it began: the
// record the mover writes when it starts is on the disk, nothing moved yet.
bool markInterruptedMove(const std::string& image, uint64_t blocks) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    hv_fd* h = hv_fd_create(fd);
    bool ok = false;
    {
        auto cache = DiskCache::diskCacheWithFileDescriptor(h);
        auto dev = std::make_shared<FixedMapDevice>(image, blocks * 512, 512);
        auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(dev);
        if (cache && map->readPartitionMapWithDiskCache(cache.get()) == 0 && !map->partitions().empty()) {
            PartitionMoves moves;
            moves.bases[map->partitions()[0]->partitionID()] = 40960;
            auto op = GroupPartMoveOperation::groupMoveOperationForDevice(dev, moves);
            op->setPartitionMapBefore(PartMapValue::of(map));
            PartitionMover mover(*op, *cache, *map);
            ok = mover.sourceMap().willStartGroupMoveOperation(mover);
            ok = cache->flush() && ok;
        }
    }
    hv_fd_close(h);
    return ok;
}

}  // namespace

TEST(PartitionViews, TheBezelSaysWhyAMapIsNotShown) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    const struct Case {
        const char* name;
        bool gpt, repair, readOnly;
        int openError;  // the error of every open of the disk, 0 for none
        const char* view;
        const char* title;
    } cases[] = {
        {"blank", false, false, false, 0, "notRecognisedView", "No partition map recognised"},
        {"blank read-only", false, false, true, 0, "notRecognisedROView", "No partition map recognised"},
        {"refused", true, false, false, EACCES, "notAuthorisedView", "This disk is locked"},
        {"unreadable", true, false, false, EIO, "unreadableView", "Unable to read disk"},
        {"repair", true, true, false, 0, "repairView", "An interrupted move needs repair"},
        {"repair read-only", true, true, true, 0, "repairView", "An interrupted move needs repair"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AppHarness h;
        if (k.gpt) {
            ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -c1:Data " + testkit::quote(h.image)).status, 0);
        }
        if (k.repair) {
            ASSERT_TRUE(markInterruptedMove(h.image, 131072));
        }
        if (k.readOnly) h.sysfs->set(AppHarness::kDiskName, "ro", "1");
        QVMainController& c = h.launch([&](QVMainControllerOptions& o) {
            if (!k.openError) return;
            const int e = k.openError;
            o.openDevice = [e](const std::string&, int) {
                errno = e;
                return -1;
            };
        });
        ASSERT_TRUE(h.waitForSelectedDisk());
        QWidget* view = c.mainWindow()->findChild<QWidget*>(k.view);
        ASSERT_TRUE(view);
        ASSERT_TRUE(bezelShows(c, view)) << "shows " << (c.bezelMessage() ? c.bezelMessage()->objectName().toStdString() : "nothing");
        auto* title = view->findChild<QLabel*>(QString(k.view) + "Title");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), k.title);
        EXPECT_FALSE(c.pieChart()->isEnabledForInput());
        // No label of the pie shows through the message.
        EXPECT_FALSE(c.pieChart()->emptyLabel());
        for (int i = 0; i < c.pieChart()->sliceCount(); i++) {
            const auto& label = c.pieChart()->slice(i)->label();
            EXPECT_TRUE(!label || label->isEmpty()) << "slice " << i << ": " << label->plainText().toStdString();
        }
        // No partition can be chosen while the message is up.
        c.setSelectedPartitionByID(1);
        EXPECT_EQ(c.selectedPartitionID(), -1);
        if (k.openError == EACCES) {
            EXPECT_EQ(c.diskLockState(), 0);
        }
        // The scheme: its read-only twin while the disk is locked, else the
        // pop-up.
        auto* scheme = c.mainWindow()->findChild<QWidget*>("diskScheme");
        auto* twin = c.mainWindow()->findChild<QWidget*>("diskSchemeWhenUnauthorised");
        ASSERT_TRUE(scheme && twin);
        EXPECT_EQ(twin->isVisibleTo(twin->parentWidget()), c.diskLockState() == 0);
        EXPECT_EQ(scheme->isVisibleTo(scheme->parentWidget()), c.diskLockState() != 0);
        if (k.openError == EIO) {
            auto* reason = view->findChild<QLabel*>("unreadableReason");
            ASSERT_TRUE(reason);
            EXPECT_EQ(reason->text().toStdString(), std::strerror(EIO));
        }
        if (k.repair) {
            auto* add = view->findChild<QPushButton*>("repairViewAddRepairOpButton");
            ASSERT_TRUE(add);
            EXPECT_EQ(add->isEnabled(), !k.readOnly);
            EXPECT_EQ(c.partitionMapTableView()->model()->rowCount(), 1) << "the map is listed as it is read";
            if (!k.readOnly) {
                add->click();
                EXPECT_TRUE(QTest::qWaitFor([&] { return c.pendingOperations().size() == 1; }, 5000));
            }
        }
        QTest::qWait(600);  // the fade in
        shot(c.mainWindow(), QString("bezel-") + k.view + (k.readOnly ? "-ro" : ""));
    }
}

TEST(PartitionViews, ThePartitionMapTableEditsAndReordersAnAppleMap) {
    if (!testkit::have_tool("parted")) GTEST_SKIP() << "needs parted";
    AppHarness h;
    ASSERT_EQ(testkit::run("parted -s " + testkit::quote(h.image) +
                           " mklabel mac mkpart one hfs+ 1MiB 9MiB mkpart two hfs+ 9MiB 17MiB mkpart three hfs+ 17MiB 25MiB")
                  .status,
              0);
    int beeps = 0;
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.beep = [&] { ++beeps; }; });
    ASSERT_TRUE(h.waitForSelectedDisk());
    QAbstractItemModel* m = c.partitionMapTableView()->model();
    auto rowOf = [&](const std::string& name) {
        for (int r = 0; r < m->rowCount(); r++)
            if (m->index(r, QVPartitionMapTableModel::NameColumn).data().toString().toStdString() == name) return r;
        return -1;
    };
    const int one = rowOf("one");
    ASSERT_GE(one, 0);
    ASSERT_EQ(rowOf("two"), one + 1);
    ASSERT_EQ(rowOf("three"), one + 2);

    // A name is edited in place; an empty one is refused with a beep.
    const QModelIndex name = m->index(one, QVPartitionMapTableModel::NameColumn);
    EXPECT_TRUE(m->flags(name) & Qt::ItemIsEditable);
    EXPECT_FALSE(m->flags(m->index(one, QVPartitionMapTableModel::TypeColumn)) & Qt::ItemIsEditable);
    m->setData(name, QString(""), Qt::EditRole);
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(c.pendingOperations().empty());
    m->setData(name, QString("first"), Qt::EditRole);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pendingOperations().size() == 1; }, 5000));
    EXPECT_EQ(m->index(one, QVPartitionMapTableModel::NameColumn).data().toString(), "first");

    // Rows dragged: onto the next row moves nothing and is refused; two rows
    // down moves the partition one place.
    c.partitionMapTableView()->selectionModel()->select(m->index(one, 0), QItemSelectionModel::ClearAndSelect |
                                                                              QItemSelectionModel::Rows);
    std::unique_ptr<QMimeData> drag(m->mimeData({m->index(one, 0), m->index(one, 1)}));
    ASSERT_TRUE(drag);
    EXPECT_EQ(QVPartitionMapTableModel::decodeRows(drag->data(QVPartitionMapTableModel::kRowMimeType)),
              (QList<int>{one}));
    EXPECT_FALSE(m->canDropMimeData(drag.get(), Qt::MoveAction, one, 0, {}));
    EXPECT_FALSE(m->canDropMimeData(drag.get(), Qt::MoveAction, -1, -1, m->index(one + 1, 0)));
    EXPECT_FALSE(m->canDropMimeData(drag.get(), Qt::CopyAction, one + 2, 0, {}));
    ASSERT_TRUE(m->canDropMimeData(drag.get(), Qt::MoveAction, -1, -1, m->index(one + 2, 0)));
    m->dropMimeData(drag.get(), Qt::MoveAction, -1, -1, m->index(one + 2, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pendingOperations().size() == 2; }, 5000));
    EXPECT_EQ(rowOf("two"), one);
    EXPECT_EQ(rowOf("first"), one + 1);

    // A read-only disk takes no edits and gives no rows to drag.
    h.sysfs->set(AppHarness::kDiskName, "ro", "1");
    c.selectedDisk()->flushCachedInformation();
    EXPECT_FALSE(m->flags(m->index(one, QVPartitionMapTableModel::NameColumn)) & Qt::ItemIsEditable);
    EXPECT_EQ(m->mimeData({m->index(one, 0)}), nullptr);
}

TEST(PartitionViews, SizeUnitsFollowThePreferencesAndKeepEachRowsChoice) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -c1:A -n2:0:+8K -c2:B " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QTableView* parts = table(c, "partitionTable");
    auto* cell = qobject_cast<UnitTextDelegate*>(parts->itemDelegateForColumn(QVPartitionTableModel::SizeColumn));
    ASSERT_TRUE(cell);
    EXPECT_EQ(column(parts, QVPartitionTableModel::SizeColumn), (std::vector<std::string>{"8.00 MB", "8.00 KB"}));
    auto* diskSize = c.mainWindow()->findChild<UnitTextField*>("diskSize");
    ASSERT_TRUE(diskSize);
    EXPECT_EQ(diskSize->unit(), QVSizeUnits::MB);
    // The user shows the first row in KB; the IEC names then rename units
    // but keep that choice.
    cell->setUnitForRow(0, QVSizeUnits::KB);
    emit cell->unitChanged(0, QVSizeUnits::KB);
    h.defaults->setBool("sizesUseIECUnits", true);
    EXPECT_EQ(column(parts, QVPartitionTableModel::SizeColumn), (std::vector<std::string>{"8,192.00 KiB", "8.00 KiB"}));
    EXPECT_EQ(diskSize->unit(), QVSizeUnits::MB);
    EXPECT_TRUE(diskSize->valueWithUnit().endsWith("MiB"));
    // Powers of 1000 change only what is chosen automatically.
    h.defaults->setBool("sizesUseBase10Units", true);
    EXPECT_EQ(column(parts, QVPartitionTableModel::SizeColumn), (std::vector<std::string>{"8,192.00 KiB", "8.19 kB"}));
}
