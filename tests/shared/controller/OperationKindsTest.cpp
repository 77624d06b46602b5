// Create, destroy, format and resize: their texts, their applies on GUID and
// PC maps, and commits through the tests' own filesystem judged by sgdisk.
#include <gtest/gtest.h>

#include "ControllerTestSupport.h"
#include "TestFilesystem.h"
#include "base/HVException.h"
#include "base/HVMainThread.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartResizeOperation.h"

using namespace ctltest;

namespace {

// 64 MiB GUID image: "data" (basic data, the test filesystem's type)
// 2048+16384, "linux" 20480+8192, free from 28672.
class OperationKindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
        TestFSSupportClass::bind();
        dev = makeImage(tmp.path("d.img"), 131072);
        ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+16384", "-t1:0700", "-c1:data", "-n2:20480:+8192", "-c2:linux",
                       dev->rawDiskDeviceName()})
                      .status,
                  0);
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
    PartitionObjRef named(const std::string& n) { return partitionNamed(*map(), n); }
    int32_t id(const std::string& n) {
        auto p = named(n);
        return p ? p->partitionID() : -1;
    }
    bool commit() {
        std::optional<bool> result;
        controller->commitInBackground(nullptr, [&](bool ok) { result = ok; });
        EXPECT_TRUE(drainUntil([&] { return result.has_value(); }));
        HVMainThread::drain();
        return result.value_or(false);
    }
    bool sgdiskClean() {
        RunResult r = run({"sgdisk", "-v", dev->rawDiskDeviceName()});
        return r.status == 0 && r.out.find("No problems found") != std::string::npos;
    }
    ValueDict formatParameters(const std::string& name, const char* cls = "TestFSSupportClass") {
        return {{kFormatFilesystemSupportClass, Value(cls)}, {kFormatVolumeName, Value(name)}};
    }

    TempDir tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
    RecordingDelegate delegate;
};

TEST_F(OperationKindsTest, CreateTextsAndStableID) {
    const std::string disk = dev->rawDiskDeviceName();
    auto op = PartCreateOperation::createOperationForDevice(dev, "", "Linux_Filesystem", 40960, 4096);
    EXPECT_EQ(op->partitionNames(), "n/a");
    EXPECT_EQ(op->warnings(), (std::vector<std::string>{
                                  "Empty partition names are confusing and may not work on all systems."}));
    EXPECT_EQ(op->order(), std::set<std::string>{}) << "ordered, with an empty set";
    ASSERT_TRUE(controller->addOperation(op));
    const int32_t created = op->partition();
    ASSERT_NE(created, -1) << "the first apply takes the new partition's ID";
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(controller->recomputePartitionMapForDevice(dev));
        EXPECT_EQ(op->partition(), created) << "replays keep it";
        ASSERT_TRUE(map()->partitionByID(created));
        EXPECT_EQ(map()->partitionByID(created)->base(), 40960u);
    }
    EXPECT_EQ(op->command(), "create " + std::to_string(created) + " " + disk +
                                 " \"Linux_Filesystem\" 4096 blocks 40960 \"\"");
    EXPECT_EQ(op->statusString(), "Create partition  on " + disk);
    EXPECT_EQ(*op->formattedParameters(), "Size 2.00 MB (4096 blocks), name \"\", type \"" +
                                              map()->displayNameForPartitionType("Linux_Filesystem", true) +
                                              "\", start block 40960");
    const ValueDict params = op->parameters();
    EXPECT_EQ(params.at("Base").uint64Value(), 40960u);
    EXPECT_EQ(params.at("Size").uint64Value(), 4096u);
    EXPECT_EQ(params.at("ID").int64Value(), created);
    EXPECT_EQ(params.at("Type").string(), "Linux_Filesystem");

    // A create is placed by the planner; one larger than the free space is
    // refused.
    auto beyond = PartCreateOperation::createOperationForDevice(dev, "x", "Linux_Filesystem", 40960, 120000);
    EXPECT_FALSE(controller->addOperation(beyond));
    EXPECT_EQ(controller->failureError()->code, 4);
    EXPECT_EQ(controller->operations()->size(), 1u);
}

TEST_F(OperationKindsTest, CreateTypeFollowsAConversionAndBootableProperty) {
    // Chosen on a PC map, applied to a GUID map: the type is translated.
    auto pcDev = makeImage(tmp.path("pc.img"), 131072);
    auto pc = PCPartitionMap::newMap(pcDev);
    auto gpt = GPTPartitionMap::newMap(dev);
    ASSERT_TRUE(pc && gpt);
    auto op = PartCreateOperation::createOperationForDevice(dev, "fat", "Windows_FAT_32", 4096, 8192);
    op->setPartitionMapBefore(PartMapValue::of(pc));
    auto onPC = op->apply();
    ASSERT_TRUE(onPC);
    EXPECT_EQ(op->scheme(), &pc->mapClass());
    op->setPartitionMapBefore(PartMapValue::of(gpt));
    EXPECT_EQ(op->typeToUse(), std::optional<std::string>("MS_Data_Partition"));
    auto onGPT = op->apply();
    ASSERT_TRUE(onGPT);
    EXPECT_EQ(onGPT->partitionByID(op->partition())->type(), "MS_Data_Partition");
    op->setType("Linux_Filesystem");
    EXPECT_EQ(op->scheme(), nullptr) << "a new type forgets the scheme";

    // A GUID partition the map marks bootable gets the property listed; on a
    // PC map a listed "GPT Bootable" is dropped.
    auto bigDev = makeImage(tmp.path("big.img"), 24ull << 21);  // 24 GiB, sparse
    auto big = GPTPartitionMap::newMap(bigDev);
    auto hfs = PartCreateOperation::createOperationForDevice(bigDev, "mac", "Apple_HFS", 2048, 6ull << 21);
    hfs->setPartitionMapBefore(PartMapValue::of(big));
    ASSERT_TRUE(hfs->apply());
    ASSERT_EQ(hfs->properties().size(), 1u);
    EXPECT_STREQ(hfs->properties()[0]->key(), kGPTBootableKey);
    EXPECT_TRUE(hfs->properties()[0]->value().boolValue());

    auto plain = PartCreateOperation::createOperationForDevice(dev, "p", "Linux_Filesystem", 4096, 8192);
    plain->setPartitionMapBefore(PartMapValue::of(gpt));
    EXPECT_TRUE(plain->addProperty(QVProperty::boolPropertyWithKey(kGPTBootableKey, "Bootable", true)));
    EXPECT_TRUE(plain->addProperty(QVProperty::boolPropertyWithKey(kGPTBootableKey, "Bootable", false)))
        << "the same key is replaced";
    EXPECT_EQ(plain->properties().size(), 1u);
    plain->setPartitionMapBefore(PartMapValue::of(pc));
    static const char other[] = "Other Key";
    EXPECT_FALSE(plain->addProperty(QVProperty::boolPropertyWithKey(other, "Other", true)));
    plain->setType("Linux_Ext2FS");
    ASSERT_TRUE(plain->apply());
    EXPECT_TRUE(plain->properties().empty());
}

TEST_F(OperationKindsTest, DestroyRefusesWhatCannotBeDeleted) {
    auto op = PartDestroyOperation::destroyOperationForDevice(dev, id("linux"));
    ASSERT_TRUE(controller->addOperation(op));
    EXPECT_FALSE(named("linux"));
    EXPECT_EQ(op->command(), "destroy " + dev->rawDiskDeviceName() + " 1");
    EXPECT_EQ(op->warnings(), std::vector<std::string>{"Partition will be deleted."});
    EXPECT_EQ(op->order(), std::set<std::string>{"GroupPartMoveOperation"});

    auto gone = PartDestroyOperation::destroyOperationForDevice(dev, 999999);
    EXPECT_FALSE(controller->addOperation(gone));
    EXPECT_EQ(gone->failureReason(), "Unable to delete the specified partition.");

    // A PC map's boot record is the scheme's own.
    auto pcDev = makeImage(tmp.path("pc.img"), 131072);
    ASSERT_EQ(run({"sh", "-c", "echo start=2048,size=4096,type=83 | sfdisk -q \"$0\"", pcDev->rawDiskDeviceName()})
                  .status,
              0);
    PartMapValue pc = controller->partitionMapForDevice(pcDev);
    ASSERT_TRUE(pc.isMap());
    int32_t mbr = -1;
    for (auto& p : pc.map->partitions())
        if (p->base() == 0) mbr = p->partitionID();
    ASSERT_NE(mbr, -1);
    auto boot = PartDestroyOperation::destroyOperationForDevice(pcDev, mbr);
    EXPECT_FALSE(controller->addOperation(boot));
    EXPECT_EQ(controller->operations()->size(), 1u);
}

TEST_F(OperationKindsTest, FormatDryRun) {
    struct Row {
        const char* what;
        std::function<void(TestFSKnobs&)> knobs;
        std::string partition;
        ValueDict parameters;
        bool applies;
    };
    const std::vector<Row> rows = {
        {"formats", [](TestFSKnobs&) {}, "data", formatParameters("vol"), true},
        {"minimum after format above the size", [](TestFSKnobs& k) { k.minimumAfterFormat = 20000; }, "data",
         formatParameters("vol"), false},
        {"maximum after format below the size", [](TestFSKnobs& k) { k.maximumAfterFormat = 10000; }, "data",
         formatParameters("vol"), false},
        {"limits around the size", [](TestFSKnobs& k) { k.minimumAfterFormat = 8192, k.maximumAfterFormat = 32768; },
         "data", formatParameters("vol"), true},
        {"parameters naming another class", [](TestFSKnobs&) {}, "data", formatParameters("vol", "Other"), false},
        {"a partition without filesystem support", [](TestFSKnobs&) {}, "linux", formatParameters("vol"), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TestFSSupportClass::bind();
        fresh();
        r.knobs(TestFSSupportClass::knobs());
        auto op = PartFormatOperation::formatOperationForDevice(dev, id(r.partition), r.parameters);
        EXPECT_EQ(controller->addOperation(op), r.applies);
        EXPECT_EQ(controller->operations()->size(), r.applies ? 1u : 0u);
        if (!r.applies) continue;
        PartitionObjRef p = named("vol");
        ASSERT_TRUE(p) << "the partition takes the volume name";
        EXPECT_EQ(p->filesystemValidity(), 1);
        ASSERT_TRUE(p->attributeValueForKey("filesystemSupportClass"));
        EXPECT_EQ(p->attributeValueForKey("filesystemSupportClass")->string(), "TestFSSupportClass");
        ASSERT_EQ(p->filesystemProperties().size(), 1u);
        EXPECT_EQ(p->filesystemProperties()[0]->value().string(), "test");
        EXPECT_EQ(op->partitionSizeInBytes(), 16384u * 512);
        EXPECT_TRUE(op->isDestructive());
        EXPECT_FALSE(op->order());
    }

    // Refused for a free zone: no partition has that ID.
    fresh();
    EXPECT_FALSE(controller->addOperation(PartFormatOperation::formatOperationForDevice(dev, -1, formatParameters("v"))));

    // Texts: a parameter holding the null marker is listed by its key.
    ValueDict params = formatParameters("");
    params["Quick"] = Value();
    auto op = PartFormatOperation::formatOperationForDevice(dev, id("data"), params);
    ASSERT_TRUE(controller->addOperation(op));
    EXPECT_EQ(op->command(), "format " + dev->rawDiskDeviceName() +
                                 " 0 Quick kFormatFilesystemSupportClass=TestFSSupportClass kFormatVolumeName=");
    EXPECT_EQ(op->warnings(), (std::vector<std::string>{
                                  "Partition will be formatted.",
                                  "Empty volume names are confusing and may not work on all systems."}));
    EXPECT_EQ(*op->formattedParameters(), "<Unknown Parameter: Quick = (null)>, Volume Name: \"\"");
    EXPECT_EQ(op->descriptiveName(), "Format");
}

TEST_F(OperationKindsTest, ResizeKindsAndLimits) {
    struct Row {
        const char* what;
        std::function<void(TestFSKnobs&)> knobs;
        uint64_t size;
        bool formatAfter;
        bool applies;
        int kind;  // cachedKind after the apply
    };
    const std::vector<Row> rows = {
        {"a valid volume grows through its support object", [](TestFSKnobs&) {}, 18432, false, true, 2},
        {"a valid volume shrinks within its limits", [](TestFSKnobs&) {}, 4096, false, true, 2},
        {"below the volume's minimum", [](TestFSKnobs& k) { k.minimumSize = 8192; }, 4096, false, false, 0},
        {"above the volume's maximum", [](TestFSKnobs& k) { k.maximumSize = 17000; }, 18432, false, false, 0},
        {"without a valid volume: destructive from the first apply",
         [](TestFSKnobs& k) { k.validWithoutCache = false, k.minimumSize = 8192; }, 4096, false, true, 1},
        {"a format follows: destructive, limits skipped", [](TestFSKnobs& k) { k.minimumSize = 8192; }, 4096, true,
         true, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TestFSSupportClass::bind();
        r.knobs(TestFSSupportClass::knobs());
        fresh();
        const int32_t data = id("data");
        ASSERT_EQ(named("data")->filesystemValidity(), TestFSSupportClass::knobs().validWithoutCache ? 1 : 2);
        auto op = PartResizeOperation::resizeOperationForDevice(dev, *named("data"), r.size);
        // Never applied: no size to compare with; for ordering it grows.
        EXPECT_THROW(op->operationName(), HVException);
        EXPECT_EQ(*op->order(), std::set<std::string>{"PartFormatOperation"});
        if (r.formatAfter) {
            // The format is queued behind the resize, as its merge rule does.
            ASSERT_TRUE(controller->asOneUndoStep([&] {
                controller->addOp(op);
                controller->addOp(PartFormatOperation::formatOperationForDevice(dev, data, formatParameters("v")));
                return controller->recalculateMoveOperationForDevice(dev);
            }));
        } else {
            EXPECT_EQ(controller->addOperation(op), r.applies);
        }
        if (!r.applies) {
            EXPECT_TRUE(controller->operations()->empty());
            EXPECT_EQ(named("data")->size(), 16384u);
            continue;
        }
        EXPECT_EQ(map()->partitionByID(data)->size(), r.size);
        EXPECT_EQ(op->cachedKind(), r.kind);
        EXPECT_EQ(op->isDestructive(), r.kind == 1);
        EXPECT_EQ(op->warnings().empty(), r.kind == 2);
        if (r.kind == 1) {
            EXPECT_EQ(op->warnings()[0], "Partition will be destructively resized.");
        }
        const bool shrink = r.size < 16384;
        EXPECT_EQ(op->operationName(), shrink ? "PartShrinkOperation" : "PartGrowOperation");
        EXPECT_EQ(op->descriptiveName(), shrink ? "Shrink" : "Grow");
        EXPECT_EQ(op->origSize(), 16384u);
        const std::set<std::string> order =
            shrink ? std::set<std::string>{"GroupPartMoveOperation", "PartFormatOperation"}
                   : std::set<std::string>{"PartFormatOperation"};
        EXPECT_EQ(*op->order(), order);
        EXPECT_EQ(op->command(), "resize " + dev->rawDiskDeviceName() + " 0 " + std::to_string(r.size) + " blocks");
    }
}

TEST_F(OperationKindsTest, CommitsFormatAndResizeThroughTheSupportObject) {
    const std::string img = dev->rawDiskDeviceName();
    ASSERT_TRUE(controller->addOperation(
        PartFormatOperation::formatOperationForDevice(dev, id("data"), formatParameters("vol"))));
    ASSERT_TRUE(commit()) << controller->failureReason();
    auto h = readTestFS(img, 2048);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "vol");
    EXPECT_EQ(h->size, 16384u);
    EXPECT_EQ(TestFSSupportClass::knobs().formats, 1);
    EXPECT_TRUE(sgdiskClean());

    // Grow the volume: the support object resizes it on the disk.
    fresh();
    ASSERT_TRUE(controller->addOperation(std::make_shared<PartResizeOperation>(dev, id("vol"), 18432)));
    ASSERT_TRUE(commit()) << controller->failureReason();
    h = readTestFS(img, 2048);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 18432u);
    EXPECT_EQ(TestFSSupportClass::knobs().resizes, 1);
    EXPECT_TRUE(sgdiskClean());
    fresh();
    EXPECT_EQ(named("vol")->size(), 18432u);

    // Resizing to the current size commits nothing.
    const std::string before = fileContents(img);
    ASSERT_TRUE(controller->addOperation(std::make_shared<PartResizeOperation>(dev, id("vol"), 18432)));
    ASSERT_TRUE(commit());
    EXPECT_EQ(TestFSSupportClass::knobs().resizes, 1);
    EXPECT_TRUE(fileContents(img) == before);

    // Failures report the support object's reason and leave the map.
    for (bool formatFails : {true, false}) {
        fresh();
        TestFSSupportClass::knobs().failFormat = formatFails;
        TestFSSupportClass::knobs().failResize = !formatFails;
        PartOperationRef op =
            formatFails ? PartOperationRef(PartFormatOperation::formatOperationForDevice(dev, id("vol"),
                                                                                        formatParameters("new")))
                        : PartOperationRef(std::make_shared<PartResizeOperation>(dev, id("vol"), 16384));
        ASSERT_TRUE(controller->addOperation(op));
        EXPECT_FALSE(commit());
        EXPECT_EQ(op->failureReason(),
                  formatFails ? "Test filesystem format failed" : "Test filesystem resize failed");
        const std::string now = fileContents(img);
        size_t at = 0;
        while (at < now.size() && now[at] == before[at]) at++;
        EXPECT_TRUE(now == before) << "nothing written; first change at block " << at / 512 << (formatFails ? " format" : " resize");
    }
}

}  // namespace
