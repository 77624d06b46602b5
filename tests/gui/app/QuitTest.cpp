// Quitting with the real operations controller over a disk image: an empty
// queue quits at once; a queued operation asks first, "Don't Quit" keeps the
// program and the queue, and quitting anyway leaves the disk as it was;
// closing the main window asks the same; quitting during a commit is
// refused; and an operations list that could not be read while the queue
// was busy keeps asking.
#include <gtest/gtest.h>

#include <QPushButton>

#include <future>
#include <thread>

#include "AppTestSupport.h"
#include "shared/operations/PartDestroyOperation.h"

using apptest::AppHarness;

namespace {

const char* const kQuitTitle = "Really quit Quorvane?";
const char* const kQuitText =
    "You have queued partitioning operations, but haven't pressed \"Go\" to apply them.  If you quit Quorvane now, "
    "they won't be applied to your disk.";

// An operations controller whose lock a test can hold from another thread.
class LockableController : public PartMapController {
public:
    std::recursive_mutex& lock() { return lock_; }
};

std::string sgdiskPrint(const std::string& image) { return testkit::run("sgdisk -p " + testkit::quote(image)).out; }

}  // namespace

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.partMapController = controller;
        if (!h.writeGPT({{2048, 40960, "", "0700"}, {43008, 40960, "", "8300"}}))
            GTEST_SKIP() << "sgdisk is missing (scripts/packages/gpt.txt installs it)";
        before = h.imageBytes();
        c = &h.launch();
        PartMapValue map = controller->readPartitionMapForDevice(h.device);
        ASSERT_TRUE(map.isMap()) << "the image read through the app's device opener";
        ASSERT_EQ(map.map->partitions().size(), 2u);
        firstID = map.map->partitions()[0]->partitionID();
    }
    // Queues the deletion of the first partition and waits for the list.
    void queueDelete() {
        ASSERT_TRUE(controller->addOperation(PartDestroyOperation::destroyOperationForDevice(h.device, firstID)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->pendingOperations().size() == 1; }, 5000));
    }
    size_t queued() { return controller->operations().value_or(std::vector<PartOperationRef>{}).size(); }

    std::shared_ptr<LockableController> controller = std::make_shared<LockableController>();
    AppHarness h;
    QVMainController* c = nullptr;
    std::string before;
    int32_t firstID = -1;
};

TEST_F(QuitTest, AnEmptyQueueQuitsAtOnce) {
    c->requestQuit();
    EXPECT_EQ(h.terminations, 1);
    EXPECT_FALSE(h.alert());
    EXPECT_EQ(h.imageBytes(), before);
}

TEST_F(QuitTest, AQueueAsksFirstAndQuittingAnywayLeavesTheDiskAsItWas) {
    queueDelete();
    c->requestQuit();
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), kQuitTitle);
    EXPECT_EQ(h.alert()->informativeText(), kQuitText);
    EXPECT_EQ(h.alertButtons(), (QStringList{"Don't Quit", "Quit Anyway", "Show Me"}));
    EXPECT_EQ(h.alert()->defaultButton()->text(), "Don't Quit");

    ASSERT_TRUE(h.press("Don't Quit"));
    EXPECT_EQ(h.terminations, 0);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(c->pendingOperations().size(), 1u);

    // "Show Me" brings the operations panel forward and stays.
    c->pendingOperationsPanel()->hide();
    c->requestQuit();
    ASSERT_TRUE(h.press("Show Me"));
    EXPECT_TRUE(c->pendingOperationsPanel()->isVisible());
    EXPECT_EQ(h.terminations, 0);
    EXPECT_EQ(queued(), 1u);

    // Closing the main window asks the same; the window stays meanwhile.
    c->mainWindow()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.alert() != nullptr; }, 5000));
    EXPECT_TRUE(c->mainWindow()->isVisible());
    EXPECT_EQ(h.alert()->text(), kQuitTitle);
    ASSERT_TRUE(h.press("Quit Anyway"));
    EXPECT_EQ(h.terminations, 1);
    h.controller.reset();
    EXPECT_EQ(h.imageBytes(), before) << "quitting with a queue wrote to the disk";
}

TEST_F(QuitTest, QuittingDuringACommitIsRefused) {
    queueDelete();
    std::optional<bool> committed;
    c->commitInBackground(nullptr, [&](bool ok) { committed = ok; });
    c->requestQuit();
    EXPECT_EQ(h.terminations, 0);
    ASSERT_TRUE(h.alert());
    EXPECT_EQ(h.alert()->text(), "Quorvane cannot quit while it is changing your disks.");
    EXPECT_EQ(h.alertButtons(), QStringList{"OK"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return committed.has_value(); }, 20000));
    EXPECT_TRUE(*committed);
    EXPECT_FALSE(c->weAreBusy());
    ASSERT_TRUE(h.press("OK"));
    // The commit went through: sgdisk finds only the second partition left.
    const std::string table = sgdiskPrint(h.image);
    EXPECT_EQ(table.find(" 2048 "), std::string::npos) << table;
    EXPECT_NE(table.find(" 43008 "), std::string::npos) << table;
    EXPECT_NE(testkit::run("sgdisk -v " + testkit::quote(h.image)).out.find("No problems found"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->pendingOperations().empty(); }, 5000));
    c->requestQuit();
    EXPECT_EQ(h.terminations, 1);
}

TEST_F(QuitTest, AListReadWhileTheQueueIsBusyIsNeverTakenAsEmpty) {
    // The change is announced; before the list is rebuilt, another thread
    // holds the queue's lock.
    ASSERT_TRUE(controller->addOperation(PartDestroyOperation::destroyOperationForDevice(h.device, firstID)));
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> g(controller->lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    QCoreApplication::processEvents();
    EXPECT_TRUE(c->pendingOperationsStale());
    c->requestQuit();
    EXPECT_EQ(h.terminations, 0) << "the program quit on a queue it could not read";
    ASSERT_TRUE(h.alert());
    ASSERT_TRUE(h.press("Don't Quit"));

    release.set_value();
    holder.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->pendingOperations().size() == 1; }, 5000));
    EXPECT_FALSE(c->pendingOperationsStale());
}
