// The operation base classes: names, failures, copies, the apply protocol.
#include <gtest/gtest.h>

#include "ControllerTestSupport.h"
#include <cerrno>

#include "base/HVException.h"

using namespace ctltest;

namespace {

class BareOperation : public PartOperation {
public:
    PartOperationRef copy() const override { return std::make_shared<BareOperation>(*this); }
    std::string className() const override { return "BareOperation"; }
    BareOperation() = default;
    BareOperation(const BareOperation&) = default;
};

TEST(PartOperation, AbstractMembersRaiseWithTheClassName) {
    BareOperation op;
    auto controller = PartMapController::make();
    const std::vector<std::pair<std::function<void()>, std::string>> rows = {
        {[&] { (void)op.descriptiveName(); }, "BareOperation is missing an implementation of -descriptiveName"},
        {[&] { op.applyWithController(*controller); }, "BareOperation is missing an implementation of -applyWithController"},
        {[&] { (void)op.command(); }, "BareOperation is missing an implementation of -command"},
        {[&] { op.commitWithController(*controller); }, "BareOperation is missing an implementation of -commit"},
    };
    for (auto& [call, text] : rows) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const HVException& e) {
            EXPECT_EQ(e.name(), "UnimplementedMethod");
            EXPECT_EQ(e.reason(), text);
        }
    }
}

TEST(PartOperation, NamesAndFailures) {
    auto dev = std::make_shared<ImageDevice>("/nonexistent/disk.img", 1 << 20);
    TestOperation part(dev, 7), whole(dev, -1);
    EXPECT_EQ(part.partitionNames(), "7");
    EXPECT_EQ(whole.partitionNames(), "n/a");
    EXPECT_EQ(part.statusString(), "Test partition(s) 7 on /nonexistent/disk.img");
    EXPECT_EQ(part.description().rfind(
                  "PartOperation { Operation Type: TestOperation, Device: /nonexistent/disk.img, Partitions: 7, "
                  "Parameters: ",
                  0),
              0u);
    part.setFailureReason(std::nullopt);
    ASSERT_TRUE(part.failureError());
    EXPECT_EQ(part.failureError()->domain, "com.halvorn.Quorvane.PartOperation");
    EXPECT_EQ(part.failureError()->code, 1);
    EXPECT_EQ(part.failureReason(), "Unspecified");
    part.setFailureReason(std::string("why"));
    EXPECT_EQ(part.failureReason(), "why");
    auto info = std::make_shared<TestOperation>(dev, 3)->info();
    EXPECT_EQ(info.values.at("Disk").string(), "/nonexistent/disk.img");
    EXPECT_EQ(info.values.at("Partitions").string(), "3");
    EXPECT_EQ(info.values.at("Operation").string(), "Test");
    EXPECT_TRUE(info.operationObject);
    EXPECT_FALSE(part.affectsDevice(ImageDevice("/other", 1)));
    EXPECT_TRUE(part.affectsDevice(ImageDevice("/nonexistent/disk.img", 1)));
}

TEST(PartOperation, CopySharesMapsButNotDelegateOrFailure) {
    TempDir tmp;
    auto dev = makeImage(tmp.path("d.img"), 16384);
    auto controller = PartMapController::make();
    auto op = std::make_shared<TestOperation>(dev, -1, "a");
    ASSERT_EQ(controller->applyOperation(*op), 0);
    struct NullDelegate : PartOperationDelegate {
        void operationProgress(float) override {}
        void operationProgressIsIndeterminate() override {}
        void willPerformSubOperation(const std::string&) override {}
        void willPerformHiddenOperation(PartOperation&) override {}
        void operationComplete(PartOperation&) override {}
        int badBlockHandling() override { return 2; }
    } d;
    op->setDelegate(&d);
    op->setFailureReason(std::string("x"));
    op->setPartitionNames(std::string("names"));
    auto c = std::static_pointer_cast<TestOperation>(op->copy());
    EXPECT_EQ(c->delegate(), nullptr);
    EXPECT_FALSE(c->failureError());
    EXPECT_EQ(c->partitionNames(), "names");
    EXPECT_EQ(c->partitionMapBefore().kind, op->partitionMapBefore().kind);
    EXPECT_EQ(c->partitionMapBefore().map, op->partitionMapBefore().map);
    c->newName = "b";
    EXPECT_EQ(op->newName, "a");
}

// Apply protocol: the three answers and the repair state.
TEST(PartOperation, ApplyProtocolTable) {
    TempDir tmp;
    auto blank = makeImage(tmp.path("blank.img"), 16384);  // no map
    auto missing = std::make_shared<ImageDevice>(tmp.path("missing.img"), 1 << 20);
    struct Row {
        PartitionMapDeviceRef dev;
        int32_t partition;
        int answer;
        PartMapValue::Kind before;
    };
    const std::vector<Row> rows = {
        {blank, -1, 0, PartMapValue::Kind::Null},  // whole-disk: applied to the null marker
        {blank, 5, 1, PartMapValue::Kind::None},   // partition operation on a disk without a map
        {missing, -1, 2, PartMapValue::Kind::None},
    };
    for (auto& r : rows) {
        auto controller = PartMapController::make();
        TestOperation op(r.dev, r.partition);
        EXPECT_EQ(controller->applyOperation(op), r.answer) << r.dev->rawDiskDeviceName() << " " << r.partition;
        EXPECT_EQ(op.partitionMapBefore().kind, r.before);
        if (r.answer == 2) {
            EXPECT_EQ(controller->lastErrorForDevice(*r.dev), ENOENT);
        }
    }
}

TEST(PartOperation, RepairStateRefusesAllButRepairingKinds) {
    TempDir tmp;
    auto dev = makeImage(tmp.path("d.img"), 16384);
    if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed (scripts/packages/controller.txt lists it)";
    ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+1M", dev->rawDiskDeviceName()}).status, 0);
    auto controller = PartMapController::make();
    PartMapValue map = controller->cachePartitionMapForDevice(dev);
    ASSERT_TRUE(map.isMap());
    map.map->setRepairStateTo(1);
    const int32_t id = map.map->partitions().front()->partitionID();
    TestOperation plain(dev, id), repairing(dev, id);
    repairing.repairs = true;
    EXPECT_EQ(controller->applyOperation(plain), 1);
    EXPECT_EQ(controller->applyOperation(repairing), 0);
}

}  // namespace
