// The order of a disk's queue, its group move, planner failures and undo
// of requests whose operations no longer apply, on a GUID image with four
// partitions whose free space is split into small gaps.
#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerTestSupport.h"
#include "base/HVMainThread.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/model/QVLog.h"

using namespace ctltest;

namespace {

// An operation of a kind the test names, ordered by a set the test gives;
// applying renames its partition (or leaves the map as it is).
class KindOperation : public PartDiskOperation {
public:
    KindOperation(PartitionMapDeviceRef d, int32_t partition, std::string kind,
                  std::optional<std::set<std::string>> order, std::string rename = {})
        : PartDiskOperation(std::move(d), partition), kind_(std::move(kind)), order_(std::move(order)),
          rename_(std::move(rename)) {}
    PartOperationRef copy() const override { return std::make_shared<KindOperation>(*this); }
    std::string className() const override { return kind_; }
    std::string descriptiveName() const override { return kind_; }
    std::string command() const override { return kind_; }
    std::optional<std::set<std::string>> order() const override { return order_; }
    std::shared_ptr<PartitionMap> apply() override {
        const PartMapValue& before = partitionMapBefore();
        if (!before.isMap()) return nullptr;
        auto map = before.map->copy();
        if (!rename_.empty() && !map->renamePartition(partition(), rename_)) return nullptr;
        return map;
    }

private:
    std::string kind_;
    std::optional<std::set<std::string>> order_;
    std::string rename_;
};

// 64 MiB: A 2048+4096, B 6144+16384, C 24576+8192, D 40960+90000; the free
// gaps hold 2014, 2048, 8192 and 79 blocks.
class OrderingTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
        dev = makeImage(tmp.path("d.img"), 131072);
        ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+4096", "-c1:A", "-n2:6144:+16384", "-c2:B", "-n3:24576:+8192",
                       "-c3:C", "-n4:40960:+90000", "-c4:D", dev->rawDiskDeviceName()})
                      .status,
                  0);
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        ASSERT_TRUE(controller->partitionMapForDevice(dev).isMap());
    }
    void TearDown() override {
        HVMainThread::drain();
        if (controller) controller->setDelegate(nullptr);
    }
    std::shared_ptr<PartitionMap> map() { return controller->partitionMapForDevice(dev).map; }
    PartitionObjRef named(const std::string& n) { return partitionNamed(*map(), n); }
    int32_t id(const std::string& n) {
        auto p = named(n);
        return p ? p->partitionID() : -1;
    }
    // The queue as kinds; a create shows its name and base, a group move
    // the names of the partitions it moves.
    std::vector<std::string> queue() {
        std::vector<std::string> out;
        const auto ops = *controller->operations();
        for (auto& op : ops) {
            if (auto* c = dynamic_cast<PartCreateOperation*>(op.get()))
                out.push_back("create " + c->name());
            else if (dynamic_cast<GroupPartMoveOperation*>(op.get()))
                out.push_back("move " + op->partitionNames());
            else
                out.push_back(op->operationName());
        }
        return out;
    }
    // Every partition as "name base size".
    std::vector<std::string> zones() {
        std::vector<std::string> out;
        const auto m = map();
        for (auto& p : m->partitions())
            out.push_back(p->name() + " " + std::to_string(p->base()) + " " + std::to_string(p->size()));
        return out;
    }
    bool add(PartOperationRef op) { return controller->addOperation(std::move(op)); }
    bool create(const std::string& name, uint64_t base, uint64_t size) {
        return add(PartCreateOperation::createOperationForDevice(dev, name, "Linux_Filesystem", base, size));
    }
    bool resize(const std::string& name, uint64_t size) {
        return add(std::make_shared<PartResizeOperation>(dev, id(name), size));
    }
    size_t indexOf(const std::string& kindPrefix) {
        auto q = queue();
        for (size_t i = 0; i < q.size(); i++)
            if (q[i].rfind(kindPrefix, 0) == 0) return i;
        return SIZE_MAX;
    }
    // No two partitions overlap and each lies in the usable range.
    void expectSoundLayout() {
        auto m = map();
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (auto& p : m->partitions()) spans.push_back({p->base(), p->end()});
        std::sort(spans.begin(), spans.end());
        for (size_t i = 0; i < spans.size(); i++) {
            EXPECT_GE(spans[i].first, m->usableStart());
            EXPECT_LE(spans[i].second, m->usableEnd() + 1);
            if (i) {
                EXPECT_LE(spans[i - 1].second, spans[i].first) << "overlap at " << spans[i].first;
            }
        }
    }

    TempDir tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
};

struct Case {
    const char* what;
    std::function<void(OrderingTest&)> steps;
    std::vector<std::string> expected;
    std::function<void(OrderingTest&)> check;
};

TEST_F(OrderingTest, QueueOrderAndGroupMove) {
    const std::vector<Case> cases = {
        {"a grow needs no move when free space follows; a later unwrap goes in front of it",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.resize("C", 16384));
             ASSERT_TRUE(t.add(std::make_shared<KindOperation>(
                 t.dev, t.id("C"), "PartUnwrapOperation",
                 std::set<std::string>{"PartGrowOperation", "PartShrinkOperation", "GroupPartMoveOperation"})));
         },
         {"PartUnwrapOperation", "PartGrowOperation"},
         [](OrderingTest& t) { EXPECT_EQ(t.named("C")->size(), 16384u); }},

        {"a create that fits only when partitions move gets a group move in front of it",
         [](OrderingTest& t) { ASSERT_TRUE(t.create("X", 24576, 10000)); },
         {"move C", "create X"},
         [](OrderingTest& t) {
             EXPECT_NE(t.named("C")->base(), 24576u);
             EXPECT_EQ(t.named("X")->size(), 10000u);
             t.expectSoundLayout();
         }},

        {"a shrink after such a create goes before the move point; the create takes the freed room, nothing moves",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("X", 24576, 10000));
             ASSERT_TRUE(t.resize("B", 4096));
         },
         {"PartShrinkOperation", "create X"},
         [](OrderingTest& t) {
             EXPECT_EQ(t.named("C")->base(), 24576u);
             EXPECT_EQ(t.named("B")->size(), 4096u);
             auto* c = dynamic_cast<PartCreateOperation*>(t.controller->operations()->back().get());
             ASSERT_TRUE(c);
             EXPECT_EQ(t.named("X")->base(), c->base()) << "the create carries the planner's base";
             EXPECT_EQ(c->origBase(), 24576u);
             t.expectSoundLayout();
         }},

        {"a conversion passes a create; a property change it passed goes in front of it",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("X", 32768, 4096));
             ASSERT_TRUE(t.add(std::make_shared<KindOperation>(t.dev, t.id("A"), "PartSetPropertyOperation",
                                                               std::nullopt, "A2")));
             ASSERT_TRUE(t.add(std::make_shared<KindOperation>(
                 t.dev, -1, "PartMapConvertOperation",
                 std::set<std::string>{"PartGrowOperation", "PartWrapOperation", "PartCreateOperation"})));
         },
         {"PartSetPropertyOperation", "PartMapConvertOperation", "create X"},
         [](OrderingTest& t) { EXPECT_TRUE(t.named("A2")); }},

        {"cancelling the operation that needed the move removes the group move too",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("X", 24576, 10000));
             ASSERT_EQ(t.queue().size(), 2u);
             t.controller->cancelOperationAtIndex(t.indexOf("create"));
         },
         {},
         [](OrderingTest& t) { EXPECT_EQ(t.named("C")->base(), 24576u); }},

        {"cancelling the group move keeps the other operations and plans no new one",
         [](OrderingTest& t) {
             PartitionMoves manual;
             manual.bases[t.id("C")] = 32768;
             ASSERT_TRUE(t.add(GroupPartMoveOperation::groupMoveOperationForDevice(t.dev, {}, manual)));
             ASSERT_TRUE(t.create("Y", 22528, 2048));
             ASSERT_EQ(t.queue(), (std::vector<std::string>{"move C", "create Y"}));
             EXPECT_EQ(t.named("C")->base(), 32768u);
             t.controller->cancelOperationAtIndex(0);
         },
         {"create Y"},
         [](OrderingTest& t) { EXPECT_EQ(t.named("C")->base(), 24576u); }},

        {"a manual move of a partition still to be created moves the create; no group move",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("Y", 32768, 2048));
             ASSERT_TRUE(t.controller->addMoveOperationForDevice(t.dev, t.id("Y"), 22528));
         },
         {"create Y"},
         [](OrderingTest& t) { EXPECT_EQ(t.named("Y")->base(), 22528u); }},

        {"a second manual move of a partition replaces its entry in the one group move",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.controller->addMoveOperationForDevice(t.dev, t.id("C"), 32768));
             ASSERT_TRUE(t.controller->addMoveOperationForDevice(t.dev, t.id("C"), 30720));
         },
         {"move C"},
         [](OrderingTest& t) {
             EXPECT_EQ(t.named("C")->base(), 30720u);
             auto* g = dynamic_cast<GroupPartMoveOperation*>(t.controller->operations()->front().get());
             ASSERT_TRUE(g);
             EXPECT_EQ(g->manualMoves().bases.size(), 1u);
         }},

        {"a second resize of a partition edits the first",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.resize("C", 16384));
             ASSERT_TRUE(t.resize("C", 4096));
         },
         {"PartShrinkOperation"},
         [](OrderingTest& t) { EXPECT_EQ(t.named("C")->size(), 4096u); }},

        {"a resize of a partition still to be created edits the create",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("Y", 32768, 2048));
             ASSERT_TRUE(t.resize("Y", 4096));
         },
         {"create Y"},
         [](OrderingTest& t) { EXPECT_EQ(t.named("Y")->size(), 4096u); }},

        {"a destroy of a partition still to be created cancels the create",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("Y", 32768, 2048));
             ASSERT_TRUE(t.add(std::make_shared<PartDestroyOperation>(t.dev, t.id("Y"))));
         },
         {},
         [](OrderingTest& t) { EXPECT_FALSE(t.named("Y")); }},

        {"a destroy takes the place of the partition's other operations",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.resize("C", 16384));
             ASSERT_TRUE(t.add(std::make_shared<PartDestroyOperation>(t.dev, t.id("C"))));
         },
         {"PartDestroyOperation"},
         [](OrderingTest& t) { EXPECT_FALSE(t.named("C")); }},

        {"a destroy queued after a create goes before the move point",
         [](OrderingTest& t) {
             ASSERT_TRUE(t.create("X", 24576, 10000));
             ASSERT_TRUE(t.add(std::make_shared<KindOperation>(t.dev, t.id("A"), "PartDestroyOperation",
                                                               std::set<std::string>{"GroupPartMoveOperation"})));
         },
         {"PartDestroyOperation", "move C", "create X"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        c.steps(*this);
        EXPECT_EQ(queue(), c.expected);
        if (c.check) c.check(*this);
        // Undo brings back the disk as read; redo the same queue.
        const auto after = queue();
        while (controller->undoManager()->canUndo()) controller->undoManager()->undo();
        EXPECT_TRUE(queue().empty());
        EXPECT_EQ(named("C")->base(), 24576u);
        while (controller->undoManager()->canRedo()) controller->undoManager()->redo();
        EXPECT_EQ(queue(), after) << "redone";
    }
}

TEST_F(OrderingTest, NoLayoutRefusesWithCode4AndLeavesTheQueue) {
    ASSERT_TRUE(add(std::make_shared<KindOperation>(dev, id("A"), "PartRenameOperation", std::nullopt, "A2")));
    ASSERT_TRUE(create("X", 32768, 4096));
    const auto before = queue();
    const auto layout = zones();
    for (uint64_t size : {20000ull, 9000ull}) {
        // 20000 blocks: more than all free space; 9000 after X took 4096.
        EXPECT_FALSE(create("Z", 24576, size)) << size;
        ASSERT_TRUE(controller->failureError());
        EXPECT_EQ(controller->failureError()->domain, kPartMapControllerErrorDomain);
        EXPECT_EQ(controller->failureError()->code, 4);
        EXPECT_EQ(queue(), before);
        EXPECT_EQ(zones(), layout);
    }
    // The refused requests left no undo step behind.
    controller->undoManager()->undo();
    EXPECT_EQ(queue().size(), 1u);
    controller->undoManager()->undo();
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(named("A")->name(), "A");
}

TEST_F(OrderingTest, UndoOfARequestWhoseOperationsNoLongerApply) {
    ASSERT_TRUE(create("X", 32768, 4096));
    ASSERT_TRUE(create("Y", 22528, 2048));
    controller->undoManager()->undo();
    controller->undoManager()->undo();
    ASSERT_TRUE(queue().empty());
    // Meanwhile the disk changed under the program: X's room is taken.
    ASSERT_EQ(run({"sgdisk", "-n5:32768:+4096", "-c5:other", dev->rawDiskDeviceName()}).status, 0);
    controller->flushPartitionMapsForDevice(dev, false);
    std::vector<std::string> lines;
    auto old = qv_set_log_sink([&](const std::string& l) { lines.push_back(l); });
    controller->undoManager()->redo();
    qv_set_log_sink(old);
    EXPECT_TRUE(queue().empty()) << "X no longer fits and is dropped";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Operation removed after undo/redo!"), lines.end());
    EXPECT_FALSE(controller->undoManager()->canUndo());
    EXPECT_FALSE(controller->undoManager()->canRedo()) << "the history is emptied";
    EXPECT_TRUE(named("other"));
}

}  // namespace
