// How a request folds into what is queued for its partition or disk: one
// row per merge rule (and its branches), each with the queue it leaves, the
// queue after undo (as before the request) and after redo. The wrap, unwrap,
// case and scheme conversions are stand-ins built on the interfaces the
// controller's rules use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "ControllerTestSupport.h"
#include "TestFilesystem.h"
#include "base/HVMainThread.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/apple/ApplePartitionObj.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTPartitionObj.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/operations/PartCaseConversionOperationBase.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperationBase.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartUnwrapOperationBase.h"
#include "shared/operations/PartWrapOperationBase.h"

using namespace ctltest;

namespace {

// A wrapper that makes the partition `grow` blocks larger; refused with -1
// when the map cannot give it the room.
class StandInWrap : public PartWrapOperationBase {
public:
    StandInWrap(PartitionMapDeviceRef d, int32_t partition, uint64_t grow, bool takesFormat = true)
        : PartWrapOperationBase(std::move(d), partition), grow_(grow), takesFormat_(takesFormat) {}
    PartOperationRef copy() const override { return std::make_shared<StandInWrap>(*this); }
    std::string descriptiveName() const override { return "Wrap"; }
    std::string command() const override { return "wrap"; }
    int failureCode() const override { return failure_; }
    uint64_t sizeAfterForSizeBefore(uint64_t before, const PartitionObj&) const override { return before + grow_; }
    uint64_t sizeBeforeForSizeAfter(uint64_t after, const PartitionObj&) const override { return after - grow_; }
    bool canUpdateFormatOperation(const PartFormatOperation&, const PartitionObj&) const override {
        return takesFormat_;
    }
    std::shared_ptr<PartitionMap> apply() override {
        failure_ = 0;
        const PartMapValue& before = partitionMapBefore();
        if (!before.isMap()) return nullptr;
        auto map = before.map->copy();
        PartitionObjRef p = map->partitionByID(partition());
        if (!p || !map->resizePartitionWithID(partition(), p->size() + grow_)) {
            failure_ = -1;
            return nullptr;
        }
        return map;
    }

private:
    uint64_t grow_;
    bool takesFormat_;
    int failure_ = 0;
};

class StandInUnwrap : public PartUnwrapOperationBase {
public:
    using PartUnwrapOperationBase::PartUnwrapOperationBase;
    PartOperationRef copy() const override { return std::make_shared<StandInUnwrap>(*this); }
    std::string descriptiveName() const override { return "Unwrap"; }
    std::string command() const override { return "unwrap"; }
    std::shared_ptr<PartitionMap> apply() override {
        return partitionMapBefore().isMap() ? partitionMapBefore().map->copy() : nullptr;
    }
};

class StandInCase : public PartCaseConversionOperationBase {
public:
    StandInCase(PartitionMapDeviceRef d, int32_t partition, bool sensitive)
        : PartCaseConversionOperationBase(std::move(d), partition), sensitive_(sensitive) {}
    PartOperationRef copy() const override { return std::make_shared<StandInCase>(*this); }
    bool makesCaseSensitive() const override { return sensitive_; }
    std::string descriptiveName() const override { return "Case"; }
    std::string command() const override { return "case"; }
    std::shared_ptr<PartitionMap> apply() override {
        return partitionMapBefore().isMap() ? partitionMapBefore().map->copy() : nullptr;
    }

private:
    bool sensitive_;
};

// Rebuilds the map as an Apple map with the same partitions (as Apple_HFS,
// same IDs), then sets the properties it was given.
class StandInConvertToApple : public PartMapConvertOperationBase {
public:
    explicit StandInConvertToApple(PartitionMapDeviceRef d) : PartMapConvertOperationBase(std::move(d)) {}
    PartOperationRef copy() const override { return std::make_shared<StandInConvertToApple>(*this); }
    std::string descriptiveName() const override { return "Convert"; }
    std::string command() const override { return "convert"; }
    const PartitionMapClass& targetScheme() const override { return ApplePartitionMap::classObject(); }
    bool addProperty(const QVPropertyRef& property, int32_t partition) override {
        properties.emplace_back(partition, property);
        return true;
    }
    std::shared_ptr<PartitionMap> apply() override {
        const PartMapValue& before = partitionMapBefore();
        if (!before.isMap()) return nullptr;
        if (&before.map->mapClass() == &targetScheme()) return before.map->copy();
        auto map = ApplePartitionMap::newMap(device());
        for (const auto& p : before.map->partitions()) {
            if (p->isTemporary() || p->isFree() || p->isSystem()) continue;
            auto q = ApplePartitionMap::classObject().partitionWithBase(p->base(), p->size(), "Apple_HFS",
                                                                      p->storedName(), p->partitionID());
            if (!map->addPartition(q, {})) return nullptr;
        }
        for (const auto& [id, prop] : properties) {
            bool write = false;
            if (!map->setProperty(prop->key(), map->indexFromID(id), prop->value(), &write, nullptr)) return nullptr;
        }
        return map;
    }
    std::vector<std::pair<int32_t, QVPropertyRef>> properties;
};

// 64 MiB, GUID: A 2048+4096 (basic data: the tests' filesystem), B
// 6144+16384, C 24576+8192, D 40960+90000, small free gaps between. Apple:
// the same partitions as Apple_HFS entries.
class MergeRulesTest : public ::testing::Test {
public:
    void TearDown() override {
        if (controller) {
            HVMainThread::drain();
            controller->setDelegate(nullptr);
        }
        TestFSSupportClass::unbind();
    }
    void open(bool apple) {
        TestFSSupportClass::bind();
        tmp = std::make_unique<TempDir>();
        dev = makeImage(tmp->path("d.img"), 131072);
        if (apple) {
            // Written through a queue of its own, then read back.
            auto c = PartMapController::make();
            ASSERT_TRUE(c->partitionMapForDevice(dev).isNull());
            ASSERT_TRUE(c->addOperation(PartMakeMapOperation::createNewPartitionMapOfType("Apple", dev)));
            const std::vector<std::tuple<std::string, uint64_t, uint64_t>> parts = {
                {"A", 2048, 4096}, {"B", 6144, 16384}, {"C", 24576, 8192}, {"D", 40960, 90000}};
            for (auto& [n, b, s] : parts)
                ASSERT_TRUE(c->addOperation(PartCreateOperation::createOperationForDevice(dev, n, "Apple_HFS", b, s)));
            std::optional<bool> done;
            c->commitInBackground(nullptr, [&](bool ok) { done = ok; });
            ASSERT_TRUE(drainUntil([&] { return done.has_value(); }));
            c->waitForCommitThread();
            HVMainThread::drain();
            ASSERT_TRUE(*done);
        } else {
            ASSERT_EQ(run({"sgdisk", "-o", "-n1:2048:+4096", "-t1:0700", "-c1:A", "-n2:6144:+16384", "-c2:B",
                           "-n3:24576:+8192", "-c3:C", "-n4:40960:+90000", "-c4:D", dev->rawDiskDeviceName()})
                          .status,
                      0);
        }
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        ASSERT_TRUE(controller->partitionMapForDevice(dev).isMap());
        orig = controller->origPartitionMapForDevice(dev).map;
    }
    // The image grows to 1 GiB and is read again (the GUID reader takes the
    // space past a backup header that is no longer at the end).
    void grow() {
        ASSERT_EQ(truncate(dev->rawDiskDeviceName().c_str(), 1ll << 30), 0);
        dev = std::make_shared<ImageDevice>(dev->rawDiskDeviceName(), 1ull << 30);
        controller->setDelegate(nullptr);
        controller = PartMapController::make();
        controller->setDelegate(&delegate);
        ASSERT_TRUE(controller->partitionMapForDevice(dev).isMap());
        orig = controller->origPartitionMapForDevice(dev).map;
    }
    std::shared_ptr<PartitionMap> map() { return controller->partitionMapForDevice(dev).map; }
    int32_t id(const std::string& n) {
        const auto ops = controller->operations().value();
        for (auto& op : ops)
            if (auto* c = dynamic_cast<PartCreateOperation*>(op.get()); c && c->name() == n) return c->partition();
        auto p = partitionNamed(*orig, n);
        return p ? p->partitionID() : -1;
    }
    std::string nameOf(int32_t partition) {
        if (auto p = orig->partitionByID(partition)) return p->storedName().value_or("?");
        const auto ops = controller->operations().value();
        for (auto& op : ops)
            if (auto* c = dynamic_cast<PartCreateOperation*>(op.get()); c && c->partition() == partition)
                return c->name();
        return std::to_string(partition);
    }
    // The queue in short words.
    std::vector<std::string> queue() {
        std::vector<std::string> out;
        const auto ops = controller->operations().value();
        for (auto& op : ops) {
            auto* d = dynamic_cast<PartDiskOperation*>(op.get());
            const std::string p = d ? nameOf(d->partition()) : "";
            if (auto* c = dynamic_cast<PartCreateOperation*>(op.get()))
                out.push_back("create " + c->name() + " " + std::to_string(c->size()) + " " + c->type() +
                              (c->properties().empty() ? "" : " +props"));
            else if (auto* r = dynamic_cast<PartResizeOperation*>(op.get()))
                out.push_back("resize " + p + " " + std::to_string(r->size()) + (r->forceUnsafe() ? " unsafe" : ""));
            else if (dynamic_cast<PartDestroyOperation*>(op.get()))
                out.push_back("destroy " + p);
            else if (auto* n = dynamic_cast<PartRenameOperation*>(op.get()))
                out.push_back("rename " + p + " " + n->newName());
            else if (auto* t = dynamic_cast<PartChangeTypeOperation*>(op.get()))
                out.push_back("settype " + p + " " + t->newType());
            else if (auto* s = dynamic_cast<PartSetPropertyOperation*>(op.get()))
                out.push_back("set " + p + " " + s->keyText() + "=" + s->value().description());
            else if (auto* o = dynamic_cast<PartReorderOperation*>(op.get()))
                out.push_back("reorder " + p + " " + std::to_string(o->newIndex()));
            else if (auto* f = dynamic_cast<PartFormatOperation*>(op.get())) {
                const ValueDict params = f->parameters();
                auto v = params.find(kFormatVolumeName);
                out.push_back("format " + p + " " + (v != params.end() ? v->second.description() : "") +
                              (params.count("Wrapped") ? " wrapped" : ""));
            } else if (auto* m = dynamic_cast<PartMakeMapOperation*>(op.get()))
                out.push_back("newmap " + m->type());
            else if (dynamic_cast<PartWrapOperationBase*>(op.get()))
                out.push_back("wrap " + p);
            else if (dynamic_cast<PartUnwrapOperationBase*>(op.get()))
                out.push_back("unwrap " + p);
            else if (auto* k = dynamic_cast<PartCaseConversionOperationBase*>(op.get()))
                out.push_back((k->makesCaseSensitive() ? "sens " : "insens ") + p);
            else if (auto* v = dynamic_cast<StandInConvertToApple*>(op.get()))
                out.push_back("convert apple" + std::string(v->properties.empty() ? "" : " +props"));
            else if (auto* g = dynamic_cast<GroupPartMoveOperation*>(op.get())) {
                std::string moved;
                for (auto& [pid, base] : g->manualMoves().bases)
                    moved += " " + nameOf(pid) + "@" + std::to_string(base);
                out.push_back("move" + moved);
            } else
                out.push_back(op->className());
        }
        return out;
    }
    // Every partition as "name base size type".
    std::vector<std::string> zones() {
        std::vector<std::string> out;
        for (auto& p : map()->partitions())
            if (!p->isFree() && !p->isTemporary())
                out.push_back(p->storedName().value_or("") + " " + std::to_string(p->base()) + " " +
                              std::to_string(p->size()) + " " + p->type());
        return out;
    }
    bool add(PartOperationRef op) { return controller->addOperation(std::move(op)); }
    PartOperationRef create(const std::string& n, uint64_t base, uint64_t size,
                            const std::string& type = "Linux_Filesystem") {
        return PartCreateOperation::createOperationForDevice(dev, n, type, base, size);
    }
    PartOperationRef format(const std::string& p, const std::string& volume, bool hfs = false,
                            std::optional<Value> wrapped = std::nullopt) {
        // The tests' filesystem stands in for HFS too.
        if (hfs) TestFSSupportClass::knobs().alias = "HFSPartitionSupportClass";
        ValueDict params{{kFormatFilesystemSupportClass, Value(hfs ? "HFSPartitionSupportClass" : "TestFSSupportClass")},
                         {kFormatVolumeName, Value(volume)}};
        if (wrapped) params["Wrapped"] = *wrapped;
        return PartFormatOperation::formatOperationForDevice(dev, id(p), params);
    }
    PartOperationRef visible(const std::string& p, bool on) {
        return PartSetPropertyOperation::setPropertyOperationForDevice(
            dev, id(p), QVProperty::boolPropertyWithKey(kGPTVisibleInWindowsKey, "Visible in Windows", false),
            Value(on));
    }
    PartOperationRef startup(const std::string& p, bool on) {
        return PartSetPropertyOperation::setPropertyOperationForDevice(
            dev, id(p), QVProperty::boolPropertyWithKey(kAPMStartupKey, "Startup", false), Value(on));
    }

    std::unique_ptr<TempDir> tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
    std::shared_ptr<PartitionMap> orig;
    RecordingDelegate delegate;
};

struct Row {
    const char* rule;
    bool apple;
    // Requests queued first, each its own undo step.
    std::vector<std::function<bool(MergeRulesTest&)>> queued;
    std::function<bool(MergeRulesTest&)> request;
    bool accepted;
    std::vector<std::string> expected;
    std::function<void(MergeRulesTest&)> check = nullptr;  // optional, after the request
};

using T = MergeRulesTest;

TEST_F(MergeRulesTest, EveryRuleFoldsTheRequestAsOneUndoStep) {
    const std::vector<Row> rows = {
        // ---- resize ----
        {"resize: a partition still to be created takes the size in its create", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096)); }},
         [](T& t) { return t.add(std::make_shared<PartResizeOperation>(t.dev, t.id("X"), 6144)); }, true,
         {"create X 6144 Linux_Filesystem"}},
        {"resize: a queued wrap takes a resize before it, sized for before the wrap", false,
         {[](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("C"), 1024)); }},
         [](T& t) { return t.add(std::make_shared<PartResizeOperation>(t.dev, t.id("C"), 10240)); }, true,
         {"resize C 9216", "wrap C"},
         [](T& t) { EXPECT_EQ(partitionNamed(*t.map(), "C")->size(), 10240u); }},
        // ---- destroy ----
        {"destroy: a partition still to be created loses its create; nothing is queued", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096)); }},
         [](T& t) { return t.add(PartDestroyOperation::destroyOperationForDevice(t.dev, t.id("X"))); }, true, {}},
        {"destroy: the partition's other operations leave the queue, other partitions' stay", false,
         {[](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), "B2")); },
          [](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("C"), "C2")); }},
         [](T& t) { return t.add(PartDestroyOperation::destroyOperationForDevice(t.dev, t.id("B"))); }, true,
         {"rename C C2", "destroy B"}},
        // ---- wrap ----
        {"wrap: a queued unwrap is cancelled; nothing is queued", false,
         {[](T& t) { return t.add(std::make_shared<StandInUnwrap>(t.dev, t.id("C"))); }},
         [](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("C"), 1024)); }, true, {}},
        {"wrap: a queued HFS format makes the wrapped volume itself", false,
         {[](T& t) { return t.add(t.format("A", "vol", true)); }},
         [](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("A"), 1024)); }, true,
         {"format A vol wrapped"}},
        {"wrap: a format the wrap cannot take refuses the request", false,
         {[](T& t) { return t.add(t.format("A", "vol", true)); }},
         [](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("A"), 1024, false)); }, false,
         {"format A vol"}},
        {"wrap: one that needs room a neighbour holds is queued with the move that makes it", false, {},
         [](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("B"), 3000)); }, true,
         {"move", "wrap B"},
         [](T& t) {
             EXPECT_EQ(partitionNamed(*t.map(), "B")->size(), 16384u + 3000u);
             EXPECT_GE(partitionNamed(*t.map(), "C")->base(), 6144u + 16384u + 3000u);
         }},
        {"wrap: one no layout can hold shrinks the volume first, so that it fits once wrapped", false, {},
         [](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("C"), 14000)); }, true,
         {"resize C 1", "wrap C"},
         [](T& t) { EXPECT_EQ(partitionNamed(*t.map(), "C")->size(), 14001u); }},
        // ---- unwrap ----
        {"unwrap: a queued wrap is cancelled; nothing is queued", false,
         {[](T& t) { return t.add(std::make_shared<StandInWrap>(t.dev, t.id("C"), 1024)); }},
         [](T& t) { return t.add(std::make_shared<StandInUnwrap>(t.dev, t.id("C"))); }, true, {}},
        {"unwrap: a queued wrapped HFS format loses its \"Wrapped\"", false,
         {[](T& t) { return t.add(t.format("A", "vol", true, Value(true))); }},
         [](T& t) { return t.add(std::make_shared<StandInUnwrap>(t.dev, t.id("A"))); }, true, {"format A vol"}},
        {"unwrap: otherwise it is queued, in front of a grow", false,
         {[](T& t) { return t.add(std::make_shared<PartResizeOperation>(t.dev, t.id("C"), 10240)); }},
         [](T& t) { return t.add(std::make_shared<StandInUnwrap>(t.dev, t.id("C"))); }, true,
         {"unwrap C", "resize C 10240"}},
        // ---- case conversions ----
        {"case: the opposite conversion is cancelled; nothing is queued", false,
         {[](T& t) { return t.add(std::make_shared<StandInCase>(t.dev, t.id("B"), true)); }},
         [](T& t) { return t.add(std::make_shared<StandInCase>(t.dev, t.id("B"), false)); }, true, {}},
        {"case: one of another partition is queued beside it", false,
         {[](T& t) { return t.add(std::make_shared<StandInCase>(t.dev, t.id("B"), true)); }},
         [](T& t) { return t.add(std::make_shared<StandInCase>(t.dev, t.id("C"), false)); }, true,
         {"sens B", "insens C"}},
        // ---- new map ----
        {"new map: every queued operation of the disk leaves the queue", false,
         {[](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), "B2")); },
          [](T& t) { return t.add(t.create("X", 32768, 4096)); },
          [](T& t) { return t.add(std::make_shared<PartResizeOperation>(t.dev, t.id("C"), 4096)); }},
         [](T& t) { return t.add(PartMakeMapOperation::createNewPartitionMapOfType("PC (MBR)", t.dev)); }, true,
         {"newmap PC (MBR)"},
         [](T& t) {
             EXPECT_EQ(&t.map()->mapClass(), &PCPartitionMap::classObject());
             for (const char* n : {"A", "B", "C", "D", "B2", "X"}) EXPECT_FALSE(partitionNamed(*t.map(), n)) << n;
         }},
        // ---- rename ----
        {"rename: an earlier rename of the partition leaves the queue", false,
         {[](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), "B2")); }},
         [](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), "B3")); }, true,
         {"rename B B3"}},
        {"rename: a queued format takes the name as its volume name; no rename is queued", false,
         {[](T& t) { return t.add(t.format("A", "vol")); }},
         [](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("A"), "fresh")); }, true,
         {"format A fresh"}},
        {"rename: a queued create takes the name", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096)); }},
         [](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("X"), "Y")); }, true,
         {"create Y 4096 Linux_Filesystem", "rename Y Y"}},
        {"rename: a name longer than the entry holds is refused, the earlier rename stays", false,
         {[](T& t) { return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), "B2")); }},
         [](T& t) {
             return t.add(PartRenameOperation::renameOperationForDevice(t.dev, t.id("B"), std::string(37, 'n')));
         },
         false, {"rename B B2"}},
        // ---- scheme conversion ----
        {"conversion: one back to the scheme on disk cancels the queued one", false,
         {[](T& t) { return t.add(std::make_shared<StandInConvertToApple>(t.dev)); }},
         [](T& t) {
             // To GUID, the scheme the disk holds.
             struct Back : StandInConvertToApple {
                 using StandInConvertToApple::StandInConvertToApple;
                 PartOperationRef copy() const override { return std::make_shared<Back>(*this); }
                 const PartitionMapClass& targetScheme() const override { return GPTPartitionMap::classObject(); }
             };
             return t.add(std::make_shared<Back>(t.dev));
         },
         true, {}},
        {"conversion: a queued new map takes the scheme instead", false,
         {[](T& t) { return t.add(PartMakeMapOperation::createNewPartitionMapOfType("PC (MBR)", t.dev)); }},
         [](T& t) { return t.add(std::make_shared<StandInConvertToApple>(t.dev)); }, true, {"newmap Apple"},
         [](T& t) { EXPECT_EQ(&t.map()->mapClass(), &ApplePartitionMap::classObject()); }},
        // ---- format ----
        {"format: an earlier format of the partition is cancelled", false,
         {[](T& t) { return t.add(t.format("A", "one")); }},
         [](T& t) { return t.add(t.format("A", "two")); }, true, {"format A two"}},
        {"format: a queued create takes the volume name", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096, "MS_Data_Partition")); }},
         [](T& t) { return t.add(t.format("X", "vol")); }, true,
         {"create vol 4096 MS_Data_Partition", "format vol vol"}},
        {"format: a filesystem that uses less than the partition cuts it with an unsafe resize", false, {},
         [](T& t) {
             TestFSSupportClass::knobs().roundTo = 3 * 512 * 1024;  // 3072 blocks
             return t.add(t.format("A", "vol"));
         },
         true, {"resize A 3072 unsafe", "format A vol"}},
        // ---- set property ----
        {"set property: a queued change of the same property is replaced", false,
         {[](T& t) { return t.add(t.visible("A", true)); }},
         [](T& t) {
             return t.add(PartSetPropertyOperation::setPropertyOperationForDevice(
                 t.dev, t.id("B"), QVProperty::boolPropertyWithKey(kGPTVisibleInWindowsKey, "Visible", false),
                 Value(true)));
         },
         true, {"set A GPT Visible In Windows=1", "set B GPT Visible In Windows=1"}},
        {"set property: a partition still to be created takes it in its create", false,
         {[](T& t) {
             t.grow();  // room for the 128 MiB a bootable partition keeps free after it
             return t.add(t.create("X", 135168, 4096, "Apple_HFS"));
         }},
         [](T& t) {
             return t.add(PartSetPropertyOperation::setPropertyOperationForDevice(
                 t.dev, t.id("X"), QVProperty::boolPropertyWithKey(kGPTBootableKey, "Bootable", false), Value(true)));
         },
         true, {"create X 4096 Apple_HFS +props"}},
        {"set property: setting it back to the disk's value removes the queued change", false,
         {[](T& t) { return t.add(t.visible("A", true)); }},
         [](T& t) { return t.add(t.visible("A", false)); }, true, {}},
        {"set property: a queued conversion carries it", false,
         {[](T& t) { return t.add(std::make_shared<StandInConvertToApple>(t.dev)); }},
         [](T& t) { return t.add(t.startup("B", true)); }, true, {"convert apple +props"}},
        {"set property: a value the map refuses is refused with its reason", false,
         {[](T& t) { return t.add(t.visible("A", true)); }, [](T& t) { return t.add(t.visible("B", true)); },
          [](T& t) { return t.add(t.visible("C", true)); }},
         [](T& t) {
             auto op = t.visible("D", true);
             const bool ok = t.add(op);
             EXPECT_NE(op->failureReason().find("three partitions"), std::string::npos) << op->failureReason();
             return ok;
         },
         false,
         {"set A GPT Visible In Windows=1", "set B GPT Visible In Windows=1", "set C GPT Visible In Windows=1"}},
        // ---- change type ----
        {"change type: a queued create takes the type", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096)); }},
         [](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("X"), "Linux_Swap")); },
         true, {"create X 4096 Linux_Swap"}},
        {"change type: a queued change is replaced", false,
         {[](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("B"), "Linux_Swap")); }},
         [](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("B"), "Linux_RAID")); },
         true, {"settype B Linux_RAID"}},
        {"change type: back to the type on disk removes the queued change", false,
         {[](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("B"), "Linux_Swap")); }},
         [](T& t) {
             return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("B"), "Linux_Filesystem"));
         },
         true, {}},
        {"change type: a type the scheme cannot hold is refused", false,
         {[](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("B"), "Linux_Swap")); }},
         [](T& t) { return t.add(PartChangeTypeOperation::changeTypeOperationForDevice(t.dev, t.id("C"), "Apple_Free")); },
         false, {"settype B Linux_Swap"}},
        // ---- reorder (Apple: the one scheme with an entry order of its own) ----
        {"reorder: the same partition twice leaves one reorder", true,
         {[](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 1)); }},
         [](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 2)); }, true,
         {"reorder D 2"}},
        {"reorder: one that ends where it started disappears", true,
         {[](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 1)); }},
         [](T& t) {
             const uint32_t home = t.orig->indexFromID(t.id("D"));
             return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), home));
         },
         true, {}},
        {"reorder: a later reorder past the removed one's place moves up by one", true,
         {[](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 1)); },
          [](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("A"), 6)); }},
         [](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 2)); }, true,
         {"reorder A 5", "reorder D 2"},
         [](T& t) {
             // Entries: the map's own, free, D, free, B, free, A, C, free.
             auto m = t.map();
             EXPECT_EQ(m->indexFromID(t.id("D")), 2u);
             EXPECT_EQ(m->indexFromID(t.id("A")) + 1, m->indexFromID(t.id("C"))) << "A keeps its place before C";
         }},
        {"reorder: an index past the map's entries is refused", true,
         {[](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("D"), 1)); }},
         [](T& t) { return t.add(PartReorderOperation::reorderOperationForDevice(t.dev, t.id("C"), 99)); }, false,
         {"reorder D 1"}},
        // ---- manual move ----
        {"move: a partition still to be created takes the base in its create", false,
         {[](T& t) { return t.add(t.create("X", 32768, 4096)); }},
         [](T& t) { return t.controller->addMoveOperationForDevice(t.dev, t.id("X"), 34816); }, true,
         {"create X 4096 Linux_Filesystem"},
         [](T& t) { EXPECT_EQ(partitionNamed(*t.map(), "X")->base(), 34816u); }},
        {"move: a second manual move of the partition replaces its entry", false,
         {[](T& t) { return t.controller->addMoveOperationForDevice(t.dev, t.id("C"), 33792); }},
         [](T& t) { return t.controller->addMoveOperationForDevice(t.dev, t.id("C"), 32768); }, true,
         {"move C@32768"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        TearDown();
        controller.reset();
        open(row.apple);
        if (HasFatalFailure()) return;
        std::vector<std::vector<std::string>> states{queue()};
        for (auto& q : row.queued) {
            ASSERT_TRUE(q(*this)) << "queueing the row's operations";
            states.push_back(queue());
        }
        const std::vector<std::string> zonesBefore = zones();
        const bool ok = row.request(*this);
        EXPECT_EQ(ok, row.accepted);
        const std::vector<std::string> after = queue();
        if (row.check) row.check(*this);
        if (row.accepted) {
            EXPECT_EQ(after, row.expected);
            const std::vector<std::string> zonesAfter = zones();
            controller->undoManager()->undo();
            EXPECT_EQ(queue(), states.back()) << "undo";
            EXPECT_EQ(zones(), zonesBefore) << "undo";
            controller->undoManager()->redo();
            EXPECT_EQ(queue(), after) << "redo";
            EXPECT_EQ(zones(), zonesAfter) << "redo";
        } else {
            EXPECT_EQ(after, row.expected) << "a refusal leaves the queue as it was";
            EXPECT_EQ(after, states.back());
            EXPECT_EQ(zones(), zonesBefore);
            // The refusal left no undo step: undo takes back the last queued request.
            if (states.size() > 1) {
                controller->undoManager()->undo();
                EXPECT_EQ(queue(), states[states.size() - 2]) << "undo";
            }
        }
    }
}

}  // namespace
