// The New Partition sheet through the real controller over disk images: its
// defaults, OK following the text as it is typed, the locations, the name row
// on maps with and without names, the empty-name question, the hand-over to
// the format sheet, and the sheet cancelled when its disk leaves.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>

#include <algorithm>

#include "SheetTestSupport.h"
#include "gui/app/HFSFormatController.h"
#include "gui/app/QVCreatePartitionSheetController.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionTypeMap.h"

using apptest::AppHarness;
using namespace sheettest;

namespace {

// 64 MiB, GUID: "New Partition" [2048, 18432), "Data" [40960, 57344); free
// [34, 2048), [18432, 40960) and [57344, 131039).
bool writeTwoPartitions(AppHarness& h) {
    return testkit::run("sgdisk -n1:2048:18431 -c1:'New Partition' -t1:0700 -n2:40960:57343 -c2:Data -t2:8300 " +
                        testkit::quote(h.image))
               .status == 0;
}

QVCreatePartitionSheetController* openSheet(QVMainController& c) {
    QVCreatePartitionSheetController* s = c.createPartitionController();
    s->createPartitionOnDisk(c.selectedDisk());
    return sheet(c, "createPartitionSheet") ? s : nullptr;
}

bool settle(QVCreatePartitionSheetController* s) {
    return QTest::qWaitFor([&] { return !s->animating(); }, 5000);
}

bool itemEnabled(QComboBox* box, int data) {
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    const int i = box->findData(data);
    return model && i >= 0 && model->item(i)->isEnabled();
}

// The partition of the current map starting at the block.
PartitionObjRef partitionAt(QVMainController& c, uint64_t base) {
    if (!c.currentMap().isMap()) return nullptr;
    for (const auto& p : c.currentMap().map->partitions())
        if (p->base() == base) return p;
    return nullptr;
}

}  // namespace

TEST(CreatePartitionSheet, DefaultsTypingAndTheLastFreeSpace) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(writeTwoPartitions(h));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QVCreatePartitionSheetController* s = openSheet(c);
    ASSERT_TRUE(s);
    EXPECT_FALSE(c.diskChangeAllowed());

    // Defaults: a name not taken yet, best fit over the largest free space.
    EXPECT_EQ(s->partitionName()->text(), "New Partition 1");
    EXPECT_FALSE(s->partitionNameView()->isHidden());
    EXPECT_EQ(s->partitionLocation()->currentData().toInt(), 0);
    EXPECT_TRUE(s->partitionLocationPartition()->isHidden());
    EXPECT_TRUE(s->partitionLocationBlockNumber()->isHidden());
    EXPECT_TRUE(itemEnabled(s->partitionLocation(), 1) && itemEnabled(s->partitionLocation(), 2));
    EXPECT_EQ(s->partitionSizePopup()->currentData().toInt(), 0);
    EXPECT_TRUE(s->partitionSizeTextField()->isHidden());
    EXPECT_EQ(s->partitionSizePopup()->width(), QVCreatePartitionSheetController::kSizeWide);
    EXPECT_TRUE(s->okButton()->isEnabled());
    EXPECT_EQ(s->partitionLocationBlockNumber()->text(), "57344");
    EXPECT_EQ(s->partitionSizeTextField()->value(), 131039u - 57344u);
    // The GUID map's default type, which has a format sheet.
    EXPECT_EQ(s->partitionTypeTextField()->text(), "Apple_HFS");
    EXPECT_TRUE(s->partitionTypeTextField()->isHidden());
    EXPECT_EQ(s->partitionTypePopup()->currentData().toInt(),
              PartitionTypeMap::sharedPartitionTypeMap().tagForPartitionType("Apple_HFS",
                                                                              c.currentMap().map->mapClass()));
    EXPECT_TRUE(s->formatCheckbox()->isEnabled());
    // The partition pop-up: every partition by its index and name.
    ASSERT_EQ(s->partitionLocationPartition()->count(), 2);
    EXPECT_EQ(s->partitionLocationPartition()->itemText(1), "1. Data");
    shot(s->sheet(), "create-partition-guid");

    // A custom size: OK follows the text as it is typed.
    choose(s->partitionSizePopup(), 1);
    ASSERT_TRUE(settle(s));
    EXPECT_FALSE(s->partitionSizeTextField()->isHidden());
    EXPECT_EQ(s->partitionSizePopup()->width(), QVCreatePartitionSheetController::kSizeNarrow);
    UnitTextField* size = s->partitionSizeTextField();
    const struct {
        const char* text;
        bool ok;
    } typed[] = {{"0", false}, {"4 MB", true}, {"4 parsecs", false}, {"100 MB", false}, {"", false}, {"35 MB", true}};
    for (const auto& t : typed) {
        typeInto(size, t.text);
        EXPECT_EQ(s->okButton()->isEnabled(), t.ok) << t.text;
    }

    // At block: the typed block decides, within the free space it lies in.
    typeInto(size, "4 MB");
    QTest::keyClick(size, Qt::Key_Tab);
    QCoreApplication::processEvents();
    choose(s->partitionLocation(), 5);
    EXPECT_FALSE(s->partitionLocationBlockNumber()->isHidden());
    QLineEdit* block = s->partitionLocationBlockNumber();
    const struct {
        const char* text;
        bool ok;
    } blocks[] = {{"10000", false},   // inside "New Partition"
                  {"20000", true},    // 20,960 blocks of room
                  {"35000", false},   // 5,960 blocks: less than 4 MB
                  {"32768", true},    // exactly 8,192
                  {"131039", false},  // past the usable end
                  {"99999999999999999999", false}};
    for (const auto& b : blocks) {
        typeInto(block, b.text);
        EXPECT_EQ(s->okButton()->isEnabled(), b.ok) << b.text;
    }
    shot(s->sheet(), "create-partition-at-block");
    // Letters are not typed at all.
    typeInto(block, "12ab");
    EXPECT_EQ(block->text(), "12");

    // At the end of the last free space, 4 MB: queued, selected, sheet gone.
    choose(s->partitionLocation(), 4);
    ASSERT_TRUE(s->okButton()->isEnabled());
    EXPECT_EQ(block->text(), QString::number(131039 - 8192));
    QTest::mouseClick(s->okButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000));
    EXPECT_TRUE(c.diskChangeAllowed());
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation"}));
    const PartitionObjRef created = partitionAt(c, 131039 - 8192);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->size(), 8192u);
    EXPECT_EQ(created->storedName().value_or(""), "New Partition 1");
    EXPECT_EQ(created->type(), "Apple_HFS");
    EXPECT_EQ(c.selectedPartitionID(), created->partitionID());
}

// Clamping: a location change lowers a typed size above the free space to
// it; before and after a partition, each anchor offered only with room.
TEST(CreatePartitionSheet, LocationsNextToPartitionsAndTheClamp) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(writeTwoPartitions(h));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QVCreatePartitionSheetController* s = openSheet(c);
    ASSERT_TRUE(s);
    choose(s->partitionSizePopup(), 1);
    ASSERT_TRUE(settle(s));
    s->partitionSizeTextField()->setValue(200000);
    choose(s->partitionLocation(), 3);  // the clamp on a location change
    EXPECT_EQ(s->partitionSizeTextField()->value(), 131039u - 57344u);
    EXPECT_FALSE(s->okButton()->isEnabled()) << "the first free space is smaller";

    s->partitionSizeTextField()->setValue(10000);
    choose(s->partitionLocation(), 1);
    QComboBox* anchor = s->partitionLocationPartition();
    EXPECT_FALSE(anchor->isHidden());
    // Before "New Partition": 2,014 blocks; before "Data": 22,528.
    EXPECT_FALSE(itemEnabled(anchor, 0));
    EXPECT_TRUE(itemEnabled(anchor, 1));
    EXPECT_EQ(anchor->currentData().toInt(), 1);
    EXPECT_TRUE(s->okButton()->isEnabled());
    EXPECT_EQ(s->partitionLocationBlockNumber()->text(), QString::number(40960 - 10000));
    shot(s->sheet(), "create-partition-before");
    choose(s->partitionLocation(), 2);
    EXPECT_TRUE(itemEnabled(anchor, 0) && itemEnabled(anchor, 1));
    choose(anchor, 0);
    EXPECT_EQ(s->partitionLocationBlockNumber()->text(), "18432");
    s->cancel();
    EXPECT_TRUE(c.diskChangeAllowed());
    EXPECT_TRUE(queuedClasses(c).empty());
}

// An empty name is asked about; "Enter a name" keeps the sheet, the other
// answer creates the partition and the format sheet follows for it.
TEST(CreatePartitionSheet, EmptyNameIsAskedAboutAndTheFormatSheetFollows) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_TRUE(writeTwoPartitions(h));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QVCreatePartitionSheetController* s = openSheet(c);
    ASSERT_TRUE(s);
    s->partitionName()->clear();
    s->formatCheckbox()->setChecked(true);
    s->OK();
    QMessageBox* question = alertOn(s->sheet());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), "Empty partition name");
    shot(question, "create-partition-empty-name");
    ASSERT_TRUE(pressOn(question, "Enter a name"));
    ASSERT_TRUE(sheet(c, "createPartitionSheet"));
    EXPECT_TRUE(queuedClasses(c).empty());

    s->OK();
    ASSERT_TRUE(pressOn(alertOn(s->sheet()), "Really use an empty name"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet(c, "formatPartitionSheet") != nullptr; }, 5000));
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation"}));
    const PartitionObjRef created = partitionAt(c, 57344);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->storedName().value_or("-"), "");
    HFSFormatController* f = c.hfsFormatController();
    ASSERT_TRUE(f->partition());
    EXPECT_EQ(f->partition()->partitionID(), created->partitionID());
    EXPECT_FALSE(c.diskChangeAllowed()) << "the format sheet holds the window now";
    f->cancel();
    EXPECT_TRUE(c.diskChangeAllowed());
}

// A PC map has no names: the row is hidden and the sheet shorter; a GUID
// disk shows it again. The disk leaving cancels the sheet.
TEST(CreatePartitionSheet, NameRowFollowsTheSchemeAndTheSheetEndsWithItsDisk) {
    if (!testkit::have_tool("sgdisk") || !testkit::have_tool("sfdisk")) GTEST_SKIP() << "needs sgdisk and sfdisk";
    AppHarness h;
    ASSERT_EQ(testkit::run(testkit::partition_table_command(h.image, false, {{2048, 16384, "c"}})).status, 0);
    SecondDisk second(h);
    ASSERT_EQ(testkit::run(testkit::partition_table_command(second.image, true, {{2048, 16384, "", "0700"}})).status, 0);
    QVMainController& c = h.launch(second.options());
    ASSERT_TRUE(h.waitForSelectedDisk());
    second.attach();
    ASSERT_TRUE(rescanAndSettle(c));

    QVCreatePartitionSheetController* s = openSheet(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->partitionNameView()->isHidden());
    EXPECT_EQ(s->partitionTypeTextField()->text(), "Windows_FAT_32");
    EXPECT_EQ(s->partitionLocationPartition()->itemText(0).left(3), "0. ") << "the master boot record";
    const int pcHeight = s->sheet()->sizeHint().height();
    shot(s->sheet(), "create-partition-pc");
    // OK on a map without names asks nothing.
    s->OK();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000));
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation"}));

    ASSERT_TRUE(selectDiskRow(c, 1));
    ASSERT_EQ(c.selectedDisk()->mediaBSDName(), kSecondDisk);
    s = openSheet(c);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->partitionNameView()->isHidden());
    EXPECT_GT(s->sheet()->sizeHint().height(), pcHeight);

    // Another disk leaving leaves the sheet up; its own disk cancels it.
    h.sysfs->remove(AppHarness::kDiskName);
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_TRUE(sheet(c, "createPartitionSheet"));
    second.detach();
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(c.diskChangeAllowed());
}

// "Other": the code field appears; a code the scheme cannot hold keeps the
// edit going and OK off, one it holds is created. A partition whose name is
// only blanks is offered by its index and type.
TEST(CreatePartitionSheet, OtherTypeCodesAndBlankNames) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:18431 -c1:'   ' -t1:0700 " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    QVCreatePartitionSheetController* s = openSheet(c);
    ASSERT_TRUE(s);
    const PartitionObjRef blankNamed = partitionAt(c, 2048);
    ASSERT_TRUE(blankNamed);
    const int index = s->partitionLocationPartition()->findData(
        static_cast<int>(std::find(c.currentMap().map->partitions().begin(), c.currentMap().map->partitions().end(),
                                   blankNamed) -
                         c.currentMap().map->partitions().begin()));
    ASSERT_GE(index, 0);
    const std::string display = c.currentMap().map->displayNameForPartitionType(blankNamed->type(), false);
    EXPECT_EQ(s->partitionLocationPartition()->itemText(index).toStdString(),
              std::to_string(s->partitionLocationPartition()->itemData(index).toInt()) + ". (" + display + ")");

    choose(s->partitionTypePopup(), -1);
    ASSERT_TRUE(settle(s));
    QLineEdit* code = s->partitionTypeTextField();
    EXPECT_FALSE(code->isHidden());
    EXPECT_EQ(s->partitionTypePopup()->width(), QVCreatePartitionSheetController::kTypeNarrow);
    typeInto(code, "Not_A_Known_Type");
    EXPECT_FALSE(code->hasAcceptableInput());
    s->OK();
    EXPECT_TRUE(sheet(c, "createPartitionSheet")) << "an unsupported code ended the edit";
    EXPECT_TRUE(queuedClasses(c).empty());
    EXPECT_FALSE(s->validateInput(false));
    EXPECT_FALSE(s->okButton()->isEnabled());

    typeInto(code, "Apple_HFS");
    EXPECT_TRUE(code->hasAcceptableInput());
    EXPECT_TRUE(s->validateInput(false));
    EXPECT_TRUE(s->okButton()->isEnabled());
    s->OK();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000));
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation"}));
}
