// The map-only edits on their own: their texts, the rename's volume work
// through the support object (the tests' filesystem), the new map's stable
// partition IDs, and the edge cases of their applies, judged by sgdisk.
#include <gtest/gtest.h>

#include "ControllerTestSupport.h"
#include "TestFilesystem.h"
#include "base/HVMainThread.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartExpandMapOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartSortOperation.h"

using namespace ctltest;

namespace {

// 64 MiB GUID image: "data" (basic data: the tests' filesystem, formatted)
// 2048+16384 and "linux" 20480+8192.
class MapEditOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed (scripts/packages/controller.txt lists it)";
        TestFSSupportClass::bind();
        dev = makeImage(tmp.path("d.img"), 131072);
        ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+16384", "-t1:0700", "-c1:data", "-n2:20480:+8192", "-c2:linux",
                       dev->rawDiskDeviceName()})
                      .status,
                  0);
        fresh();
        ASSERT_TRUE(controller->addOperation(PartFormatOperation::formatOperationForDevice(
            dev, id("data"), {{kFormatFilesystemSupportClass, Value("TestFSSupportClass")},
                              {kFormatVolumeName, Value("data")}})));
        ASSERT_TRUE(commit());
        fresh();
    }
    void TearDown() override {
        if (controller) {
            controller->waitForCommitThread();
            HVMainThread::drain();
            controller->setDelegate(nullptr);
        }
        TestFSSupportClass::unbind();
    }
    void fresh() {
        if (controller) controller->setDelegate(nullptr);
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        ASSERT_TRUE(controller->partitionMapForDevice(dev).isMap());
    }
    std::shared_ptr<PartitionMap> map() { return controller->partitionMapForDevice(dev).map; }
    int32_t id(const std::string& n) {
        auto p = partitionNamed(*map(), n);
        return p ? p->partitionID() : -1;
    }
    bool commit() {
        std::optional<bool> result;
        controller->commitInBackground(nullptr, [&](bool ok) { result = ok; });
        EXPECT_TRUE(drainUntil([&] { return result.has_value(); }));
        HVMainThread::drain();
        return result.value_or(false);
    }
    std::string sgdiskNames() {
        RunResult r = run({"sgdisk", "-p", dev->rawDiskDeviceName()});
        return r.out.substr(r.out.find("Name\n") + 5);
    }

    TempDir tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
};

TEST_F(MapEditOperationsTest, Texts) {
    const std::string disk = dev->rawDiskDeviceName();
    const int32_t data = id("data"), linux = id("linux");
    const std::string di = std::to_string(map()->indexFromID(data)), li = std::to_string(map()->indexFromID(linux));
    struct Case {
        PartOperationRef op;
        std::string descriptiveName, statusBefore, status, command;
        std::vector<std::string> warnings;
        std::optional<std::string> formatted;
    };
    const std::vector<Case> cases = {
        {PartRenameOperation::renameOperationForDevice(dev, data, "fresh"), "Rename", "Rename partition on " + disk,
         "Rename partition data on " + disk, "rename " + disk + " " + di + " \"fresh\"", {}, "New name: fresh"},
        {PartChangeTypeOperation::changeTypeOperationForDevice(dev, linux, "Linux_Swap"), "Change Type",
         "Change type of partition on " + disk, "Change type of partition linux on " + disk,
         "change-type " + disk + " " + li + " \"Linux_Swap\"", {"Changing partition types can lead to data loss."},
         "New type: " + map()->displayNameForPartitionType("Linux_Swap", false)},
        {PartSetPropertyOperation::setPropertyOperationForDevice(
             dev, data, QVProperty::boolPropertyWithKey(kGPTVisibleInWindowsKey, "Visible in Windows", false),
             Value(true)),
         "Set Property", "Set \"Visible in Windows\" for partition on " + disk,
         "Set \"Visible in Windows\" for partition data on " + disk,
         "set " + disk + " " + di + " \"GPT Visible In Windows\" \"1\"", {}, std::nullopt},
        {PartMakeMapOperation::createNewPartitionMapOfType("Apple", dev), "Make Map", "Create partition map on " + disk,
         "Create partition map on " + disk, "makemap " + disk + " Apple", {"All data on this device will be lost."},
         "Partition map type \"Apple\""},
        {PartSortOperation::sortOperationForDevice(dev), "Sort", "Sort partition map on " + disk,
         "Sort partition map on " + disk, "sort " + disk, {}, std::nullopt},
        {PartExpandMapOperation::expandMapOperationForDevice(dev), "Expand P/map",
         "Expand P/map partition(s) n/a on " + disk, "Expand P/map partition(s) n/a on " + disk,
         "expand-pmap " + disk, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptiveName);
        EXPECT_EQ(c.op->descriptiveName(), c.descriptiveName);
        EXPECT_EQ(c.op->statusString(), c.statusBefore);
        EXPECT_EQ(c.op->warnings(), c.warnings);
        auto* d = static_cast<PartDiskOperation*>(c.op.get());
        d->setPartitionMapBefore(controller->partitionMapForDevice(dev));
        d->cacheDescriptiveDetails(d->partitionMapBefore());
        EXPECT_EQ(c.op->statusString(), c.status);
        EXPECT_EQ(c.op->command(), c.command);
        EXPECT_EQ(c.op->formattedParameters(), c.formatted);
        if (c.descriptiveName != "Expand P/map") {
            EXPECT_EQ(c.op->order(), std::nullopt) << "applied at once";
        }
        EXPECT_FALSE(c.op->copy() == c.op);
    }
    auto reorder = PartReorderOperation::reorderOperationForDevice(dev, linux, 0);
    reorder->setPartitionMapBefore(controller->partitionMapForDevice(dev));
    EXPECT_EQ(reorder->command(), "reorder " + disk + " " + li + " 0");
    EXPECT_EQ(reorder->parameters().at("Index").int64Value(), 0);
    EXPECT_EQ(PartExpandMapOperation::expandMapOperationForDevice(dev)->order(),
              (std::set<std::string>{"PartCreateOperation", "GroupPartMoveOperation"}));
    // "GPT Bootable" names the kind, and a false value must precede moves.
    auto bootable = [&](bool on) {
        return PartSetPropertyOperation::setPropertyOperationForDevice(
            dev, data, QVProperty::boolPropertyWithKey(kGPTBootableKey, "Bootable", false), Value(on));
    };
    EXPECT_EQ(bootable(true)->operationName(), "PartSetBootableOperation");
    EXPECT_EQ(bootable(true)->order(), std::nullopt);
    EXPECT_EQ(bootable(false)->operationName(), "PartUnsetBootableOperation");
    EXPECT_EQ(bootable(false)->order(), std::set<std::string>{"GroupPartMoveOperation"});
}

TEST_F(MapEditOperationsTest, RenameReachesTheVolumeWhenItCan) {
    struct Case {
        const char* what;
        bool renames, failRename;
        bool committed;
        std::string volume;  // the name in the volume header afterwards
    };
    const std::vector<Case> cases = {
        {"a volume that takes names is renamed with its entry", true, false, true, "fresh"},
        {"a volume that cannot be renamed keeps its name; the entry is renamed", false, false, true, "data"},
        {"a failed volume rename fails the commit and leaves the map", true, true, false, "data"},
    };
    const uint64_t base = partitionNamed(*map(), "data")->base();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        TestFSSupportClass::knobs().renames = c.renames;
        TestFSSupportClass::knobs().failRename = c.failRename;
        auto op = PartRenameOperation::renameOperationForDevice(dev, id("data"), "fresh");
        ASSERT_TRUE(controller->addOperation(op));
        EXPECT_EQ(partitionNamed(*map(), "fresh")->partitionID(), op->partition());
        EXPECT_EQ(commit(), c.committed);
        if (!c.committed) {
            EXPECT_EQ(op->failureReason(), "Test filesystem rename failed");
        }
        EXPECT_EQ(readTestFS(dev->rawDiskDeviceName(), base)->name, c.volume);
        const std::string names = sgdiskNames();
        EXPECT_NE(names.find(c.committed ? "fresh" : "data"), std::string::npos) << names;
        // Back for the next case.
        fresh();
        TestFSSupportClass::knobs().renames = true;
        TestFSSupportClass::knobs().failRename = false;
        if (c.committed) {
            ASSERT_TRUE(controller->addOperation(PartRenameOperation::renameOperationForDevice(dev, id("fresh"), "data")));
            ASSERT_TRUE(commit());
        }
    }
}

TEST_F(MapEditOperationsTest, AppliesAndTheirRefusals) {
    // An empty name, and sorting a map whose scheme keeps no order, are
    // refused, each with its reason.
    auto empty = PartRenameOperation::renameOperationForDevice(dev, id("data"), "");
    EXPECT_FALSE(controller->addOperation(empty));
    EXPECT_EQ(empty->failureReason(), "A partition cannot be renamed to an empty name.");
    auto sort = PartSortOperation::sortOperationForDevice(dev);
    EXPECT_FALSE(controller->addOperation(sort));
    EXPECT_NE(sort->failureReason().find("Only Apple partition maps are sorted"), std::string::npos)
        << sort->failureReason();
    EXPECT_TRUE(controller->operations()->empty());

    // A change the map need not write is queued but not listed.
    auto bootable = PartSetPropertyOperation::setPropertyOperationForDevice(
        dev, id("linux"), QVProperty::boolPropertyWithKey(kGPTReserveSpaceBeforeKey, "Reserve", false), Value(true));
    ASSERT_TRUE(controller->addOperation(bootable));
    EXPECT_EQ(controller->operations()->size(), 1u);
    EXPECT_EQ(controller->numVisibleOperations(), 0u);
}

TEST_F(MapEditOperationsTest, NewMapKeepsItsPartitionIDsAcrossReplays) {
    // An unknown scheme name makes an Apple map.
    auto make = PartMakeMapOperation::createNewPartitionMapOfType("No Such Scheme", dev);
    ASSERT_TRUE(controller->addOperation(make));
    EXPECT_EQ(&map()->mapClass(), &ApplePartitionMap::classObject());
    EXPECT_NE(make->partitionIDStart(), -1);
    std::vector<int32_t> ids;
    for (auto& p : map()->partitions()) ids.push_back(p->partitionID());
    ASSERT_FALSE(ids.empty());
    // A later operation on one of the new map's partitions (its own entry).
    const int32_t own = ids.front();
    ASSERT_TRUE(controller->addOperation(PartSetPropertyOperation::setPropertyOperationForDevice(
        dev, own, QVProperty::boolPropertyWithKey(kAPMStartupKey, "Startup", false), Value(true))));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(controller->recomputePartitionMapForDevice(dev));
        std::vector<int32_t> again;
        for (auto& p : map()->partitions()) again.push_back(p->partitionID());
        EXPECT_EQ(again, ids);
        EXPECT_EQ(controller->operations()->size(), 2u) << "the property change still applies";
    }
    // A new scheme forgets the IDs.
    auto other = std::static_pointer_cast<PartMakeMapOperation>(make->copy());
    other->setType("GUID");
    EXPECT_EQ(other->partitionIDStart(), -1);
    other->setType("GUID");
    EXPECT_EQ(other->partitionIDStart(), -1);
    // Committed: the GUID map is gone and an empty Apple map stands.
    ASSERT_TRUE(commit());
    RunResult r = run({"sgdisk", "-p", dev->rawDiskDeviceName()});
    EXPECT_EQ(r.out.find("data"), std::string::npos) << r.out;
    fresh();
    EXPECT_EQ(&map()->mapClass(), &ApplePartitionMap::classObject());
    EXPECT_FALSE(partitionNamed(*map(), "data"));
}

}  // namespace
