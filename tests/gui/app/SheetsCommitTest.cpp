// What the sheets' work leaves on the disk once Go has run it, judged by the
// machine's own tools: a new partition at the end of the last free space
// formatted FAT (sgdisk, fsck.fat), a blank disk given a PC map (sfdisk), an
// HFS+ format with a journal (fsstat, blkid), a GUID map converted to PC
// with every partition's bytes kept (sfdisk), and a FAT volume cloned to a
// new partition of another disk (fsck.fat, mdir).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include <fstream>
#include <sstream>

#include "SheetTestSupport.h"
#include "gui/app/GenericFormatController.h"
#include "gui/app/HFSFormatController.h"
#include "gui/app/QVChangePartitionSchemeController.h"
#include "gui/app/QVCloneVolumeController.h"
#include "gui/app/QVCreatePartitionMapController.h"
#include "gui/app/QVCreatePartitionSheetController.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionTypeMap.h"

using apptest::AppHarness;
using namespace sheettest;

namespace {

// Runs the event loop for up to five seconds, so a sheet that closes a little after its OK still
// passes. Another sheet following on the same window keeps this false.
bool noSheet(QVMainController& c) {
    return QTest::qWaitFor([&] { return !QVSheetHost::shared().hasSheet(c.mainWindow()); }, 5000);
}

// Presses Go, confirms, and waits until the commit ended; the failure's
// alert, if one came, is its text.
std::string go(AppHarness& h, QVMainController& c) {
    // An empty string means success. Each other outcome returns its own text, so a caller's
    // ASSERT_EQ with "" prints which step failed.
    QAction* goAction = c.action("commitChanges:");
    if (!goAction) return "no Go command";
    // (enabled once the window has listed the queue)
    if (!QTest::qWaitFor([&] { return goAction->isEnabled(); }, 5000)) return "Go is disabled";
    goAction->trigger();
    if (!h.press("Go")) return "no confirmation";
    // Ends at once when the controller is not busy, so it relies on the commit having begun by the
    // time press() returns. The limit is a minute, as real work is written to the image here.
    if (!QTest::qWaitFor([&] { return !c.weAreBusy(); }, 60000)) return "the commit did not end";
    // Looked for only after the commit ended: an alert still showing then is the failure's, since
    // the confirmation was answered above.
    if (QMessageBox* failed = h.alert()) return failed->text().toStdString() + ": " +
                                                failed->informativeText().toStdString();
    return {};
}

// Answers the first word after the label, up to white space: "First sector: 2048 (at 1024.0 KiB)"
// with the label "First sector: " gives "2048". A label that is not there gives an empty string,
// which std::stoull refuses by throwing.
std::string field(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return {};
    std::istringstream in(text.substr(at + label.size()));
    std::string word;
    in >> word;
    return word;
}

// Both numbers count 512-byte blocks, so base 2048 starts reading at byte 1048576.
std::string bytesOf(const std::string& image, uint64_t base, uint64_t blocks) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(base * 512));
    std::string out(blocks * 512, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // A read that comes up short sets the stream's fail state, and the answer is then empty rather
    // than padded with zeros.
    return in ? out : std::string();
}

// The volume at the block as its own file, for judges that read whole files.
std::string extract(AppHarness& h, const std::string& image, uint64_t base, uint64_t blocks, const char* name) {
    const std::string out = h.tmp.file(name);
    // With bs=512, skip and count are blocks as well, so the volume's first block becomes block 0
    // of the new file.
    testkit::run("dd if=" + testkit::quote(image) + " of=" + testkit::quote(out) + " bs=512 skip=" +
                 std::to_string(base) + " count=" + std::to_string(blocks) + " status=none");
    return out;
}

}  // namespace

// New Partition at the end of the last free space, 100 MB, with the format
// sheet after it choosing FAT: sgdisk finds it ending on the last usable
// block, and fsck.fat passes the volume.
TEST(SheetsCommitted, NewPartitionAtTheEndFormattedFAT) {
    TESTKIT_REQUIRE_JUDGE("sgdisk", "app.txt");
    TESTKIT_REQUIRE_JUDGE("fsck.fat", "app.txt");
    AppHarness h(409600);  // 200 MiB
    // 32 MiB is 65536 blocks, so this partition ends at block 67583 and the last free space runs
    // from there to the end of the usable area.
    ASSERT_TRUE(testkit::run("sgdisk -n1:2048:+32M -c1:First -t1:8300 " + testkit::quote(h.image)).status == 0);
    // Asked of sgdisk before the launch, so the expected end does not come from the program under
    // test. On 409600 blocks it is 409566, as the backup table and header take the last 33.
    const uint64_t lastUsable = std::stoull(field(testkit::run("sgdisk -p " + testkit::quote(h.image)).out,
                                                  "last usable sector is "));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(offered(c, "createPartition:"));
    c.action("createPartition:")->trigger();
    QVCreatePartitionSheetController* s = c.createPartitionController();
    ASSERT_TRUE(sheet(c, "createPartitionSheet"));
    typeInto(s->partitionName(), "Stuff");
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    // The items carry tags that depend on the map's class, so the tag is looked up for the current
    // map instead of being written here as a number.
    choose(s->partitionTypePopup(),
           static_cast<int>(types.tagForPartitionType("MS_Data_Partition", c.currentMap().map->mapClass())));
    // The 1 here and the 4 for the location below are item data, not rows: choose() finds the row
    // with findData and fails when there is none.
    choose(s->partitionSizePopup(), 1);
    // The size choice may start an animation of the sheet. Typing waits until it is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->animating(); }, 5000));
    typeInto(s->partitionSizeTextField(), "100 MB");
    // Leaving the field ends the edit, so the typed size is complete before the location is
    // chosen.
    QTest::keyClick(s->partitionSizeTextField(), Qt::Key_Tab);
    choose(s->partitionLocation(), 4);
    ASSERT_TRUE(s->formatCheckbox()->isEnabled());
    s->formatCheckbox()->setChecked(true);
    // A mouse click on a disabled button does nothing, so this names the cause here instead of
    // leaving the wait for the next sheet to time out.
    ASSERT_TRUE(s->okButton()->isEnabled());
    QTest::mouseClick(s->okButton(), Qt::LeftButton);

    // The format sheet follows, for a Windows data partition: FAT chosen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet(c, "formatPartitionSheet") != nullptr; }, 5000));
    GenericFormatController* g = c.genericFormatController();
    EXPECT_FALSE(g->typeView()->isHidden());
    choose(g->typePopup(), GenericFormatController::FAT);
    // The name typed as "Stuff" in the sheet before is carried over, and with FAT chosen it stands
    // in capitals.
    EXPECT_EQ(g->volumeNameField()->text(), "STUFF");
    g->OK();
    ASSERT_TRUE(noSheet(c));
    // The order matters: the format needs the partition that the first operation makes.
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation", "PartFormatOperation"}));
    ASSERT_EQ(go(h, c), "");

    const std::string info = testkit::run("sgdisk -i 2 " + testkit::quote(h.image)).out;
    // 204800 blocks. With the last usable block at 409566 the first is 409566 - 204800 + 1 =
    // 204767: the partition must touch the end exactly, even though that start is not on a 1 MiB
    // boundary.
    const uint64_t size = 100ull * 1024 * 1024 / 512;
    EXPECT_EQ(field(info, "Last sector: "), std::to_string(lastUsable)) << info;
    EXPECT_EQ(field(info, "First sector: "), std::to_string(lastUsable - size + 1)) << info;
    // The comparison is turned round: find() == npos must be false, so the phrase has to be in
    // sgdisk's output.
    EXPECT_EQ(testkit::run("sgdisk -v " + testkit::quote(h.image)).out.find("No problems found") == std::string::npos,
              false);
    // fsck.fat expects the boot sector at the start of its file, so the volume is cut out of the
    // image first.
    const std::string volume = extract(h, h.image, lastUsable - size + 1, size, "new.img");
    const auto fsck = testkit::run("fsck.fat -n " + testkit::quote(volume));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // blkid is an extra judge in this test: without it the label goes unchecked and the rest still
    // counts.
    if (testkit::have_tool("blkid")) {
        EXPECT_NE(testkit::run("blkid -p -s LABEL -o value " + testkit::quote(volume)).out.find("STUFF"),
                  std::string::npos);
    }
}

// A blank disk given a PC map, from the not-recognised view (Create with the
// scheme chosen beside it, no sheet) and from the New Partition Map sheet;
// Go: sfdisk reads a PC map.
TEST(SheetsCommitted, BlankDiskGivenAPCMap) {
    TESTKIT_REQUIRE_JUDGE("sfdisk", "app.txt");
    // Each turn builds its own harness, so the second route starts from a blank image again and
    // not from the first one's result.
    for (const bool fromView : {true, false}) {
        SCOPED_TRACE(fromView ? "the not-recognised view" : "the new-map sheet");
        AppHarness h;
        QVMainController& c = h.launch();
        ASSERT_TRUE(h.waitForSelectedDisk());
        ASSERT_TRUE(c.currentMap().isNull());
        if (fromView) {
            auto* scheme = c.mainWindow()->findChild<QComboBox*>("notRecognisedPmapType");
            auto* button = c.mainWindow()->findChild<QPushButton*>("notRecognisedCreateButton");
            ASSERT_TRUE(scheme && button);
            ASSERT_TRUE(button->isEnabled());
            const int pc = scheme->findText("PC (MBR)");
            ASSERT_GE(pc, 0);
            ASSERT_NE(scheme->currentIndex(), pc) << "the choice would prove nothing";
            scheme->setCurrentIndex(pc);
            button->click();
            EXPECT_FALSE(QVSheetHost::shared().hasSheet(c.mainWindow()));
        } else {
            ASSERT_TRUE(offered(c, "createPartitionMap:"));
            c.action("createPartitionMap:")->trigger();
            ASSERT_TRUE(sheet(c, "createPartitionMapSheet"));
            QComboBox* scheme = c.createPartitionMapController()->partitionMapType();
            // Only saves a picture under "shots"; nothing is compared with it.
            shot(c.createPartitionMapController()->sheet(), "create-partition-map");
            const int pc = scheme->findText("PC (MBR)");
            ASSERT_GE(pc, 0);
            scheme->setCurrentIndex(pc);
            c.createPartitionMapController()->createPartitionMap();
            ASSERT_TRUE(noSheet(c));
        }
        // Both routes must leave the same single operation in the queue, so one check serves them.
        EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartMakeMapOperation"}));
        ASSERT_EQ(go(h, c), "");
        const auto dump = testkit::run("sfdisk -d " + testkit::quote(h.image));
        EXPECT_EQ(dump.status, 0) << dump.out;
        // "dos" is sfdisk's word for an MBR partition table.
        EXPECT_NE(dump.out.find("label: dos"), std::string::npos) << dump.out;
    }
}

// HFS+ with a journal, named: sleuthkit reads the volume and blkid names it.
TEST(SheetsCommitted, HFSPlusWithAJournal) {
    TESTKIT_REQUIRE_JUDGE("sgdisk", "app.txt");
    TESTKIT_REQUIRE_JUDGE("fsstat", "app.txt");
    TESTKIT_REQUIRE_JUDGE("blkid", "app.txt");
    AppHarness h(204800);
    // 64 MiB is 131072 blocks, the length cut out for blkid at the end. The type af00 is sgdisk's
    // code for HFS and HFS+, and the format sheet is then driven through its HFS controller.
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+64M -c1:Mac -t1:af00 " + testkit::quote(h.image)).status, 0);
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(selectAt(c, 2048));
    ASSERT_TRUE(offered(c, "formatPartition:"));
    c.action("formatPartition:")->trigger();
    ASSERT_TRUE(sheet(c, "formatPartitionSheet"));
    HFSFormatController* f = c.hfsFormatController();
    // The journal is on without being asked for. The test leaves the box alone, so the journal
    // found below also proves the default.
    EXPECT_TRUE(f->journalCheckbox()->isChecked());
    typeInto(f->volumeNameField(), "Archive Disk");
    f->OK();
    ASSERT_TRUE(noSheet(c));
    ASSERT_EQ(go(h, c), "");
    // The offset is in sectors, so fsstat reads the volume in place inside the whole image.
    const auto stat = testkit::run("fsstat -f hfs -o 2048 " + testkit::quote(h.image));
    EXPECT_EQ(stat.status, 0) << stat.out;
    EXPECT_NE(stat.out.find("Archive Disk"), std::string::npos) << stat.out;
    // (a volume without a journal has no journal info block)
    EXPECT_NE(stat.out.find("Journal Info Block: "), std::string::npos) << stat.out;
    // The newline makes the match exact: only a block number of 0 is refused, not a longer number
    // that begins with 0.
    EXPECT_EQ(stat.out.find("Journal Info Block: 0\n"), std::string::npos) << stat.out;
    const std::string volume = extract(h, h.image, 2048, 131072, "hfs.img");
    EXPECT_EQ(testkit::run("blkid -p -s LABEL -o value " + testkit::quote(volume)).out, "Archive Disk\n");
    EXPECT_EQ(testkit::run("blkid -p -s TYPE -o value " + testkit::quote(volume)).out, "hfsplus\n");
}

// GUID to PC through the Change Partition Scheme sheet: sfdisk reads a PC
// map with the same starts, and every partition's bytes are as they were.
TEST(SheetsCommitted, GuidConvertedToPCKeepsStartsAndBytes) {
    TESTKIT_REQUIRE_JUDGE("sgdisk", "app.txt");
    TESTKIT_REQUIRE_JUDGE("sfdisk", "app.txt");
    AppHarness h;
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -t1:0700 -n2:40960:+8M -t2:8300 " + testkit::quote(h.image)).status,
              0);
    // Must agree with the sgdisk command above: +16M is 32768 blocks and +8M is 16384. The first
    // ends at 34815, so there is a gap before 40960 that a converter packing the partitions
    // together would close.
    const struct {
        uint64_t base, blocks;
    } parts[] = {{2048, 32768}, {40960, 16384}};
    // Random bytes make a moved or wiped block show, where an empty partition would look the same
    // afterwards. conv=notrunc keeps dd from cutting the image off after the written range, which
    // would lose the second partition and the backup GUID table.
    for (const auto& p : parts)
        ASSERT_EQ(testkit::run("dd if=/dev/urandom of=" + testkit::quote(h.image) + " bs=512 seek=" +
                               std::to_string(p.base) + " count=" + std::to_string(p.blocks) +
                               " conv=notrunc status=none")
                      .status,
                  0);
    // Taken before the launch, so the program has not touched the image yet.
    std::vector<std::string> before;
    for (const auto& p : parts) before.push_back(bytesOf(h.image, p.base, p.blocks));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(offered(c, "changePartitionScheme:"));
    c.action("changePartitionScheme:")->trigger();
    ASSERT_TRUE(sheet(c, "changePartitionSchemeSheet"));
    QVChangePartitionSchemeController* s = c.changePartitionSchemeController();
    // The sheet opens on the scheme the disk has, so PC has to be chosen before the change means
    // anything.
    EXPECT_EQ(s->partitionMapType()->currentText(), "GUID");
    const int pc = s->partitionMapType()->findText("PC (MBR)");
    ASSERT_GE(pc, 0);
    s->partitionMapType()->setCurrentIndex(pc);
    shot(s->sheet(), "change-partition-scheme");
    s->changePartitionScheme();
    ASSERT_TRUE(noSheet(c));
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartMapConvertOperation"}));
    ASSERT_EQ(go(h, c), "");
    const auto dump = testkit::run("sfdisk -d " + testkit::quote(h.image));
    EXPECT_NE(dump.out.find("label: dos"), std::string::npos) << dump.out;
    for (size_t i = 0; i < std::size(parts); i++) {
        // sfdisk pads its numbers on the left to 12 places, and the expected text is built the
        // same way: 2048 gets eight spaces before it and 32768 gets seven.
        EXPECT_NE(dump.out.find("start=" + std::string(12 - std::to_string(parts[i].base).size(), ' ') +
                                std::to_string(parts[i].base) + ", size=" +
                                std::string(12 - std::to_string(parts[i].blocks).size(), ' ') +
                                std::to_string(parts[i].blocks)),
                  std::string::npos)
            << dump.out;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
        // to 16 MiB of binary data each.
        EXPECT_TRUE(bytesOf(h.image, parts[i].base, parts[i].blocks) == before[i]) << "partition " << i + 1;
    }
}

// A FAT volume cloned to a new partition of another disk: fsck.fat passes
// the copy and mdir lists the same files.
TEST(SheetsCommitted, FATClonedToANewPartitionOfAnotherDisk) {
    TESTKIT_REQUIRE_JUDGE("sgdisk", "app.txt");
    TESTKIT_REQUIRE_JUDGE("mkfs.fat", "app.txt");
    TESTKIT_REQUIRE_JUDGE("fsck.fat", "app.txt");
    TESTKIT_REQUIRE_JUDGE("mdir", "app.txt");
    AppHarness h;
    SecondDisk second(h);
    // Already quoted for the shell. A suffix added after the closing quote, such as @@1M, still
    // belongs to the same word.
    const std::string img = testkit::quote(h.image);
    ASSERT_EQ(testkit::run("sgdisk -n1:2048:+16M -c1:Source -t1:0700 " + img).status, 0);
    // The offset is in sectors but the size is in blocks of 1024 bytes: 16384 of them are 16 MiB,
    // the whole partition of 32768 sectors.
    ASSERT_EQ(testkit::run("mkfs.fat -F 16 --offset 2048 -n SOURCE " + img + " 16384").status, 0);
    const std::string note = h.tmp.file("notes.txt");
    std::ofstream(note) << "the volume's own file\n";
    // @@1M tells mtools where the volume starts in the image: 2048 sectors of 512 bytes. The &&
    // lets a failed mmd show in the status too.
    ASSERT_EQ(testkit::run("mmd -i " + img + "@@1M ::/Folder && mcopy -i " + img + "@@1M " + testkit::quote(note) +
                           " ::/Folder/NOTES.TXT")
                  .status,
              0);
    // An empty GUID map: the second disk is recognised, has no partitions and offers free space
    // for the new one.
    ASSERT_EQ(testkit::run("sgdisk -o " + testkit::quote(second.image)).status, 0);
    h.defaults->setBool("enableCloning", true);
    // The opener that leads the second device's path to its image is fixed at launch, although the
    // disk itself appears only later.
    QVMainController& c = h.launch(second.options());
    ASSERT_TRUE(h.waitForSelectedDisk());
    second.attach();
    // The list has to be rebuilt with the new disk in it before the clone sheet can offer that
    // disk as a target.
    ASSERT_TRUE(rescanAndSettle(c));
    ASSERT_TRUE(selectAt(c, 2048));
    ASSERT_TRUE(offered(c, "cloneVolume:"));
    c.action("cloneVolume:")->trigger();
    QVCloneVolumeController* s = c.cloneVolumeController();
    ASSERT_TRUE(sheet(c, "cloneVolumePanel"));
    // Picks the row the sheet did not preselect. The checks on the second image below would fail
    // if that were not the second disk.
    const int other = s->diskPopUp()->currentIndex() == 0 ? 1 : 0;
    s->diskPopUp()->setCurrentIndex(other);
    // Looked up after the disk was chosen, so the row belongs to the list as it stands for that
    // disk.
    const int fresh = s->partitionPopUp()->findData(QVCloneVolumeController::kNewPartition);
    ASSERT_GE(fresh, 0);
    s->partitionPopUp()->setCurrentIndex(fresh);
    // On this controller okButton() is the confirming action itself, while on the new-partition
    // sheet it returns the button to click.
    s->okButton();
    ASSERT_TRUE(noSheet(c));
    EXPECT_EQ(queuedClasses(c), (std::vector<std::string>{"PartCreateOperation", "PartCloneOperation"}));
    ASSERT_EQ(go(h, c), "");

    const std::string info = testkit::run("sgdisk -i 1 " + testkit::quote(second.image)).out;
    const std::string first = field(info, "First sector: "), last = field(info, "Last sector: ");
    ASSERT_FALSE(first.empty()) << info;
    // Both sectors are inclusive, hence the + 1. The new partition has to be as long as the
    // source, 16 MiB or 32768 sectors.
    EXPECT_EQ(std::stoull(last) - std::stoull(first) + 1, 32768u) << info;
    // The name is made from the source partition's name, "Source", with " Clone" after it.
    EXPECT_NE(info.find("Partition name: 'Source Clone'"), std::string::npos) << info;
    const std::string copy = extract(h, second.image, std::stoull(first), 32768, "copy.img");
    const auto fsck = testkit::run("fsck.fat -n " + testkit::quote(copy));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // Lists bare paths through all folders, without sizes or dates, so the two outputs can be
    // compared as text. The target goes into the command as it is, so callers pass it quoted.
    const auto listing = [](const std::string& target) { return testkit::run("mdir -/ -b -i " + target + " ::").out; };
    const std::string original = listing(img + "@@1M");
    // Checked first, because two empty listings would also be equal.
    EXPECT_NE(original.find("NOTES.TXT"), std::string::npos) << original;
    EXPECT_EQ(listing(testkit::quote(copy)), original);
    // Equal listings prove only the names, so the file's contents are read from the copy as well.
    EXPECT_EQ(testkit::run("mtype -i " + testkit::quote(copy) + " ::/Folder/NOTES.TXT").out,
              "the volume's own file\n");
}
