// Go from the window over disk images with the real controllers: the
// confirmation (Cancel writes nothing), the commit on its own thread with
// the machine kept awake and the completion sound, the disk judged by
// sgdisk afterwards; a bad block put to the user while the commit thread
// waits, with a disk attached meanwhile listed only after the commit; a
// FAT32 volume shrunk and moved through the window judged by fsck.fat and
// mtools; and the pacing of progress: a 2 GB move reaches the window as
// fewer than 100 updates.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableView>

#include <atomic>
#include <filesystem>

#include "AppTestSupport.h"
#include "gui/app/QVCommitDelegate.h"
#include "disk/QVAuthorisationController.h"
#include "gui/app/QVCommitProgressSheet.h"
#include "gui/kit/HVGradientTableView.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/support/SupportContext.h"

using apptest::AppHarness;

namespace {

constexpr uint64_t kPart = 8192;

std::vector<testkit::TablePart> fourPartitions() {
    return {{2048, kPart, "", "0700"}, {2048 + kPart, kPart, "", "8300"}, {2048 + 2 * kPart, kPart, "", "8300"},
            {2048 + 3 * kPart, kPart, "", "8300"}};
}

bool listShows(QVMainController& c, size_t n) {
    return QTest::qWaitFor([&] { return c.pendingOperations().size() == n && !c.pendingOperationsStale(); }, 5000);
}

void chooseMapRows(QVMainController& c, std::initializer_list<int> rows) {
    QTableView* t = c.partitionMapTableView();
    t->selectionModel()->clearSelection();
    for (int r : rows)
        t->selectionModel()->select(t->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCoreApplication::processEvents();
}

// Presses Go and confirms; the commit's answer, or none after the cap.
std::optional<bool> goAndConfirm(AppHarness& h, QVMainController& c) {
    QSignalSpy finished(&c, &QVMainController::commitFinished);
    c.validateActions();
    if (!c.goButton()->isEnabled()) return std::nullopt;
    c.commitChanges();
    if (!h.press("Go")) return std::nullopt;
    if (!QTest::qWaitFor([&] { return finished.count() == 1; }, 120000)) return std::nullopt;
    return finished.first().first().toBool();
}

// The partition lines of `sgdisk -p`.
int sgdiskPartitions(const std::string& image) {
    const testkit::RunResult r = testkit::run("sgdisk -p " + testkit::quote(image));
    int n = 0;
    bool table = false;
    for (const std::string& l : testkit::lines(r.out)) {
        if (l.rfind("Number", 0) == 0 || l.find("Number  Start") != std::string::npos) table = true;
        else if (table && !l.empty()) n++;
    }
    return n;
}

// A deletion that first meets an unreadable block: it asks how to go on and
// keeps the answer.
class AskingDestroy : public PartDestroyOperation {
public:
    AskingDestroy(PartitionMapDeviceRef d, int32_t p, std::shared_ptr<std::atomic<int>> answer)
        : PartDestroyOperation(std::move(d), p), answer_(std::move(answer)) {}
    PartOperationRef copy() const override { return std::make_shared<AskingDestroy>(*this); }
    bool commitWithDiskCache(DiskCache& cache, PartMapController& controller) override {
        if (delegate()) *answer_ = delegate()->badBlockHandling();
        return PartDestroyOperation::commitWithDiskCache(cache, controller);
    }
    AskingDestroy(const AskingDestroy&) = default;

private:
    std::shared_ptr<std::atomic<int>> answer_;
};

// A deletion whose commit fails with its reason, writing nothing.
class FailingDestroy : public PartDestroyOperation {
public:
    using PartDestroyOperation::PartDestroyOperation;
    PartOperationRef copy() const override { return std::make_shared<FailingDestroy>(*this); }
    bool commitWithDiskCache(DiskCache&, PartMapController&) override {
        setFailureReason(std::string("The disk answered 100%s <b>no</b>"));
        return false;
    }
    FailingDestroy(const FailingDestroy&) = default;
};

}  // namespace

TEST(Commit, GoAppliesTheQueueAfterTheConfirmationAndSgdiskAgrees) {
    if (!testkit::require_judge("sgdisk", "app.txt")) return;
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    const std::string before = h.imageBytes();
    int sounds = 0, holds = 0;
    auto released = std::make_shared<int>(0);
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) {
        o.playSound = [&](const std::string&) { ++sounds; };
        o.keepAwake = [&, released] {
            ++holds;
            return std::shared_ptr<void>(new int(0), [released](void* p) {
                ++*released;
                delete static_cast<int*>(p);
            });
        };
    });
    h.defaults->setBool("playSoundWhenDone", true);
    ASSERT_TRUE(h.waitForSelectedDisk());
    chooseMapRows(c, {1, 3});
    c.destroyPartition();
    ASSERT_TRUE(listShows(c, 2));

    // Cancel at the confirmation: nothing is written, the queue stays.
    c.validateActions();
    ASSERT_TRUE(c.goButton()->isEnabled());
    c.commitChanges();
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), "Apply the queued operations?");
    EXPECT_EQ(h.alertButtons(), (QStringList{"Go", "Cancel"}));
    ASSERT_TRUE(h.press("Cancel"));
    EXPECT_FALSE(c.committing());
    EXPECT_EQ(c.pendingOperations().size(), 2u);
    EXPECT_TRUE(h.imageBytes() == before);

    const std::optional<bool> ok = goAndConfirm(h, c);
    ASSERT_TRUE(ok.has_value()) << "the commit did not end";
    EXPECT_TRUE(*ok) << c.partMapController().failureReason();
    EXPECT_EQ(h.alert(), nullptr) << h.alert()->informativeText().toStdString();
    EXPECT_TRUE(listShows(c, 0));
    EXPECT_FALSE(c.weAreBusy());
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(*released, 1);
    EXPECT_EQ(sounds, 1);

    const testkit::RunResult v = testkit::run("sgdisk -v " + testkit::quote(h.image));
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    EXPECT_EQ(sgdiskPartitions(h.image), 2) << testkit::run("sgdisk -p " + testkit::quote(h.image)).out;
    // Nothing is left queued to go again.
    c.validateActions();
    EXPECT_FALSE(c.goButton()->isEnabled());
}

TEST(Commit, ABadBlockIsAskedWhileTheCommitWaitsAndNewDisksWaitForItsEnd) {
    if (!testkit::require_judge("sgdisk", "app.txt")) return;
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    auto answer = std::make_shared<std::atomic<int>>(0);
    const int32_t id = c.currentMap().map->IDFromIndex(0);
    ASSERT_TRUE(c.partMapController().addOperation(std::make_shared<AskingDestroy>(c.selectedDevice(), id, answer)));
    ASSERT_TRUE(listShows(c, 1));

    QSignalSpy finished(&c, &QVMainController::commitFinished);
    c.commitChanges();
    ASSERT_TRUE(h.press("Go"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.commitProgressSheet() != nullptr; }, 10000));
    QVCommitProgressSheet* sheet = c.commitProgressSheet();
    auto question = [&] {
        return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(c.commitProgressSheet()));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return question() != nullptr; }, 20000));
    EXPECT_EQ(question()->text(), "Quorvane could not read part of the disk.");
    EXPECT_EQ(*answer, 0);
    EXPECT_TRUE(c.weAreBusy());
    // While the commit waits the window answers; a disk attached now is
    // listed only once the commit has ended.
    h.sysfs->addDisk("fakedisk5", 259, 50, 8192, "virtual", "15");
    c.diskArbitration()->rescan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.scanDisksWhenDone(); }, 10000));
    auto listed = [&] {
        for (const QVDiskRow& r : c.visibleDiskList())
            if (r.disk && r.disk->mediaBSDName() == "fakedisk5") return true;
        return false;
    };
    EXPECT_FALSE(listed());
    EXPECT_TRUE(sheet->isVisible());
    // The sheet says which operation runs.
    EXPECT_FALSE(sheet->operationText()->text().isEmpty());
    EXPECT_EQ(sheet->operationText()->text().toStdString(), c.pendingOperations().front().operationObject->statusString());

    QMessageBox* box = question();
    QStringList buttons;
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    EXPECT_TRUE(buttons.contains("Retry") && buttons.contains("Stop") && buttons.contains("Skip Unreadable Blocks"))
        << buttons.join(", ").toStdString();
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Retry") b->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_EQ(*answer, 3);
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_TRUE(QTest::qWaitFor(listed, 5000));
    EXPECT_FALSE(c.scanDisksWhenDone());
    EXPECT_EQ(sgdiskPartitions(h.image), 3);
}

// A volume of the disk that will not unmount: Go names the programs that
// hold the disk and writes nothing; the queue stays for another try.
TEST(Commit, AVolumeThatWillNotUnmountRefusesGoNamingTheProgramsHoldingIt) {
    if (!testkit::require_judge("sgdisk", "app.txt")) return;
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    h.sysfs->addPartition(AppHarness::kDiskName, "fakedisk0p1", 1, 259, 8, 2048, kPart);
    const std::string mountPoint = h.tmp.file("mnt");
    std::filesystem::create_directories(mountPoint);
    disktest::writeFile(h.tmp.file("mountinfo"),
                        "36 25 259:8 / " + mountPoint + " rw,relatime shared:1 - vfat /dev/fakedisk0p1 rw\n");
    const std::string before = h.imageBytes();
    std::vector<std::string> asked;
    // The unmount goes to udisks2 on a system bus nobody listens on: it
    // fails without touching the machine. (A volume that is not mounted
    // would be no failure.)
    struct NoSystemBus {
        std::optional<std::string> saved;
        explicit NoSystemBus(const std::string& nowhere) {
            if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved = old;
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere).c_str(), 1);
        }
        ~NoSystemBus() {
            if (saved)
                setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
            else
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    } noBus(h.tmp.file("no-bus"));
    h.diskActions = HVDiskActions::Backend::UDisks;
    QVMainController& c = h.launch([&](QVMainControllerOptions& o) {
        o.processesUsingDisk = [&](const std::string& device) -> std::optional<std::vector<QVDiskProcess>> {
            asked.push_back(device);
            return std::vector<QVDiskProcess>{{"42", "sleep", "ann"}, {"7", "vi", "bob"}};
        };
    });
    ASSERT_TRUE(h.waitForSelectedDisk());
    ASSERT_TRUE(c.destroyPartitionWithID(c.currentMap().map->IDFromIndex(1)));
    ASSERT_TRUE(listShows(c, 1));

    c.commitChanges();
    ASSERT_TRUE(h.press("Go"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() && h.alert()->text().startsWith("Unable to unmount"); }, 20000))
        << (h.alert() ? h.alert()->text().toStdString() : "no alert");
    EXPECT_EQ(h.alert()->text(), "Unable to unmount the volumes of \"/dev/fakedisk0\".");
    const QString text = h.alert()->informativeText();
    EXPECT_TRUE(text.contains("sleep (process 42, user ann)") && text.contains("vi (process 7, user bob)"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Nothing was changed.")) << text.toStdString();
    EXPECT_EQ(asked, std::vector<std::string>{"/dev/fakedisk0"});
    EXPECT_FALSE(c.committing());
    EXPECT_FALSE(c.weAreBusy());
    EXPECT_EQ(c.pendingOperations().size(), 1u);
    EXPECT_TRUE(h.imageBytes() == before) << "a refused Go wrote to the disk";
    ASSERT_TRUE(h.press("OK"));
}

// A FAT32 volume filled by mcopy, shrunk and moved from the window, then
// committed: fsck.fat finds it clean, its files come back unchanged and
// sgdisk passes the map.
TEST(Commit, AFAT32VolumeShrunkAndMovedFromTheWindowKeepsItsFiles) {
    for (const char* judge : {"sgdisk", "mkfs.fat", "fsck.fat", "mcopy", "diff"})
        if (!testkit::require_judge(judge, "app.txt")) return;
    constexpr uint64_t kBase = 2048, kSize = 98304, kNewSize = 81920, kNewBase = 131072;
    AppHarness h(262144);
    ASSERT_TRUE(h.writeGPT({{kBase, kSize, "", "0700"}}));
    const std::string img = testkit::quote(h.image);
    const std::string at = testkit::quote(h.image + "@@" + std::to_string(kBase * 512));
    ASSERT_EQ(testkit::run("mkfs.fat -F 32 -s 1 -n SHRINKME --offset " + std::to_string(kBase) + " " + img + " " +
                           std::to_string(kSize / 2))
                  .status,
              0);
    const std::string files = h.tmp.file("files");
    std::filesystem::create_directories(files + "/sub/deeper");
    ASSERT_EQ(testkit::run("head -c 3000000 /dev/urandom > " + testkit::quote(files + "/big.bin") +
                           " && echo notes > " + testkit::quote(files + "/sub/notes.txt") +
                           " && head -c 70000 /dev/urandom > " + testkit::quote(files + "/sub/deeper/mid.bin"))
                  .status,
              0);
    ASSERT_EQ(testkit::run("mcopy -s -i " + at + " " + testkit::quote(files + "/big.bin") + " " +
                           testkit::quote(files + "/sub") + " ::/")
                  .status,
              0);

    QVMainController& c = h.launch();
    // The support objects answer to the window's operations controller.
    hv_set_support_controller(h.partMapController);
    struct Reset {
        ~Reset() { hv_set_support_controller(nullptr); }
    } reset;
    ASSERT_TRUE(h.waitForSelectedDisk());
    // As the window offers resizing: once the volume has been looked at.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.diskIsWritable(); }, 20000));
    const int32_t id = c.currentMap().map->IDFromIndex(0);
    c.setSelectedPartitionByID(id);
    ASSERT_TRUE(c.selectedPartition());
    ASSERT_LE(c.selectedPartition()->minimumSize(), kNewSize);
    ASSERT_LT(c.selectedPartition()->minimumSize(), kSize) << "the volume was not recognised";
    EXPECT_EQ(c.resizePartitionWithID(id, kNewSize), kNewSize);
    ASSERT_EQ(h.alert(), nullptr) << h.alert()->informativeText().toStdString();
    EXPECT_EQ(c.movePartitionWithID(id, kNewBase), kNewBase);
    ASSERT_EQ(h.alert(), nullptr) << h.alert()->informativeText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.pendingOperations().empty() && !c.pendingOperationsStale(); }, 5000));

    const std::optional<bool> ok = goAndConfirm(h, c);
    ASSERT_TRUE(ok.has_value()) << "the commit did not end";
    ASSERT_TRUE(*ok) << c.partMapController().failureReason();

    const testkit::RunResult v = testkit::run("sgdisk -v " + img);
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    const testkit::RunResult info = testkit::run("sgdisk -i 1 " + img);
    EXPECT_NE(info.out.find("First sector: " + std::to_string(kNewBase)), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Last sector: " + std::to_string(kNewBase + kNewSize - 1)), std::string::npos)
        << info.out;
    const std::string part = h.tmp.file("part.img");
    ASSERT_EQ(testkit::run("dd if=" + img + " of=" + testkit::quote(part) + " bs=512 skip=" + std::to_string(kNewBase) +
                           " count=" + std::to_string(kNewSize) + " status=none")
                  .status,
              0);
    const testkit::RunResult fsck = testkit::run("fsck.fat -n " + testkit::quote(part));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    const std::string back = h.tmp.file("back");
    std::filesystem::create_directories(back);
    ASSERT_EQ(testkit::run("mcopy -s -i " + testkit::quote(part) + " ::/big.bin ::/sub " + testkit::quote(back)).status,
              0);
    const testkit::RunResult diff = testkit::run("diff -r " + testkit::quote(files) + " " + testkit::quote(back));
    EXPECT_EQ(diff.status, 0) << diff.out;
}

// A 2 GB move reported per 64 KiB chunk over 20 s, with the window asking
// every 50 ms: fewer than 100 updates, each operation and step among them,
// and the end shown.
TEST(CommitPacing, AMoveOfTwoGigabytesReachesTheWindowAsFewerThanOneHundredUpdates) {
    using Clock = QVCommitDelegate::Clock;
    QVCommitDelegate d(2, {}, [](std::function<void()>) {});
    PartDestroyOperation first(nullptr, 1), second(nullptr, 2);
    const Clock::time_point start = Clock::now();
    constexpr uint64_t kChunks = (2ull << 30) / (64 << 10);
    constexpr auto kDuration = std::chrono::seconds(20);
    std::vector<QVCommitDelegate::Display> shown;
    auto poll = [&](Clock::time_point now) {
        if (auto u = d.takeUpdate(now)) shown.push_back(*u);
    };
    Clock::time_point nextPoll = start;
    d.willPerformSubOperation("Moving the data");
    for (uint64_t k = 1; k <= kChunks; k++) {
        const Clock::time_point now = start + kDuration * k / kChunks;
        d.operationProgress(static_cast<float>(k) / kChunks);
        while (nextPoll <= now) {
            poll(nextPoll);
            nextPoll += QVCommitDelegate::kMinimumInterval;
        }
    }
    d.willPerformSubOperation("Writing the map");
    d.operationProgressIsIndeterminate();
    poll(nextPoll += QVCommitDelegate::kMinimumInterval);
    EXPECT_GE(d.messagesReceived(), kChunks);
    EXPECT_LT(shown.size(), 100u);
    EXPECT_GT(shown.size(), 20u) << "the window should still see the move advance";
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().step, "Moving the data");
    EXPECT_EQ(shown.back().step, "Writing the map");
    EXPECT_TRUE(shown.back().indeterminate);
    EXPECT_FLOAT_EQ(d.latest().progress, 1.0f);
    // Never two updates within 50 ms.
    EXPECT_EQ(d.updatesTaken(), shown.size());
}

// The bad-block answers: the user's choice, a question the window cannot
// put (dropped, or the window going away) counts as "fail", never as none.
TEST(CommitPacing, ABadBlockGetsOneOfTheThreeAnswers) {
    struct Case {
        const char* name;
        int choice;       // what the window answers; 0: it drops the question
        bool cancelFirst;
        int expected;
    };
    for (const Case& k : {Case{"retry", 3, false, 3}, Case{"skip", 1, false, 1}, Case{"stop", 2, false, 2},
                          Case{"out of range", 7, false, 2}, Case{"dropped", 0, false, 2},
                          Case{"window going away", 3, true, 2}}) {
        SCOPED_TRACE(k.name);
        QVCommitDelegate d(
            1, [&](std::function<void(int)> answer) { answer(k.choice); },
            [&](std::function<void()> block) {
                if (k.choice != 0) block();
            });
        if (k.cancelFirst) d.cancelQuestions();
        EXPECT_EQ(d.badBlockHandling(), k.expected);
        EXPECT_EQ(d.skippedUnreadableBlocks(), k.expected == 1);
    }
}

// A failed commit is explained by the controller's reason, shown as it
// stands, and the disk is left as it was.
TEST(Commit, AFailedCommitShowsItsReason) {
    if (!testkit::require_judge("sgdisk", "app.txt")) return;
    AppHarness h;
    ASSERT_TRUE(h.writeGPT(fourPartitions()));
    const std::string before = h.imageBytes();
    QVMainController& c = h.launch();
    ASSERT_TRUE(h.waitForSelectedDisk());
    const int32_t id = c.currentMap().map->IDFromIndex(2);
    ASSERT_TRUE(c.partMapController().addOperation(std::make_shared<FailingDestroy>(c.selectedDevice(), id)));
    ASSERT_TRUE(listShows(c, 1));
    const std::optional<bool> ok = goAndConfirm(h, c);
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(*ok);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000));
    EXPECT_EQ(h.alert()->text(), "The operations could not all be carried out.");
    EXPECT_TRUE(h.alert()->informativeText().contains("The disk answered 100%s <b>no</b>"))
        << h.alert()->informativeText().toStdString();
    EXPECT_EQ(h.alert()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(h.press("OK"));
    EXPECT_TRUE(h.imageBytes() == before);
    EXPECT_EQ(sgdiskPartitions(h.image), 4);
    EXPECT_FALSE(c.weAreBusy());
}
