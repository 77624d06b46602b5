// The format sheets: the HFS sheet's enabling of its options and its name
// limit, the generic sheet's filesystem choice for a Windows data partition
// and the name it offers as the choice changes, both queueing the format
// with their parameters through the real controller.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>

#include "SheetTestSupport.h"
#include "gui/app/GenericFormatController.h"
#include "gui/app/HFSFormatController.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/PartFormatOperation.h"

using apptest::AppHarness;
using namespace sheettest;

namespace {

// The parameters of the one queued format (the queue may cut the partition
// to the size the new filesystem uses beside it).
std::optional<ValueDict> queuedFormat(QVMainController& c) {
    auto ops = c.partMapController().operations();
    if (!ops) return std::nullopt;
    std::optional<ValueDict> found;
    for (const auto& op : *ops)
        if (auto* f = dynamic_cast<PartFormatOperation*>(op.get())) {
            if (found) return std::nullopt;
            found = f->parameters();
        }
    return found;
}

std::vector<std::string> keys(const ValueDict& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

bool legacyItemEnabled(HFSFormatController* f) {
    auto* model = qobject_cast<QStandardItemModel*>(f->filesystemType()->model());
    return model && model->item(1)->isEnabled();
}

}  // namespace

// The options' enabling, and the size limits of the wrapper and legacy HFS.
TEST(HFSFormatControls, EnablingMatrixAndSizeLimits) {
    struct Case {
        bool legacy, wrapper, caseSensitive, allowWrapper;
        bool wrapperEnabled, journalEnabled, caseEnabled;
        unsigned limit;
    } cases[] = {
        {true, false, false, true, false, false, false, 27},
        {true, true, true, true, false, false, false, 27},
        {false, false, false, true, true, true, true, 255},
        {false, true, false, true, true, true, false, 255},   // wrapped: never case-sensitive
        {false, false, true, true, false, true, true, 255},   // case-sensitive: never wrapped
        {false, false, false, false, false, true, true, 255}, // too large for a wrapper
    };
    for (const Case& k : cases) {
        const auto c = HFSFormatController::controlsFor(k.legacy, k.wrapper, k.caseSensitive, k.allowWrapper);
        EXPECT_EQ(c.wrapperEnabled, k.wrapperEnabled);
        EXPECT_EQ(c.journalEnabled, k.journalEnabled);
        EXPECT_EQ(c.caseSensitiveEnabled, k.caseEnabled);
        EXPECT_EQ(c.maxNameLength, k.limit);
    }
    const uint64_t wrapLimit = 274877644800ull / 512;
    EXPECT_TRUE(HFSFormatController::allowsWrapper(wrapLimit - 1, 512, 0));
    EXPECT_FALSE(HFSFormatController::allowsWrapper(wrapLimit, 512, 0));
    EXPECT_TRUE(HFSFormatController::allowsWrapper(wrapLimit, 512, 2));
    EXPECT_FALSE(HFSFormatController::allowsWrapper(wrapLimit, 512, 1));
    EXPECT_TRUE(HFSFormatController::allowsLegacyHFS(274877906944ull, 0));
    EXPECT_FALSE(HFSFormatController::allowsLegacyHFS(274877906945ull, 0));
    EXPECT_TRUE(HFSFormatController::allowsLegacyHFS(274877906945ull, 1));
    EXPECT_FALSE(HFSFormatController::allowsLegacyHFS(274877906945ull, 2));
}

TEST(HFSFormatSheet, OptionsFollowEachOtherAndTheFormatIsQueued) {
    if (!testkit::have_tool("sgdisk")) GTEST_SKIP() << "needs sgdisk (gdisk)";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -c1:Mac -t1:af00 " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const PartitionObjRef p = selectAt(c, 2048);
    ASSERT_TRUE(p);
    c.formatPartitionWithPartition(p);
    ASSERT_TRUE(sheet(c, "formatPartitionSheet"));
    HFSFormatController* f = c.hfsFormatController();
    EXPECT_FALSE(c.diskChangeAllowed());
    // Defaults: HFS+ with a journal, the partition's name.
    EXPECT_EQ(f->filesystemType()->currentData().toInt(), 0);
    EXPECT_TRUE(f->journalCheckbox()->isChecked());
    EXPECT_FALSE(f->wrapperCheckbox()->isChecked());
    EXPECT_FALSE(f->caseSensitiveCheckbox()->isChecked());
    EXPECT_TRUE(f->wrapperCheckbox()->isEnabled() && f->caseSensitiveCheckbox()->isEnabled());
    EXPECT_EQ(f->volumeNameField()->text(), "Mac");
    EXPECT_TRUE(f->formatButton()->isEnabled());
    EXPECT_TRUE(legacyItemEnabled(f));
    shot(f->sheet(), "format-hfs");

    // The wrapper and case sensitivity exclude each other.
    f->wrapperCheckbox()->click();
    EXPECT_FALSE(f->caseSensitiveCheckbox()->isEnabled());
    f->wrapperCheckbox()->click();
    f->caseSensitiveCheckbox()->click();
    EXPECT_FALSE(f->wrapperCheckbox()->isEnabled());
    // Legacy HFS: no options, names of 27 characters.
    f->volumeNameField()->setText(QString(30, 'n'));
    choose(f->filesystemType(), 1);
    EXPECT_FALSE(f->journalCheckbox()->isEnabled() || f->wrapperCheckbox()->isEnabled() ||
                 f->caseSensitiveCheckbox()->isEnabled());
    EXPECT_FALSE(f->formatButton()->isEnabled());
    choose(f->filesystemType(), 0);
    EXPECT_TRUE(f->formatButton()->isEnabled());
    // Typing past the limit while legacy is chosen: the format follows.
    choose(f->filesystemType(), 1);
    typeInto(f->volumeNameField(), "Short");
    EXPECT_TRUE(f->formatButton()->isEnabled());

    // An empty name is asked about first.
    choose(f->filesystemType(), 0);
    f->volumeNameField()->clear();
    f->OK();
    QMessageBox* question = alertOn(f->sheet());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), "Empty volume name");
    ASSERT_TRUE(pressOn(question, "Enter a name"));
    ASSERT_TRUE(sheet(c, "formatPartitionSheet"));

    typeInto(f->volumeNameField(), "Archive");
    f->OK();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000));
    EXPECT_TRUE(c.diskChangeAllowed());
    const auto params = queuedFormat(c);
    ASSERT_TRUE(params);
    EXPECT_EQ(keys(*params), (std::vector<std::string>{"Case Sensitive", "Journaled", kFormatFilesystemSupportClass,
                                                       kFormatVolumeName}));
    EXPECT_EQ(params->at(kFormatVolumeName).string(), "Archive");
    EXPECT_EQ(params->at(kFormatFilesystemSupportClass).string(), "HFSPartitionSupportClass");
    EXPECT_TRUE(params->at("Journaled").isNull());
}

// The name offered as the filesystem changes: the partition's own, cut and
// raised to the rules, until the user types; then the user's text as typed.
TEST(GenericFormatName, StateMachine) {
    GenericNameState s{"Windows data volume", 0};
    EXPECT_EQ(s.textForType("", false, 11, true), "WINDOWS DAT");
    EXPECT_EQ(s.nameState, 0);
    EXPECT_EQ(s.textForType("WINDOWS DAT", false, 32, false), "Windows data volume");
    EXPECT_EQ(s.textForType("Windows data volume", false, 11, true), "WINDOWS DAT");
    // The user typed: the text counts, upper-cased for FAT but not cut.
    EXPECT_EQ(s.textForType("My long label", true, 11, true), "MY LONG LABEL");
    EXPECT_EQ(s.nameState, 1);
    EXPECT_EQ(s.originalName, "My long label");
    // Back without typing: the user's text as typed, not cut.
    EXPECT_EQ(s.textForType("MY LONG LABEL", false, 32, false), "My long label");
    EXPECT_EQ(s.textForType("My long label", false, 11, true), "MY LONG LABEL");
    // An edit that ended marks the text as the user's for good.
    s.nameState = 2;
    EXPECT_EQ(s.textForType("Mixed", false, 32, false), "Mixed");
}

// A Windows data partition holding FAT: the choice is offered with FAT
// chosen and the partition's name cut and in upper case; switching offers
// the partition's name by each filesystem's rules until the user types,
// then the user's text.
TEST(GenericFormatSheet, WindowsDataPartitionNameFollowsTheFilesystem) {
    if (!testkit::have_tool("sgdisk") || !testkit::have_tool("mkfs.fat")) GTEST_SKIP() << "needs sgdisk and mkfs.fat";
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+32M -c1:'Windows data volume' -t1:0700 " + testkit::quote(h.image)).status,
              0);
    ASSERT_EQ(testkit::run("mkfs.fat -F 16 --offset 2048 -n 'old name' " + testkit::quote(h.image) + " 32768").status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const PartitionObjRef p = selectAt(c, 2048);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->type(), "MS_Data_Partition");
    c.formatPartitionWithPartition(p);
    ASSERT_TRUE(sheet(c, "formatPartitionSheet"));
    GenericFormatController* g = c.genericFormatController();
    QLineEdit* name = g->volumeNameField();
    EXPECT_FALSE(g->typeView()->isHidden());
    EXPECT_EQ(g->type(), GenericFormatController::FAT);
    EXPECT_EQ(name->text(), "WINDOWS DAT");
    EXPECT_TRUE(g->tooLongWarning()->isHidden());
    shot(g->sheet(), "format-generic-windows-data");

    // Untouched: each filesystem offers the partition's name by its rules.
    choose(g->typePopup(), GenericFormatController::NTFS);
    EXPECT_EQ(name->text(), "Windows data volume");
    choose(g->typePopup(), GenericFormatController::FAT);
    EXPECT_EQ(name->text(), "WINDOWS DAT");

    // Typed with FAT chosen: upper case, no leading blank.
    typeInto(name, " my disk");
    EXPECT_EQ(name->text(), "MY DISK");

    // Typed with NTFS chosen, too long for FAT: kept as typed, in upper case
    // and flagged for FAT, and as typed again for NTFS.
    choose(g->typePopup(), GenericFormatController::NTFS);
    typeInto(name, "My Long Volume Name");
    QTest::keyClick(name, Qt::Key_Tab);
    choose(g->typePopup(), GenericFormatController::FAT);
    EXPECT_EQ(name->text(), "MY LONG VOLUME NAME");
    EXPECT_FALSE(g->tooLongWarning()->isHidden());
    EXPECT_FALSE(g->formatButton()->isEnabled());
    shot(g->sheet(), "format-generic-too-long");
    choose(g->typePopup(), GenericFormatController::NTFS);
    EXPECT_EQ(name->text(), "My Long Volume Name");
    EXPECT_TRUE(g->tooLongWarning()->isHidden());
    EXPECT_TRUE(g->formatButton()->isEnabled());

    // Too long while typing: the button follows the text.
    choose(g->typePopup(), GenericFormatController::FAT);
    typeInto(name, "DATA");
    EXPECT_TRUE(g->formatButton()->isEnabled());
    g->OK();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000));
    const auto params = queuedFormat(c);
    ASSERT_TRUE(params) << testing::PrintToString(queuedClasses(c));
    EXPECT_EQ(keys(*params), (std::vector<std::string>{kFormatFilesystemSupportClass, kFormatVolumeName}));
    EXPECT_EQ(params->at(kFormatVolumeName).string(), "DATA");
    EXPECT_EQ(params->at(kFormatFilesystemSupportClass).string(), "FATPartitionSupportClass");
}

// A partition whose type names its filesystem: no choice; the sheet ends
// when the disk leaves.
TEST(GenericFormatSheet, NamedFilesystemHasNoChoiceAndTheSheetEndsWithTheDisk) {
    if (!testkit::have_tool("sfdisk")) GTEST_SKIP() << "needs sfdisk";
    AppHarness h;
    ASSERT_EQ(testkit::run(testkit::partition_table_command(h.image, false, {{2048, 65536, "7"}})).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const PartitionObjRef p = selectAt(c, 2048);
    ASSERT_TRUE(p);
    c.formatPartitionWithPartition(p);
    ASSERT_TRUE(sheet(c, "formatPartitionSheet"));
    GenericFormatController* g = c.genericFormatController();
    EXPECT_TRUE(g->typeView()->isHidden());
    EXPECT_EQ(g->type(), GenericFormatController::NTFS);
    typeInto(g->volumeNameField(), QString(33, 'v'));
    EXPECT_FALSE(g->formatButton()->isEnabled());
    typeInto(g->volumeNameField(), QString(32, 'v'));
    EXPECT_TRUE(g->formatButton()->isEnabled());
    shot(g->sheet(), "format-generic-ntfs");
    h.sysfs->remove(AppHarness::kDiskName);
    ASSERT_TRUE(rescanAndSettle(c));
    EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
    EXPECT_TRUE(c.diskChangeAllowed());
    EXPECT_FALSE(g->isOpen());
}
