// The repair operation through the operations controller, on image files
// whose move was interrupted: a disk that needs repair refuses other
// operations until a repair is queued; the repair finishes the move and
// writes the map; a repair whose stored move fails reports why and leaves
// the disk as it was.
#include <gtest/gtest.h>

#include "base/HVMainThread.h"
#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"
#include "shared/mover/RepairOperation.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/mover/MoverTestSupport.h"

using namespace gpttest;
using namespace movertest;

namespace {

// Sizes and positions here count 512-byte blocks, so the disk is 8 MiB. The partitions fill 2048
// to 4095 and 4096 to 6143, which leaves the blocks from 6144 on free for the destinations 8192
// and 12288 used below.
constexpr uint64_t kDisk = 16384;
const std::vector<std::pair<uint64_t, uint64_t>> kParts = {{2048, 2048}, {4096, 2048}};

// An image whose move of the first partition to 8192 stopped after `steps`
// recorded steps: the data of those steps moved, the map not written.
std::string interruptedImage(const TempDir& dir, uint64_t steps) {
    const std::string img = dir.path("i.img");
    makeImage(img, kDisk * 512);
    EXPECT_EQ(run("sgdisk -o -a 1 -n 1:2048:4095 -n 2:4096:6143 " + q(img) + " >/dev/null"), 0);
    // Each partition gets its own tag, 1 for the first and 2 for the second, so a checksum at a
    // new position tells which partition's data arrived there.
    for (size_t i = 0; i < kParts.size(); i++) fillTagged(img, kParts[i].first, kParts[i].second, uint32_t(i + 1));
    OpenImage o(img);
    auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(o.device);
    EXPECT_EQ(map->readPartitionMapWithDiskCache(o.cache.get()), 0);
    PartitionMoves m;
    // Moves are keyed by partition ID, so the ID has to be looked up in the map just read from
    // this image.
    m.bases[partitionAtBase(*map, 2048)->partitionID()] = 8192;
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(o.device, m);
    op->setPartitionMapBefore(PartMapValue::of(map));
    PartitionMover mover(*op, *o.cache, *map);
    EXPECT_TRUE(mover.sourceMap().willStartGroupMoveOperation(mover));
    // The move's one step copies into free space; doing it by hand is as
    // if it ran before the crash.
    EXPECT_TRUE(o.cache->flush());
    // The copy runs once whatever `steps` says; only the counter takes the given value. So 1 gives
    // a truthful record, and 7 gives one that claims more steps than the move has. With 0 neither
    // the data nor the counter would be touched.
    if (steps > 0) {
        EXPECT_TRUE(o.cache->moveFrom(2048 * 512, 8192 * 512, 2048));
        mover.setCounter(steps);
        EXPECT_TRUE(mover.sourceMap().updateCounterForGroupMoveOperation(mover));
    }
    EXPECT_TRUE(o.close());
    return img;
}

// Commits the queued operations and blocks until the result is known. The callback writes to a
// local variable by reference, so this function must not return before it has run; the loop pumps
// the main thread's queue until then, and would spin forever if no result came. The commit thread
// is joined only afterwards.
bool commitAll(PartMapController& c) {
    std::optional<bool> done;
    c.commitInBackground(nullptr, [&](bool ok) { done = ok; });
    while (!done) HVMainThread::drainWaiting(20);
    c.waitForCommitThread();
    return *done;
}

// Silences the log for the life of the object. Initializing the member installs the empty sink and
// keeps the previous one, and the destructor puts that back even when an ASSERT leaves the test
// early.
struct Quiet {
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    ~Quiet() { qv_set_log_sink(old); }
};

}  // namespace

TEST(RepairOperation, QueuedRepairLetsLaterOperationsApply) {
    GPT_REQUIRE_TOOL("sgdisk");
    Quiet quiet;
    TempDir dir;
    const std::string img = interruptedImage(dir, 1);
    std::string json;
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json", &json, false), 0);
    EXPECT_NE(json.find("\"repairState\": 1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"failedDuring\": \"move "), std::string::npos) << json;
    // The match starts after the partition's ID, which differs from run to run, and pins only its
    // base and the two ends of the move.
    EXPECT_NE(json.find(" (2048) from 2048 to 8192\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"counter\": 1"), std::string::npos) << json;

    auto device = std::make_shared<ImageDevice>(img, kDisk * 512, 512);
    auto c = PartMapController::make();
    PartMapValue map = c->partitionMapForDevice(device);
    ASSERT_TRUE(map.isMap());
    ASSERT_EQ(map.map->repairState(), 1);
    // The ID is taken before any repair, and the move queued after the repair still uses it.
    const int32_t second = partitionAtBase(*map.map, 4096)->partitionID();

    PartitionMoves later;
    later.bases[second] = 12288;
    // The refusal has to be checked before the repair is queued, since the very same move is
    // accepted afterwards.
    EXPECT_FALSE(c->addOperation(GroupPartMoveOperation::groupMoveOperationForDevice(device, {}, later)))
        << "a disk that needs repair takes no other operation";
    auto repair = RepairOperation::repairOperationForDevice(device);
    EXPECT_EQ(repair->command(), "repair " + img);
    EXPECT_EQ(repair->descriptiveName(), "Repair");
    ASSERT_TRUE(c->addOperation(repair));
    // Queuing alone changes the state from 1 to 2 in the controller's map; the disk is written by
    // the commit further down.
    EXPECT_EQ(c->partitionMapForDevice(device).map->repairState(), 2);
    ASSERT_TRUE(c->addOperation(GroupPartMoveOperation::groupMoveOperationForDevice(device, {}, later)));
    ASSERT_TRUE(commitAll(*c)) << c->failureReason();

    // Tag 1 was filled at 2048 and tag 2 at 4096, so these sums show that the interrupted move and
    // the later one both carried the right data.
    EXPECT_EQ(checksum(img, 8192, 2048), expectedChecksum(1, 2048));
    EXPECT_EQ(checksum(img, 12288, 2048), expectedChecksum(2, 2048));
    std::string out;
    run("sgdisk -v " + q(img), &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    // The map is read again from the file through a new cache, so the checks see what reached the
    // image and not the controller's own state.
    OpenImage o(img);
    auto after = PartitionMap::makeWithDevice<GPTPartitionMap>(o.device);
    ASSERT_EQ(after->readPartitionMapWithDiskCache(o.cache.get()), 0);
    EXPECT_EQ(after->repairState(), 0);
    EXPECT_TRUE(partitionAtBase(*after, 8192));
    EXPECT_TRUE(partitionAtBase(*after, 12288));
}

TEST(RepairOperation, FailedRepairReportsTheMovesReasonAndWritesNothing) {
    GPT_REQUIRE_TOOL("sgdisk");
    Quiet quiet;
    TempDir dir;
    const std::string img = interruptedImage(dir, 1);
    // A record whose destination lies on the other partition: the stored
    // move cannot be placed.
    auto bytes = readFile(img);
    // The entry array starts at block 2, and a GPT entry keeps its first block at byte 32, so this
    // is byte 1056, the start of slot 0. The partition is 2048 blocks long: placed at 5000 it
    // would reach 7047 and cover part of the one at 4096 to 6143.
    gpt::put64(bytes.data() + 2 * 512 + 32, 5000);
    writeFile(img, bytes);
    auto device = std::make_shared<ImageDevice>(img, kDisk * 512, 512);
    auto c = PartMapController::make();
    PartMapValue map = c->partitionMapForDevice(device);
    ASSERT_TRUE(map.isMap());
    ASSERT_EQ(map.map->repairState(), 1);
    // The bad destination doesn't stop the repair from being queued; the failure comes at the
    // commit.
    ASSERT_TRUE(c->addOperation(RepairOperation::repairOperationForDevice(device)));
    EXPECT_FALSE(commitAll(*c));
    EXPECT_EQ(c->failureReason(), "The partitions cannot be placed at their new positions.");
    // `bytes` already holds the edited record, so the comparison is with the image as the
    // controller found it.
    EXPECT_TRUE(readFile(img) == bytes) << "nothing is written";
}

TEST(RepairOperation, RecordCountingMoreStepsThanTheMoveIsRefusedAndNothingIsWritten) {
    GPT_REQUIRE_TOOL("sgdisk");
    Quiet quiet;
    TempDir dir;
    // The move takes one step; the record claims seven.
    const std::string img = interruptedImage(dir, 7);
    const auto bytes = readFile(img);
    std::string out;
    EXPECT_NE(run(std::string(QVDRIVE_PATH) + " repair " + q(img), &out), 0);
    EXPECT_NE(out.find("counts 7 finished steps, but the move takes only 1"), std::string::npos) << out;
    EXPECT_TRUE(readFile(img) == bytes) << "nothing is written";
    // The refused repair must leave the record in place, so the disk still asks for one.
    ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json", &out, false), 0);
    EXPECT_NE(out.find("\"repairState\": 1"), std::string::npos) << out;
}

TEST(RepairOperation, RecordWithoutADestinationIsRefusedAndNothingIsWritten) {
    GPT_REQUIRE_TOOL("sgdisk");
    Quiet quiet;
    // The marked primary array (block 2 on) pairs with the backup by unique
    // GUID; the moving partition's entry is slot 0.
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the edits captures anything.
        void (*edit)(std::vector<uint8_t>& array);
    } cases[] = {
        {"its entry cleared", [](std::vector<uint8_t>& a) { std::fill(a.begin(), a.begin() + 128, 0); }},
        {"its GUID in no entry",
         [](std::vector<uint8_t>& a) {
             // Bytes 16 to 31 of an entry are its unique GUID. XOR with a nonzero value changes
             // every one of them, which breaks the pairing with the backup entry.
             for (int k = 16; k < 32; k++) a[k] ^= 0x5A;
         }},
        {"its GUID in two entries with two places",
         [](std::vector<uint8_t>& a) {
             // The copy has to be taken before the GUID is changed, so that slots 5 and 9 both
             // carry the original one.
             std::vector<uint8_t> mine(a.begin(), a.begin() + 128);
             for (int k = 16; k < 32; k++) a[k] ^= 0x5A;  // slot 0 now holds another partition
             for (size_t slot : {5, 9}) {
                 std::copy(mine.begin(), mine.end(), a.begin() + slot * 128);
                 // The two copies name different first blocks, 8192 and 10240, so the GUID alone
                 // no longer settles where the partition goes.
                 gpt::put64(a.data() + slot * 128 + 32, slot == 5 ? 8192 : 10240);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh folder because interruptedImage always uses the same file name.
        TempDir dir;
        const std::string img = interruptedImage(dir, 1);
        auto bytes = readFile(img);
        // Blocks 2 to 33 are 32 blocks or 16384 bytes, which is room for 128 entries of 128 bytes.
        // The edit works on this copy, so its offsets count from slot 0.
        std::vector<uint8_t> array(bytes.begin() + 2 * 512, bytes.begin() + 34 * 512);
        c.edit(array);
        std::copy(array.begin(), array.end(), bytes.begin() + 2 * 512);
        writeFile(img, bytes);

        auto device = std::make_shared<ImageDevice>(img, kDisk * 512, 512);
        auto ctl = PartMapController::make();
        PartMapValue map = ctl->partitionMapForDevice(device);
        ASSERT_TRUE(map.isMap());
        ASSERT_EQ(map.map->repairState(), 1);
        ASSERT_TRUE(ctl->addOperation(RepairOperation::repairOperationForDevice(device)));
        EXPECT_FALSE(commitAll(*ctl));
        const std::string why = ctl->failureReason();
        // The reason must name the partition that was moving by its old base, and must not blame
        // the one that stays at 4096.
        EXPECT_NE(why.find("gives no new place for"), std::string::npos) << why;
        EXPECT_NE(why.find("the partition at block 2048"), std::string::npos) << why;
        EXPECT_EQ(why.find("the partition at block 4096"), std::string::npos) << "a partition that stays: " << why;
        EXPECT_TRUE(readFile(img) == bytes) << "nothing is written";
        // The disk still reads as needing repair; other tools see no table.
        std::string out;
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json", &out, false), 0);
        EXPECT_NE(out.find("\"repairState\": 1"), std::string::npos) << out;
    }
}
