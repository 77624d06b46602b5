// The inspector with the real controllers over a disk image: the selected
// partition's start and size as sgdisk reads them, the empty state, the
// type pop-up ("Other" with the raw type), the fields and outlines named
// for assistive clients, edits queued as operations (and refused edits
// changing nothing), and size units and opened rows kept by property key
// across refreshes, collapsing and a restart.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTreeView>

#include <regex>

#include "AppTestSupport.h"
#include "FourPartitionDisk.h"
#include "gui/app/QVPropertyOutlineModel.h"
#include "gui/app/QVPropertyTableColumn.h"
#include "gui/app/QVSizeUnits.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"

using apptest::AppHarness;
using apptest::FourPartitionDisk;

namespace {

// Asks Qt's accessibility layer, as a screen reader would, so a field is named only if its label
// is really tied to it. An object without an interface gives an empty string, which fails the
// comparison with the expected label.
QString accessibleName(QObject* o) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(o);
    return i ? i->text(QAccessible::Name) : QString();
}

// The queued operations' class names, in order.
std::vector<std::string> queued(AppHarness& h) {
    std::vector<std::string> out;
    // A controller with no queue and one with an empty queue both give an empty list, so
    // `queued(h).empty()` holds in either case.
    if (auto ops = h.partMapController->operations())
        for (const auto& op : *ops) out.push_back(op->className());
    return out;
}

// Null when nothing is queued and also when the newest operation is of another class. That lets
// the tests use it both as a check of the class and as a condition to wait for.
template <class Op>
std::shared_ptr<Op> lastQueued(AppHarness& h) {
    auto ops = h.partMapController->operations();
    if (!ops || ops->empty()) return nullptr;
    return std::dynamic_pointer_cast<Op>(ops->back());
}

// sgdisk's first sector and size in sectors of a partition.
std::pair<uint64_t, uint64_t> sgdiskStartAndSize(const std::string& image, int number) {
    // The text is kept in a named string because the matches below only point into it.
    const std::string out = testkit::run("sgdisk -i " + std::to_string(number) + " " + testkit::quote(image)).out;
    std::smatch first, size;
    // A failed run or an unexpected text gives {0, 0}; a caller should check that the size is
    // above 0 before comparing.
    if (!std::regex_search(out, first, std::regex("First sector: (\\d+)")) ||
        !std::regex_search(out, size, std::regex("Partition size: (\\d+) sectors")))
        return {0, 0};
    return {std::stoull(first[1]), std::stoull(size[1])};
}

// Rows count from 0 and sgdisk's partitions from 1, so row 1 of these maps is sgdisk's partition
// 2. A map must be loaded already: call it after waitForSelectedDisk().
int32_t idOfRow(QVMainController& c, uint32_t row) { return c.currentMap().map->IDFromIndex(row); }

int32_t idNamed(QVMainController& c, const std::string& name) {
    // The first partition of that name wins. Without a match the result is -1, the ID the first
    // test uses to select nothing, so a wrong name shows up as an empty inspector.
    for (const auto& p : c.currentMap().map->partitions())
        if (p->name() == name) return p->partitionID();
    return -1;
}

// Waits for the views' rebuild after the queue changed: the selected
// partition (of the map as rebuilt) answers `ready`.
template <class F>
bool rebuilt(QVMainController& c, F ready) {
    // The selection is fetched again at each poll and not held, since a rebuild may put another
    // object in its place. A moment without a selection counts as not ready, and after 5 seconds
    // the answer is false.
    return QTest::qWaitFor([&] { return c.selectedPartition() && ready(*c.selectedPartition()); }, 5000);
}

// A widget's isVisible() is true only while its window is shown, and it gets the keyboard focus
// only in an active window. Tests that check visibility or type into a field therefore call this
// first.
bool showInspector(QVMainController& c) {
    c.inspector()->show();
    if (!QTest::qWaitForWindowExposed(c.inspector())) return false;
    c.inspector()->activateWindow();
    return QTest::qWaitForWindowActive(c.inspector());
}

void commitText(QLineEdit* field, const QString& text) {
    field->setText(text);
    // setText() clears the modified flag, so the flag has to be set after it for the text to look
    // typed. The signal is then emitted by hand, which spares the test the focus and the Return
    // key.
    field->setModified(true);
    emit field->editingFinished();
}

}  // namespace

TEST(Inspector, ShowsThePartitionAsSgdiskReadsItAndNamesItsFields) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    AppHarness h(FourPartitionDisk::kBlocks);
    testkit::TempDir files("qv-insp");
    ASSERT_TRUE(FourPartitionDisk::make(h, files.path()));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(c.currentMap().isMap());
    c.setSelectedPartitionByID(idOfRow(c, 1));

    const auto [first, size] = sgdiskStartAndSize(h.image, 2);
    // A size of 0 is the helper's sign of failure; going on would compare the fields with values
    // that sgdisk never gave.
    ASSERT_GT(size, 0u);
    QLineEdit* start = c.inspectorPartitionStartBlock();
    UnitTextField* sizeField = c.inspectorPartitionSize();
    // The checks below read the fields without waiting, so they depend on this wait for the
    // inspector to be filled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !start->text().isEmpty(); }, 5000));
    // Group separators are dropped before the number is read: "18,432" becomes 18432.
    EXPECT_EQ(QString(start->text()).remove(QRegularExpression("[^0-9]")).toULongLong(), first);
    ASSERT_TRUE(sizeField->value());
    EXPECT_EQ(*sizeField->value(), size);
    // Beta's 16 MiB are 32,768 sectors; times 512 that is 16,777,216 bytes, or 16.00 units of
    // 1,048,576.
    EXPECT_EQ(sizeField->valueWithUnit(), "16.00 MB") << "the unit follows the size";
    EXPECT_EQ(c.inspector()->windowTitle(), QString("Inspector \u2013 Partition Beta"));
    EXPECT_EQ(c.inspectorPartitionName()->text(), "Beta");
    // A listed type: its item, the raw type kept in the hidden code field.
    EXPECT_EQ(c.inspectorPartitionType()->currentText(),
              QString::fromStdString(c.currentMap().map->displayNameForPartitionType("Linux_Filesystem", false)));
    EXPECT_FALSE(c.inspectorPartitionTypeCode()->isVisible());
    EXPECT_EQ(c.inspectorPartitionTypeCode()->text(), "Linux_Filesystem");
    for (QWidget* w : {static_cast<QWidget*>(start), static_cast<QWidget*>(sizeField),
                       static_cast<QWidget*>(c.inspectorPartitionName()), static_cast<QWidget*>(c.inspectorPartitionType())})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

    // Named for assistive clients by their labels; the outline is "Inspector".
    ASSERT_TRUE(showInspector(c));
    EXPECT_EQ(accessibleName(start), "Start Block:");
    EXPECT_EQ(accessibleName(sizeField), "Size:");
    EXPECT_EQ(accessibleName(c.inspectorPartitionName()), "Name:");
    EXPECT_EQ(accessibleName(c.inspectorPartitionPropertyView()), "Inspector");
    // The map entry's properties: the GUID sgdisk gave it.
    const std::string info = testkit::run("sgdisk -i 2 " + testkit::quote(h.image)).out;
    // The match refers to `info`, which must therefore outlive it. A temporary string could not be
    // searched this way.
    std::smatch guid;
    ASSERT_TRUE(std::regex_search(info, guid, std::regex("unique GUID: ([0-9A-F-]+)")));
    QAbstractItemModel* props = c.inspectorPartitionPropertyView()->model();
    QStringList values;
    // Column 1 holds the values, column 0 the names. Values are put in upper case because the
    // pattern above takes sgdisk's GUID in upper-case digits, and the case in which the outline
    // shows it does not matter here.
    for (int r = 0; r < props->rowCount(); r++) values << props->index(r, 1).data().toString().toUpper();
    EXPECT_TRUE(values.contains(QString::fromStdString(guid[1]))) << values.join(", ").toStdString();

    // No partition: titled "Inspector", everything empty and disabled.
    c.setSelectedPartitionByID(-1);
    // The title is the sign that the inspector has caught up with the empty selection; everything
    // after it is checked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspector()->windowTitle() == "Inspector"; }, 5000));
    EXPECT_TRUE(start->text().isEmpty());
    EXPECT_TRUE(sizeField->text().isEmpty());
    EXPECT_TRUE(c.inspectorPartitionName()->text().isEmpty());
    EXPECT_TRUE(c.inspectorPartitionTypeCode()->text().isEmpty());
    // For a QComboBox, -1 means no current item, so the pop-up shows no type at all, not even
    // "Other".
    EXPECT_EQ(c.inspectorPartitionType()->currentIndex(), -1);
    for (QWidget* w : {static_cast<QWidget*>(start), static_cast<QWidget*>(sizeField),
                       static_cast<QWidget*>(c.inspectorPartitionName()), static_cast<QWidget*>(c.inspectorPartitionType()),
                       static_cast<QWidget*>(c.inspectorPartitionTypeCode()),
                       static_cast<QWidget*>(c.inspectorPartitionPropertyView())})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(c.inspectorPartitionTypeCode()->isVisible());
    // `props` was fetched while Beta was selected. The check relies on the view keeping that model
    // and emptying it, not on its getting a new one.
    EXPECT_EQ(props->rowCount(), 0);
}

TEST(Inspector, ATypeThePopUpDoesNotListShowsOtherWithTheRawType) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -t1:8300 -n2:0:+8M "
                           "-t2:12345678-1234-1234-1234-123456789ABC " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    // The window is shown before the selection is made, because the wait below asks isVisible() of
    // the code field.
    ASSERT_TRUE(showInspector(c));
    c.setSelectedPartitionByID(idOfRow(c, 1));
    // The first partition has a listed type and the second a made-up GUID, so the code field
    // appears only once the second one is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspectorPartitionTypeCode()->isVisible(); }, 5000));
    EXPECT_EQ(c.inspectorPartitionType()->currentText(), "Other");
    // The expected text is taken from the partition itself, so the test does not depend on how the
    // map spells a GUID it has no name for.
    const std::string raw = c.selectedPartition()->type();
    EXPECT_EQ(c.inspectorPartitionTypeCode()->text().toStdString(), raw);
    // The pop-up shrank beside the field, which reaches the name field's right edge.
    EXPECT_FALSE(c.inspectorAnimationRunning());
    EXPECT_LT(c.inspectorPartitionType()->width(), c.inspectorPartitionName()->width() / 2);
    // Both right edges are mapped to the inspector's coordinates, since x values taken from
    // different parents could not be compared.
    EXPECT_EQ(c.inspectorPartitionTypeCode()->mapTo(c.inspector(), QPoint(c.inspectorPartitionTypeCode()->width(), 0)).x(),
              c.inspectorPartitionName()->mapTo(c.inspector(), QPoint(c.inspectorPartitionName()->width(), 0)).x());
    // A listed type hides the field again and the pop-up takes the row.
    c.setSelectedPartitionByID(idOfRow(c, 0));
    // Widths are compared only when the animation is over; halfway through, the pop-up would still
    // be narrower than the name field.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.inspectorAnimationRunning(); }, 5000));
    EXPECT_FALSE(c.inspectorPartitionTypeCode()->isVisible());
    EXPECT_NE(c.inspectorPartitionType()->currentText(), "Other");
    EXPECT_EQ(c.inspectorPartitionType()->width(), c.inspectorPartitionName()->width());
    EXPECT_TRUE(queued(h).empty()) << "showing a partition queues nothing";
}

TEST(Inspector, EditsOfTheFieldsAndOutlineAreQueued) {
    if (!FourPartitionDisk::toolsPresent()) GTEST_SKIP() << "needs sgdisk, mkfs.fat and mcopy (gdisk, dosfstools, mtools)";
    AppHarness h(FourPartitionDisk::kBlocks);
    testkit::TempDir files("qv-insp");
    ASSERT_TRUE(FourPartitionDisk::make(h, files.path()));
    int beeps = 0;
    // The hook counts the beeps, so the test can tell how many a refused size causes.
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) { o.beep = [&] { ++beeps; }; });
    ASSERT_TRUE(h.waitForSelectedDisk());
    // The whole image is kept here and compared at the very end: whatever is queued in between
    // must leave its bytes alone.
    const std::string before = h.imageBytes();
    const int32_t beta = idOfRow(c, 1);
    ASSERT_TRUE(showInspector(c));
    c.setSelectedPartitionByID(beta);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspectorPartitionName()->text() == "Beta"; }, 5000));
    // Kept from before the edits, as the value the start field must return to after "0".
    const uint64_t base = c.selectedPartition()->base();

    // A name.
    commitText(c.inspectorPartitionName(), "Renamed");
    ASSERT_TRUE(rebuilt(c, [](PartitionObj& p) { return p.storedName() == "Renamed"; }));
    EXPECT_EQ(queued(h), std::vector<std::string>{"PartRenameOperation"});

    // The start block: 0 and the current base queue nothing and show the base.
    commitText(c.inspectorPartitionStartBlock(), "0");
    // The one operation is the rename from before; "0" has added none.
    EXPECT_EQ(queued(h).size(), 1u);
    EXPECT_EQ(QString(c.inspectorPartitionStartBlock()->text()).remove(',').toULongLong(), base);

    // "256 MB" and Return: a resize to 256 MB, rounded as the map rounds.
    UnitTextField* size = c.inspectorPartitionSize();
    size->setFocus();
    // With all the text selected, the keys replace the old size and are not added to it. Real key
    // presses are used here so that the field itself has to read the unit.
    size->selectAll();
    QTest::keyClicks(size, "256 MB");
    QTest::keyClick(size, Qt::Key_Return);
    // 256 MiB is 268,435,456 bytes, or 524,288 blocks of 512 if rounding leaves it as it is. Beta
    // begins at block 18,432, so it would end before 542,720, well short of "Files" at 700,416,
    // and the resize fits.
    const uint64_t wanted = c.selectedPartition()->roundSizeInBytes(256ull << 20) / 512;
    ASSERT_TRUE(rebuilt(c, [&](PartitionObj& p) { return p.size() == wanted; }));
    auto resize = lastQueued<PartResizeOperation>(h);
    ASSERT_TRUE(resize) << queued(h).back();
    EXPECT_EQ(resize->size(), wanted);
    EXPECT_EQ(*size->value(), wanted);
    // Past the partition's maximum: a beep and the maximum asked for, which
    // runs into "Files": one alert, and the size in force shown again.
    const int beepsBefore = beeps;
    // 2 GB is 4,194,304 blocks, four times the 1,048,576 of the whole disk, so it is past any
    // maximum the partition can have.
    size->setFocus();
    size->selectAll();
    QTest::keyClicks(size, "2 GB");
    QTest::keyClick(size, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000));
    EXPECT_EQ(h.alert()->text(), "Unable to resize partition.");
    EXPECT_EQ(beeps, beepsBefore + 1);
    ASSERT_TRUE(h.press("OK"));
    EXPECT_EQ(*size->value(), wanted);
    // Still the rename and the first resize: the refused size left nothing in the queue.
    EXPECT_EQ(queued(h).size(), 2u);

    // Another listed type from the pop-up.
    QComboBox* type = c.inspectorPartitionType();
    const int swap = type->findText(QString::fromStdString(c.currentMap().map->displayNameForPartitionType("Linux_Swap", false)));
    // findText() gives -1 for a name the list does not have, and the steps below need a real item.
    ASSERT_GE(swap, 0);
    // Setting the index from code does not emit activated(), which Qt keeps for a choice by the
    // user. It is emitted by hand, after the index is set, so that a slot reading the current item
    // finds the new one.
    type->setCurrentIndex(swap);
    emit type->activated(swap);
    ASSERT_TRUE(rebuilt(c, [](PartitionObj& p) { return p.type() == "Linux_Swap"; }))
        << queued(h).back() << " " << c.selectedPartition()->type() << " " << (h.alert() ? h.alert()->text().toStdString() : "");
    auto change = lastQueued<PartChangeTypeOperation>(h);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->newType(), "Linux_Swap");
    // "Other" and a type of the user's own.
    const int other = type->count() - 1;
    type->setCurrentIndex(other);
    emit type->activated(other);
    // The code field comes in with an animation; the type is entered once that has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.inspectorAnimationRunning(); }, 5000));
    commitText(c.inspectorPartitionTypeCode(), "12345678-1234-1234-1234-123456789ABC");
    // It takes the place of the change queued before.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto last = lastQueued<PartChangeTypeOperation>(h);
        return last && last->newType() == "12345678-1234-1234-1234-123456789ABC";
    }, 5000)) << queued(h).size();
    // Rename, resize and one change of type. Had the second change of type been added beside the
    // first, there would be four.
    EXPECT_EQ(queued(h).size(), 3u);

    // A check box of the map entry: "Visible in Windows" of the FAT partition.
    c.setSelectedPartitionByID(idNamed(c, "Files"));
    QAbstractItemModel* props = c.inspectorPartitionPropertyView()->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return props->rowCount() > 0; }, 5000));
    QModelIndex visible;
    // The name is matched in column 0, but the check box is in column 1. Without a match `visible`
    // stays invalid and the assertion below stops the test.
    for (int r = 0; r < props->rowCount(); r++)
        if (props->index(r, 0).data().toString() == "Visible in Windows") visible = props->index(r, 1);
    ASSERT_TRUE(visible.isValid());
    EXPECT_TRUE(props->flags(visible) & Qt::ItemIsUserCheckable);
    const auto was = visible.data(Qt::CheckStateRole).toInt();
    // The state is flipped from whatever it was, so that the edit is a real change whichever way
    // the box starts.
    ASSERT_TRUE(props->setData(visible, was == Qt::Checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastQueued<PartSetPropertyOperation>(h) != nullptr; }, 5000));
    // Volume properties are never edited.
    QAbstractItemModel* fs = c.inspectorPartitionFSPropertyView()->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs->rowCount() > 0; }, 20000)) << "the volume's properties";
    for (int r = 0; r < fs->rowCount(); r++)
        EXPECT_FALSE(fs->flags(fs->index(r, 1)) & (Qt::ItemIsEditable | Qt::ItemIsUserCheckable));
    const size_t count = queued(h).size();
    // Flags only keep a view from starting an edit. Calling setData() directly goes past them, to
    // show that the model's own path queues nothing either.
    fs->setData(fs->index(0, 1), QVariant::fromValue<qulonglong>(1), Qt::EditRole);
    EXPECT_EQ(queued(h).size(), count);

    // Nothing of it touched the disk.
    EXPECT_EQ(h.imageBytes(), before);
}

TEST(Inspector, ARefusedOperationShowsOneAlertAndTheMapsValuesAgain) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+8M -c1:One -n2:0:+8M -c2:Two " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(showInspector(c));
    c.setSelectedPartitionByID(idOfRow(c, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspectorPartitionName()->text() == "One"; }, 5000));
    // Past the end of the disk: the controller refuses the move.
    commitText(c.inspectorPartitionStartBlock(), "200,000");
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000)) << queued(h).size();
    EXPECT_EQ(h.alert()->text(), "Unable to move partition.");
    // The refused move never reached the queue, so there is nothing to undo.
    EXPECT_TRUE(queued(h).empty());
    // Other text is put in while the alert is open. Without it the wait below could pass on a
    // value restored earlier; now "2,048" can only come from a refill after this point.
    c.inspectorPartitionStartBlock()->setText("12");
    ASSERT_TRUE(h.press("OK"));
    // 2,048 is the first sector that sgdisk was given for "One".
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.inspectorPartitionStartBlock()->text() == "2,048"; }, 5000));
}

namespace {

// These keys, not the names shown, are what units and opened rows are remembered under. The test
// looks the preferences up by the same texts after the controller is gone.
extern const char kTestVolume[] = "kTestVolume";
extern const char kTestFree[] = "kTestFree";
extern const char kTestTotal[] = "kTestTotal";
extern const char kTestBlocks[] = "kTestBlocks";

// Every call builds new objects with the same keys, so what survives the restart must hang on the
// key and not on the object. The sizes are whole GiB, 3 << 30 and 5 << 30, which gives exact texts
// such as "5.00 GB" and "3,072.00 MB". "Volume" has no value of its own and serves as the group
// that holds "Free".
QVPropertyArray sizeProperties() {
    auto free = QVProperty::propertyWithKey(kTestFree, "Free", QVPropertyTypeSizeBytes, Value(3ull << 30));
    auto volume = QVProperty::propertyWithKey(kTestVolume, "Volume", QVPropertyTypeNil, Value(), {free});
    auto total = QVProperty::propertyWithKey(kTestTotal, "Total", QVPropertyTypeSizeBytes, Value(5ull << 30));
    return {volume, total};
}

// Returns the value's cell in column 1, or an invalid index when no row matches. Only direct
// children of `parent` are searched, and children hang on column 0, so a result cannot be passed
// back as a parent: callers first make the index of its row and column 0.
QModelIndex rowNamed(QAbstractItemModel* m, const QString& name, const QModelIndex& parent = {}) {
    for (int r = 0; r < m->rowCount(parent); r++)
        if (m->index(r, 0, parent).data().toString() == name) return m->index(r, 1, parent);
    return {};
}

// Picks a unit from the row's pill, as the user does.
bool pickUnit(QVMainController& c, const QModelIndex& index, int tag) {
    QTreeView* view = c.inspectorPartitionFSPropertyView();
    QVPropertyUnitCell* cell = c.fsPropTableColumn()->unitCellForIndex(index);
    if (!cell) return false;
    // visualRect() is in the viewport's coordinates, and so is the pill, which is why the click
    // goes to the viewport and not to the view. The row must be laid out: for a child, its group
    // has to be expanded first.
    const QRectF pill = cell->popupFrame(index, view->visualRect(index), view->font());
    if (pill.isEmpty()) return false;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pill.center().toPoint());
    QMenu* menu = cell->openMenu();
    if (!menu || !QTest::qWaitFor([&] { return menu->isVisible(); }, 5000)) return false;
    // An entry without data, such as a separator, is passed over. Its toInt() would be 0 and could
    // be taken for a unit whose tag is 0.
    for (QAction* a : menu->actions())
        if (a->data().isValid() && a->data().toInt() == tag) {
            a->trigger();
            // Triggering an action from code does not close its menu, which would stay open over
            // the view and take the next click.
            menu->close();
            return true;
        }
    return false;
}

}  // namespace

TEST(Inspector, SizeUnitsAndOpenedRowsAreKeptByKeyAcrossRefreshCollapseAndRestart) {
    AppHarness h;
    {
        QVMainController& c = h.launch();
        ASSERT_TRUE(h.waitForSelectedDisk());
        ASSERT_TRUE(showInspector(c));
        // A size in blocks counts blocks of the map, from the first map shown.
        auto inBlocks = QVProperty::propertyWithKey(kTestBlocks, "Blocks", QVPropertyTypeSizeBlocks, Value(16696ull));
        const QVPropertyArray blockProps{inBlocks};
        // The first list fills the partition's outline and the second the volume's; the rest of
        // the test works on the second.
        c.reloadPartitionProperties(&blockProps, nullptr);
        EXPECT_EQ(rowNamed(c.inspectorPartitionPropertyView()->model(), "Blocks").data().toString(), "16,696 blocks");
        const QVPropertyArray props = sizeProperties();
        c.reloadPartitionProperties(nullptr, &props);
        QAbstractItemModel* m = c.inspectorPartitionFSPropertyView()->model();
        // A size in bytes starts in bytes.
        QModelIndex total = rowNamed(m, "Total");
        ASSERT_TRUE(total.isValid());
        // 5 × 1,073,741,824 bytes.
        EXPECT_EQ(total.data().toString(), "5,368,709,120 bytes");
        ASSERT_TRUE(pickUnit(c, total, QVSizeUnits::GB));
        // The same index is read again after the choice, so changing a unit must not reset the
        // model.
        EXPECT_EQ(total.data().toString(), "5.00 GB");
        EXPECT_EQ(c.fsPropertyUnits().at(kTestTotal), QVSizeUnits::GB);
        // A refresh keeps it.
        c.reloadPartitionProperties(nullptr, &props);
        // A reload may rebuild the rows, and a plain QModelIndex does not survive that, so the row
        // is looked up again.
        total = rowNamed(m, "Total");
        EXPECT_EQ(total.data().toString(), "5.00 GB");
        // A child's unit, and its group opened.
        QTreeView* view = c.inspectorPartitionFSPropertyView();
        // Opening the group records its key and also lays out the "Free" row, which pickUnit()
        // needs to find the pill.
        view->expand(m->index(rowNamed(m, "Volume").row(), 0));
        EXPECT_EQ(c.fsExpandedProperties(), std::set<std::string>{kTestVolume});
        QModelIndex free = rowNamed(m, "Free", m->index(rowNamed(m, "Volume").row(), 0));
        ASSERT_TRUE(free.isValid());
        EXPECT_EQ(free.data().toString(), "3,221,225,472 bytes");
        ASSERT_TRUE(pickUnit(c, free, QVSizeUnits::MB));
        // 3,221,225,472 / 1,048,576 = 3,072.
        EXPECT_EQ(free.data().toString(), "3,072.00 MB");
        // Closing and opening the group keeps both units.
        const QModelIndex group = m->index(rowNamed(m, "Volume").row(), 0);
        view->collapse(group);
        EXPECT_TRUE(c.fsExpandedProperties().empty());
        view->expand(group);
        EXPECT_EQ(rowNamed(m, "Free", group).data().toString(), "3,072.00 MB");
        EXPECT_EQ(rowNamed(m, "Total").data().toString(), "5.00 GB");
        // A refresh opens the group again.
        c.reloadPartitionProperties(nullptr, &props);
        EXPECT_TRUE(view->isExpanded(m->index(rowNamed(m, "Volume").row(), 0)));
        // Another partition's property of the same key takes the same unit.
        auto other = QVProperty::propertyWithKey(kTestTotal, "Total", QVPropertyTypeSizeBytes, Value(1ull << 30));
        const QVPropertyArray otherProps{other};
        c.reloadPartitionProperties(nullptr, &otherProps);
        // In its starting unit this would read 1,073,741,824 bytes; "GB" comes from the choice
        // made for the other property with this key.
        EXPECT_EQ(rowNamed(m, "Total").data().toString(), "1.00 GB");
        c.reloadPartitionProperties(nullptr, &props);
        // The controller goes before the settings file is opened, so the test reads what a
        // finished run leaves behind. The block ends here too, which keeps `c` and the view
        // pointers from being used afterwards.
        h.controller.reset();
    }
    // The preferences hold them.
    QSettings stored(QString::fromStdString(h.settingsPath), QSettings::IniFormat);
    EXPECT_EQ(stored.value("fsPropertyUnits").toMap().value(kTestTotal).toInt(), QVSizeUnits::GB);
    EXPECT_EQ(stored.value("fsExpandedProperties").toStringList(), QStringList{kTestVolume});
    // And the next start reads them.
    QVMainController& again = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const QVPropertyArray props = sizeProperties();
    again.reloadPartitionProperties(nullptr, &props);
    QAbstractItemModel* m = again.inspectorPartitionFSPropertyView()->model();
    EXPECT_EQ(rowNamed(m, "Total").data().toString(), "5.00 GB");
    // Nothing expands the group in this run; it can be open only through the stored key.
    const QModelIndex group = m->index(rowNamed(m, "Volume").row(), 0);
    EXPECT_TRUE(again.inspectorPartitionFSPropertyView()->isExpanded(group));
    // The child's unit was not looked up in the file above, so this is where its survival is
    // checked.
    EXPECT_EQ(rowNamed(m, "Free", group).data().toString(), "3,072.00 MB");
}
