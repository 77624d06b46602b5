// The queue primitives with their inverses, one undo step per request,
// recomputation, and the disappearing disk.
#include <gtest/gtest.h>

#include <thread>

#include "ControllerTestSupport.h"
#include "base/HVMainThread.h"
#include "shared/model/QVLog.h"

using namespace ctltest;

namespace {

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev = makeImage(tmp.path("d.img"), 16384);
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
    }
    void TearDown() override {
        HVMainThread::drain();
        controller->setDelegate(nullptr);
    }
    // n distinct operations in the queue, through the primitives.
    void fill(size_t n) {
        for (size_t i = 0; i < n; i++) {
            ops.push_back(std::make_shared<TestOperation>(dev, -1, "op" + std::to_string(i)));
            controller->addOp(ops.back());
        }
        controller->undoManager()->removeAllActions();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        auto queue = controller->operations();
        for (auto& op : *queue) out.push_back(static_cast<TestOperation&>(*op).newName);
        return out;
    }
    TempDir tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
    std::vector<PartOperationRef> ops;
};

// Every primitive, then undo returns the queue to where it was and redo
// repeats the edit exactly.
TEST_F(QueueTest, PrimitivesAndTheirInverses) {
    struct Row {
        const char* what;
        std::function<void(PartMapController&, PartOperationRef)> edit;
        std::vector<std::string> after;
    };
    const std::vector<Row> rows = {
        {"add", [](auto& c, auto x) { c.addOp(x); }, {"op0", "op1", "op2", "op3", "x"}},
        {"insert 0", [](auto& c, auto x) { c.insertOp(x, 0); }, {"x", "op0", "op1", "op2", "op3"}},
        {"insert 2", [](auto& c, auto x) { c.insertOp(x, 2); }, {"op0", "op1", "x", "op2", "op3"}},
        {"remove 1", [](auto& c, auto) { c.removeOpAtIndex(1); }, {"op0", "op2", "op3"}},
        {"replace 3", [](auto& c, auto x) { c.replaceOpAtIndex(3, x); }, {"op0", "op1", "op2", "x"}},
        {"move 0->2", [](auto& c, auto) { c.moveOp(0, 2); }, {"op1", "op0", "op2", "op3"}},
        {"move 0->1", [](auto& c, auto) { c.moveOp(0, 1); }, {"op0", "op1", "op2", "op3"}},
        {"move 1->1", [](auto& c, auto) { c.moveOp(1, 1); }, {"op0", "op1", "op2", "op3"}},
        {"move 3->0", [](auto& c, auto) { c.moveOp(3, 0); }, {"op3", "op0", "op1", "op2"}},
        {"move 2->1", [](auto& c, auto) { c.moveOp(2, 1); }, {"op0", "op2", "op1", "op3"}},
        {"move 0->end", [](auto& c, auto) { c.moveOp(0, 4); }, {"op1", "op2", "op3", "op0"}},
        {"move 1->3", [](auto& c, auto) { c.moveOp(1, 3); }, {"op0", "op2", "op1", "op3"}},
    };
    const std::vector<std::string> start = {"op0", "op1", "op2", "op3"};
    for (auto& r : rows) {
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        ops.clear();
        fill(4);
        delegate.clear();
        r.edit(*controller, std::make_shared<TestOperation>(dev, -1, "x"));
        EXPECT_EQ(names(), r.after) << r.what;
        EXPECT_EQ(delegate.count("changed"), 1u) << r.what;
        controller->undoManager()->undo();
        EXPECT_EQ(names(), start) << r.what << " undone";
        controller->undoManager()->redo();
        EXPECT_EQ(names(), r.after) << r.what << " redone";
        controller->undoManager()->undo();
        EXPECT_EQ(names(), start) << r.what << " undone again";
        controller->setDelegate(nullptr);
    }
}

TEST_F(QueueTest, BadIndexesRaiseAndChangeNothing) {
    fill(2);
    EXPECT_ANY_THROW(controller->removeOpAtIndex(2));
    EXPECT_ANY_THROW(controller->insertOp(ops[0], 3));
    EXPECT_ANY_THROW(controller->moveOp(2, 0));
    EXPECT_ANY_THROW(controller->moveOp(0, 3));
    EXPECT_EQ(names(), (std::vector<std::string>{"op0", "op1"}));
}

TEST_F(QueueTest, RequestsAreOneUndoStepAndRefusalsLeaveTheQueue) {
    ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", "-c1:alpha", dev->rawDiskDeviceName()}).status, 0);
    PartMapValue map = controller->partitionMapForDevice(dev);
    ASSERT_TRUE(map.isMap());
    const int32_t id = map.map->partitions().front()->partitionID();

    // Applied at once (no ordering set).
    auto rename = std::make_shared<TestOperation>(dev, id, "beta");
    ASSERT_TRUE(controller->addOperation(rename));
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "beta");
    EXPECT_EQ(controller->origPartitionMapForDevice(dev).map->partitionByID(id)->name(), "alpha");

    // Ordered: queued as one undo step and the disk replayed.
    auto ordered = std::make_shared<TestOperation>(dev, id, "gamma");
    ordered->ordered = std::set<std::string>{};
    ASSERT_TRUE(controller->addOperation(ordered));
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "gamma");
    EXPECT_EQ(controller->operations()->size(), 2u);

    // Refused requests of both forms: queue and maps unchanged.
    for (bool isOrdered : {false, true}) {
        auto bad = std::make_shared<TestOperation>(dev, id, "never");
        bad->refuse = true;
        if (isOrdered) bad->ordered = std::set<std::string>{};
        EXPECT_FALSE(controller->addOperation(bad));
        EXPECT_EQ(controller->operations()->size(), 2u);
        EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "gamma");
    }

    controller->undoManager()->undo();
    EXPECT_EQ(controller->operations()->size(), 1u);
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "beta");
    controller->undoManager()->redo();
    EXPECT_EQ(controller->operations()->size(), 2u);
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "gamma");
    controller->undoManager()->undo();
    controller->undoManager()->undo();
    EXPECT_TRUE(controller->operations()->empty());
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "alpha");
    EXPECT_TRUE(drainUntil([&] { return delegate.count("changed") > 0; }));
    EXPECT_TRUE(delegate.allOnMainThread());
}

TEST_F(QueueTest, CancellingIsOneUndoStep) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(controller->addOperation(std::make_shared<TestOperation>(dev, -1)));
    auto queued = *controller->operations();
    controller->cancelOperation(queued[1].get());
    EXPECT_EQ(controller->operations()->size(), 2u);
    controller->cancelAllOperations();
    EXPECT_TRUE(controller->operations()->empty());
    EXPECT_TRUE(controller->origPartitionMapForDevice(dev).isNone());
    controller->undoManager()->undo();
    EXPECT_EQ(controller->operations()->size(), 2u) << "one undo brings the whole queue back";
    EXPECT_TRUE(controller->partitionMapForDevice(dev).isMap()) << "and its maps are read and replayed";
    controller->undoManager()->undo();
    EXPECT_EQ(*controller->operations(), queued);
}

TEST_F(QueueTest, RecomputeDropsOperationsThatNoLongerApply) {
    ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", dev->rawDiskDeviceName()}).status, 0);
    PartMapValue map = controller->partitionMapForDevice(dev);
    const int32_t id = map.map->partitions().front()->partitionID();
    auto a = std::make_shared<TestOperation>(dev, id, "a");
    auto b = std::make_shared<TestOperation>(dev, id, "b");
    ASSERT_TRUE(controller->addOperation(a));
    ASSERT_TRUE(controller->addOperation(b));
    std::vector<std::string> lines;
    auto old = qv_set_log_sink([&](const std::string& l) { lines.push_back(l); });
    a->refuse = true;
    EXPECT_FALSE(controller->recomputePartitionMapForDevice(dev));
    qv_set_log_sink(old);
    ASSERT_EQ(controller->operations()->size(), 1u);
    EXPECT_EQ(controller->operations()->front(), b);
    EXPECT_EQ(controller->partitionMapForDevice(dev).map->partitionByID(id)->name(), "b");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Removing operation 0 as it will not work.\n");
    EXPECT_TRUE(controller->operationIsFollowedByDestructiveOperation(*b) == false);
}

TEST_F(QueueTest, UndoOfAStepThatNoLongerAppliesDropsItAndClearsHistory) {
    ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", dev->rawDiskDeviceName()}).status, 0);
    const int32_t id = controller->partitionMapForDevice(dev).map->partitions().front()->partitionID();
    auto a = std::make_shared<TestOperation>(dev, id, "a");
    auto b = std::make_shared<TestOperation>(dev, id, "b");
    ASSERT_TRUE(controller->addOperation(a));
    ASSERT_TRUE(controller->addOperation(b));
    controller->undoManager()->undo();  // b leaves
    a->refuse = true;                   // a no longer applies
    std::vector<std::string> lines;
    auto old = qv_set_log_sink([&](const std::string& l) { lines.push_back(l); });
    controller->undoManager()->redo();  // b comes back, a is dropped
    qv_set_log_sink(old);
    ASSERT_EQ(controller->operations()->size(), 1u);
    EXPECT_EQ(controller->operations()->front(), b);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Operation removed after undo/redo!"), lines.end());
    EXPECT_FALSE(controller->undoManager()->canUndo());
    EXPECT_FALSE(controller->undoManager()->canRedo());
}

TEST_F(QueueTest, DisappearingDiskDropsItsQueueUnlessTheLockIsBusy) {
    ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", dev->rawDiskDeviceName()}).status, 0);
    auto other = makeImage(tmp.path("e.img"), 16384);
    ASSERT_TRUE(controller->addOperation(std::make_shared<TestOperation>(dev, -1)));
    ASSERT_TRUE(controller->addOperation(std::make_shared<TestOperation>(other, -1)));

    // Another thread holds the lock: nothing changes.
    std::atomic<bool> held{false}, release{false};
    std::thread t([&] {
        auto ops = controller->operations();  // warms nothing; take the lock through a request
        (void)ops;
        controller->asOneUndoStep([&] {
            held = true;
            while (!release) std::this_thread::yield();
            return true;
        });
    });
    while (!held) std::this_thread::yield();
    controller->diskDisappeared(dev->rawDiskDeviceName());
    EXPECT_FALSE(controller->operations()) << "the queue is not available while the lock is held";
    release = true;
    t.join();
    EXPECT_EQ(controller->operations()->size(), 2u);
    EXPECT_TRUE(controller->origPartitionMapForDevice(dev).isMap());

    controller->diskDisappeared(dev->rawDiskDeviceName());
    ASSERT_EQ(controller->operations()->size(), 1u);
    EXPECT_TRUE(controller->origPartitionMapForDevice(dev).isNone());
    EXPECT_FALSE(controller->undoManager()->canUndo());
}

}  // namespace
