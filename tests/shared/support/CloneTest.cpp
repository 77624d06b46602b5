// Clones of FAT32 partitions between two GUID images under one controller:
// fsck.fat judges the copy, mdir lists it as the source and mcopy's files
// equal the originals; every byte written is counted under the raw handles,
// so the used-cluster copy is seen to write the used clusters only, and a
// source without a support object to be copied whole. A destination too
// small leaves both images as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/HVMainThread.h"
#include "libfsutils/HVIOBackend.h"
#include "libfsutils/hv_fd.h"
#include "shared/operations/PartCloneOperation.h"
#include "shared/support/FATSupportTestSupport.h"
#include "shared/support/SupportContext.h"

using namespace gpttest;
using namespace fattest;

namespace {

// Counts the bytes every handle made meanwhile writes.
class CountingBackend : public HVPosixIOBackend {
public:
    // Forwards to the real write and adds only what it reports as written, so a short write counts
    // for its actual length and a failed one for nothing.
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
        const ssize_t n = HVPosixIOBackend::pwrite(fd, buf, len, offset);
        if (n > 0) written += static_cast<uint64_t>(n);
        return n;
    }
    // Tests set this back to 0 after planning an operation, so the total covers the commit alone.
    // It is atomic so that writes from several threads are all counted.
    std::atomic<uint64_t> written{0};
};

// Makes a backend the default for the length of a scope and puts the former one back. Declare it
// before TwoDisks: objects go in reverse order, so the devices and the controller are torn down
// while the backend is still the default.
struct Installed {
    explicit Installed(HVIOBackend* b) { was = hv_set_default_io_backend(b); }
    ~Installed() { hv_set_default_io_backend(was); }
    HVIOBackend* was;
};

// Reads the whole file in binary, so tests can compare images byte for byte. A file that cannot be
// opened gives an empty string.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads an n-byte little-endian number, n at most 4, by taking the highest byte first. Bytes 00 02
// give 2, then 2 << 8 | 0 = 512. The cast keeps a byte of 0x80 or more from being sign-extended
// into the upper bits.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(b[at + k]);
    return v;
}

// Names a volume inside an image for mtools, which takes a byte offset after "@@". The base is in
// 512-byte sectors, so 2048 becomes @@1048576.
std::string at(const std::string& img, uint64_t base) { return q(img + "@@" + std::to_string(base * 512)); }

// Two images under one controller, which the support objects use too.
struct TwoDisks {
    TwoDisks(const std::string& a, const std::string& b) {
        src = std::make_shared<FixedMapDevice>(a, fileSize(a), 512);
        dest = std::make_shared<FixedMapDevice>(b, fileSize(b), 512);
        controller = PartMapController::make();
        // The support controller is set before the maps are asked for, so whatever support objects
        // that brings about find this controller and not a null one.
        hv_set_support_controller(controller);
        controller->partitionMapForDevice(src);
        controller->partitionMapForDevice(dest);
    }
    // The global support controller is cleared last, after the caches, the pending operations and
    // the main thread's queue have been dealt with, so work still running in the drain can reach
    // it.
    ~TwoDisks() {
        controller->resetCachesCache();
        controller->cancelAllOperations();
        HVMainThread::drain();
        hv_set_support_controller(nullptr);
    }
    // Drains the main thread's queue before returning, so a test looks at the images and counters
    // only after work queued by the commit has run.
    bool commit() {
        const bool ok = controller->commitAllOperations(nullptr);
        HVMainThread::drain();
        return ok;
    }
    PartitionMapDeviceRef src, dest;
    std::shared_ptr<PartMapController> controller;
};

// Bases and sizes are in 512-byte sectors. The source volume ends at 2048 + 98304 = 100352, below
// kRawBase, so the two do not overlap.
constexpr uint64_t kSrcBase = 2048, kSrcSize = 98304;     // 48 MiB FAT32
constexpr uint64_t kRawBase = 102400, kRawSize = 8192;    // the same volume kind, no support object
constexpr uint64_t kBigBase = 2048, kBigSize = 131072;    // 64 MiB
// 65536 sectors are 32 MiB: too small for the 48 MiB source, which the refusal test needs, yet
// ample for the 4 MiB raw volume.
constexpr uint64_t kSmallBase = 135168, kSmallSize = 65536;

// A source image with a filled FAT32 volume (and a second one in a Linux
// partition) and a destination image with two empty partitions.
void makeDisks(const TempDir& d, std::string* src, std::string* dest) {
    *src = d.path("src.img");
    *dest = d.path("dest.img");
    makeFATImage(*src, true, {{kSrcBase, kSrcSize, "0c", "-F32 -s 1 -n SOURCE"}, {kRawBase, kRawSize, "83", "-F12"}});
    // The second partition holds a FAT volume but gets the Linux type, which is what leaves it
    // without a support object and forces the whole copy.
    ASSERT_EQ(run("sgdisk -t 2:8300 " + q(*src) + " >/dev/null"), 0);
    makeFATImage(*dest, true, {{kBigBase, kBigSize, "0c", nullptr}, {kSmallBase, kSmallSize, "0c", nullptr}});
    std::ofstream(d.path("notes.txt")) << "a small file\n";
    // Random data makes a misplaced or missing cluster show up in a comparison. With one 512-byte
    // sector per cluster the file takes 5860 clusters, so most of the used space is this file. A
    // failed ASSERT here leaves only this helper, hence the HasFailure check in the callers.
    ASSERT_EQ(run("head -c 3000000 /dev/urandom > " + q(d.path("big.bin"))), 0);
    ASSERT_EQ(run("mmd -i " + at(*src, kSrcBase) + " ::/sub"), 0);
    ASSERT_EQ(run("mcopy -i " + at(*src, kSrcBase) + " " + q(d.path("big.bin")) + " ::/sub/"), 0);
    ASSERT_EQ(run("mcopy -i " + at(*src, kSrcBase) + " " + q(d.path("notes.txt")) + " ::/"), 0);
}

// Finds the partition that starts exactly at the given sector; free entries are passed over. The
// result is -100 when the disk has no map or nothing starts there.
int32_t idAt(TwoDisks& t, const PartitionMapDeviceRef& disk, uint64_t base) {
    PartMapValue m = t.controller->partitionMapForDevice(disk);
    if (!m.isMap()) return -100;
    for (const auto& p : m.map->partitions())
        if (!p->isFree() && p->base() == base) return p->partitionID();
    return -100;
}

}  // namespace

TEST(Clone, ChunksOfAWholeCopy) {
    // Each range is a start and a length. An end that is no multiple of the step shortens the last
    // range: 20 in steps of 8 gives 8, 8 and 4. An end of 0 gives no range at all.
    struct Case {
        uint64_t end;
        uint32_t step;
        std::vector<HVLargeRange> ranges;
    } cases[] = {
        {0, 8, {}},
        {16, 8, {{0, 8}, {8, 8}}},
        {20, 8, {{0, 8}, {8, 8}, {16, 4}}},
        {3, 8, {{0, 3}}},
    };
    for (const auto& c : cases) {
        HVSimpleChunkEnumerator e(0, c.step, c.end);
        std::vector<HVLargeRange> got;
        while (auto r = e.nextObject()) got.push_back(*r);
        EXPECT_EQ(got, c.ranges) << "end " << c.end;
    }
}

TEST(Clone, FAT32OntoALargerPartitionWritesOnlyUsedClustersAndPassesTheJudges) {
    FAT_REQUIRE_TOOL("sgdisk");
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("fsck.fat");
    FAT_REQUIRE_TOOL("mdir");
    TempDir d;
    std::string src, dest;
    makeDisks(d, &src, &dest);
    if (HasFailure()) return;
    const std::string boot = bytesOf(src).substr(kSrcBase * 512, 512);
    const std::string sourceBefore = bytesOf(src);

    // Declared outside the block because it must outlive the handles that write through it.
    CountingBackend counter;
    uint64_t written = 0;
    {
        Installed use(&counter);
        TwoDisks t(src, dest);
        auto op = PartCloneOperation::cloneOperation(t.src, idAt(t, t.src, kSrcBase), t.dest, idAt(t, t.dest, kBigBase));
        ASSERT_TRUE(t.controller->addOperation(op)) << op->failureReason();
        EXPECT_EQ(op->command(), "clone " + src + " " + std::to_string(op->srcPartitionID()) + " " + dest + " " +
                                     std::to_string(op->destPartitionID()));
        // Reset after the operation is planned, so anything written while the maps were read or
        // the operation added is left out.
        counter.written = 0;
        ASSERT_TRUE(t.commit()) << t.controller->failureReason();
        // Taken before the block ends, so writes during teardown cannot enter the total.
        written = counter.written;
    }
    EXPECT_EQ(bytesOf(src), sourceBefore);

    std::string summary;
    EXPECT_EQ(fsckPartition(dest, kBigBase, kBigSize, &summary), 0) << summary;
    std::string listSrc, listDest;
    EXPECT_EQ(run("mdir -/ -i " + at(src, kSrcBase) + " ::/", &listSrc, false), 0);
    EXPECT_EQ(run("mdir -/ -i " + at(dest, kBigBase) + " ::/", &listDest, false), 0);
    // The listing includes the label and the free bytes, so equality also shows that the volume
    // kept its own size and was not grown to fill the 64 MiB partition.
    EXPECT_EQ(listDest, listSrc);
    std::string copied;
    ASSERT_EQ(run("mtype -i " + at(dest, kBigBase) + " ::/sub/big.bin > " + q(d.path("back.bin"))), 0);
    EXPECT_EQ(bytesOf(d.path("back.bin")), bytesOf(d.path("big.bin")));
    ASSERT_EQ(run("mtype -i " + at(dest, kBigBase) + " ::/notes.txt", &copied, false), 0);
    EXPECT_EQ(copied, "a small file\n");

    // What the volume uses, from its boot sector and fsck.fat's count: the
    // reserved sectors and FATs, then the used clusters.
    const uint32_t sector = le(boot, 11, 2), perCluster = le(boot, 13, 1), reserved = le(boot, 14, 2);
    const uint32_t fats = le(boot, 16, 1), fatSectors = le(boot, 36, 4);
    unsigned long used = 0, all = 0;
    const size_t slash = summary.rfind(" clusters");
    ASSERT_NE(slash, std::string::npos) << summary;
    // Searches backwards because the image's path may hold slashes and spaces too. In "x.img: 3
    // files, 5863/96760 clusters" it goes from " clusters" to the slash between the counts, then
    // to the space before 5863.
    const size_t from = summary.rfind(' ', summary.rfind('/', slash) - 1);
    ASSERT_EQ(sscanf(summary.c_str() + from, " %lu/%lu", &used, &all), 2) << summary;
    // Each used cluster adds perCluster * sector bytes: 5863 clusters of one 512-byte sector make
    // 3001856. The 64-bit casts keep the products from wrapping.
    const uint64_t expected = uint64_t(reserved + fats * fatSectors) * sector + uint64_t(used) * perCluster * sector;
    EXPECT_GE(written, expected);
    // The 64 KiB of slack leaves room for small extras, such as a first block written twice.
    EXPECT_LE(written, expected + 64 * 1024) << "used " << used << " of " << all;
    // An independent ceiling of 12 MiB, a quarter of the source partition, which holds even if the
    // count parsed from fsck.fat were misread.
    EXPECT_LT(written, kSrcSize * 512 / 4);
}

TEST(Clone, WithoutASupportObjectThePartitionIsCopiedWhole) {
    FAT_REQUIRE_TOOL("sgdisk");
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("fsck.fat");
    TempDir d;
    std::string src, dest;
    makeDisks(d, &src, &dest);
    if (HasFailure()) return;
    CountingBackend counter;
    {
        Installed use(&counter);
        TwoDisks t(src, dest);
        auto op = PartCloneOperation::cloneOperation(t.src, idAt(t, t.src, kRawBase), t.dest, idAt(t, t.dest, kSmallBase));
        ASSERT_TRUE(t.controller->addOperation(op)) << op->failureReason();
        counter.written = 0;
        ASSERT_TRUE(t.commit()) << t.controller->failureReason();
        // Every byte once, and the first block twice: zeros before the copy,
        // the source's after it.
        EXPECT_EQ(counter.written.load(), kRawSize * 512 + 4096);
    }
    // The comparison includes the boot sector, so a whole copy must leave even its hidden sectors
    // field as in the source, unlike the FAT32 clone, which gets the new base.
    EXPECT_EQ(bytesOf(dest).substr(kSmallBase * 512, kRawSize * 512), bytesOf(src).substr(kRawBase * 512, kRawSize * 512));
    // Checked with the source's size, since the volume stays 4 MiB long inside the 32 MiB
    // partition.
    EXPECT_EQ(fsckPartition(dest, kSmallBase, kRawSize), 0);
    // The rest of the destination partition and what follows it are untouched.
    EXPECT_EQ(bytesOf(dest).substr((kSmallBase + kRawSize) * 512, 4096), std::string(4096, '\0'));
}

TEST(Clone, OntoAWholeDiskTheVolumeStartsAtTheDisksStart) {
    FAT_REQUIRE_TOOL("sgdisk");
    FAT_REQUIRE_TOOL("fsck.fat");
    FAT_REQUIRE_TOOL("mdir");
    TempDir d;
    std::string src, dest;
    makeDisks(d, &src, &dest);
    if (HasFailure()) return;
    const std::string disk = d.path("whole.img");
    makeImage(disk, 64ull << 20);
    // Gives the disk an empty GUID map, with headers at both ends, so the clone has an old map to
    // replace.
    ASSERT_EQ(run("sgdisk -o " + q(disk) + " >/dev/null"), 0);
    {
        TwoDisks t(src, disk);
        auto op = PartCloneOperation::cloneOperation(t.src, idAt(t, t.src, kSrcBase), t.dest,
                                                     PartCloneOperation::kWholeDisk);
        ASSERT_TRUE(t.controller->addOperation(op)) << op->failureReason();
        // Nothing is planned on a map the disk will no longer hold.
        EXPECT_TRUE(t.controller->partitionMapForDevice(t.dest).isNull());
        ASSERT_TRUE(t.commit()) << t.controller->failureReason();
    }
    std::string out, listSrc, listDest;
    EXPECT_EQ(run("fsck.fat -n " + q(disk), &out, true), 0) << out;
    EXPECT_EQ(run("mdir -/ -i " + at(src, kSrcBase) + " ::/", &listSrc, false), 0);
    // No "@@" offset here: the volume must begin at byte 0 of the image.
    EXPECT_EQ(run("mdir -/ -i " + q(disk) + " ::/", &listDest, false), 0);
    EXPECT_EQ(listDest, listSrc);
    // The old map's backup header at the disk's end is gone: no tool can
    // bring the GUID map back over the volume's first sectors.
    EXPECT_EQ(bytesOf(disk).substr((64ull << 20) - 512, 512), std::string(512, '\0'));
    // The exit status is ignored, as the disk no longer holds a GUID map to verify; only the text
    // matters.
    run("sgdisk -v " + q(disk), &out);
    EXPECT_EQ(out.find("valid backup"), std::string::npos) << out;
}

// A clone onto a partition at another base gives the volume that base as
// its hidden sectors; one cut short leaves a destination whose first block
// holds no volume at all, never one that looks whole.
TEST(Clone, TheDestinationGetsItsBaseAndItsFirstBlockLast) {
    FAT_REQUIRE_TOOL("sgdisk");
    FAT_REQUIRE_TOOL("fsck.fat");
    TempDir d;
    std::string src, unused;
    makeDisks(d, &src, &unused);
    if (HasFailure()) return;
    // A base other than the source's 2048 makes the hidden sectors check meaningful, and 110000
    // sectors are enough for the source's 98304.
    constexpr uint64_t kOtherBase = 10240, kOtherSize = 110000;
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        const std::string dest = d.path(cut ? "cut.img" : "other.img");
        // The destination already holds a valid volume, so a zero first block after the cut proves
        // that the clone erased it and that it was not merely empty from the start.
        makeFATImage(dest, true, {{kOtherBase, kOtherSize, "0c", "-F32 -s 1 -n OLDVOLUME"}});
        // Counted writes stop (as a failing disk does) after half the source.
        struct Stopping : CountingBackend {
            uint64_t limit = UINT64_MAX;
            ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
                // A write that would pass the limit is refused whole, with nothing written in
                // part. The default limit lets everything through.
                if (written + len > limit) {
                    errno = EIO;
                    return -1;
                }
                return CountingBackend::pwrite(fd, buf, len, offset);
            }
        } io;
        {
            Installed use(&io);
            TwoDisks t(src, dest);
            auto op = PartCloneOperation::cloneOperation(t.src, idAt(t, t.src, kSrcBase), t.dest,
                                                         idAt(t, t.dest, kOtherBase));
            ASSERT_TRUE(t.controller->addOperation(op)) << op->failureReason();
            io.written = 0;
            // Set only after planning, so the failure strikes during the commit. 2000000 bytes is
            // less than big.bin alone, so the used clusters cannot all have been copied by then.
            if (cut) io.limit = 2000000;
            EXPECT_EQ(t.commit(), !cut) << t.controller->failureReason();
        }
        const std::string boot = bytesOf(dest).substr(kOtherBase * 512, 512);
        if (cut) {
            // The first block is zeroed before the copy and filled from the source only at the
            // end, so a copy that stops midway leaves the zeros.
            EXPECT_EQ(boot, std::string(512, '\0'));
            continue;
        }
        EXPECT_EQ(le(boot, 28, 4), kOtherBase) << "hidden sectors";
        std::string summary;
        EXPECT_EQ(fsckPartition(dest, kOtherBase, kOtherSize, &summary), 0) << summary;
    }
}

TEST(Clone, RefusedRequestsChangeNeitherImage) {
    FAT_REQUIRE_TOOL("sgdisk");
    FAT_REQUIRE_TOOL("mkfs.fat");
    TempDir d;
    std::string src, dest;
    makeDisks(d, &src, &dest);
    if (HasFailure()) return;
    const std::string tiny = d.path("tiny.img");
    makeImage(tiny, 16ull << 20);
    // Taken once and compared after the last case, so a change made by any of the requests would
    // show.
    const std::string a = bytesOf(src), b = bytesOf(dest), c = bytesOf(tiny);
    struct Case {
        const char* what;
        int which;  // 0 the small partition, 1 the source's own disk, 2 the source itself, 3 a tiny whole disk, 4 none
    } cases[] = {
        {"a destination partition smaller than the source", 0},
        {"the whole disk that holds the source", 1},
        {"the source partition itself", 2},
        {"a whole disk smaller than the source", 3},
        {"a destination that does not exist", 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a new controller and devices, so a refused request cannot influence the
        // next one.
        TwoDisks t(src, k.which == 3 ? tiny : dest);
        const int32_t from = idAt(t, t.src, kSrcBase);
        std::shared_ptr<PartCloneOperation> op;
        switch (k.which) {
            case 0: op = PartCloneOperation::cloneOperation(t.src, from, t.dest, idAt(t, t.dest, kSmallBase)); break;
            case 1: op = PartCloneOperation::cloneOperation(t.src, from, t.src, PartCloneOperation::kWholeDisk); break;
            case 2: op = PartCloneOperation::cloneOperation(t.src, from, t.src, from); break;
            case 3: op = PartCloneOperation::cloneOperation(t.src, from, t.dest, PartCloneOperation::kWholeDisk); break;
            // 9999 stands for an ID that no partition in the destination has.
            default: op = PartCloneOperation::cloneOperation(t.src, from, t.dest, 9999); break;
        }
        // The refusal must come when the operation is added, with a reason given and nothing left
        // in the queue.
        EXPECT_FALSE(t.controller->addOperation(op));
        EXPECT_FALSE(op->failureReason().empty());
        EXPECT_TRUE(t.controller->operations()->empty());
        // With an empty queue the commit succeeds and has nothing to do; the image comparisons
        // below cover it as well.
        EXPECT_TRUE(t.commit());
    }
    EXPECT_EQ(bytesOf(src), a);
    EXPECT_EQ(bytesOf(dest), b);
    EXPECT_EQ(bytesOf(tiny), c);
}

namespace {

// Fails the n-th read or the n-th write (from 1), or nothing with 0.
class FailingBackend : public HVPosixIOBackend {
public:
    FailingBackend(int failRead, int failWrite) : failRead_(failRead), failWrite_(failWrite) {}
    ssize_t pread(int fd, void* buf, size_t len, uint64_t offset) override {
        // The count is raised before the comparison, so the first call is number 1 and a setting
        // of 0 matches no call. Only the n-th call fails and later ones go through again, so the
        // copy has to remember the failure itself.
        if (++reads_ == failRead_) return (errno = EIO, -1);
        return HVPosixIOBackend::pread(fd, buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset) override {
        if (++writes_ == failWrite_) return (errno = EIO, -1);
        const ssize_t n = HVPosixIOBackend::pwrite(fd, buf, len, offset);
        if (n > 0) written += static_cast<uint64_t>(n);
        return n;
    }
    std::atomic<uint64_t> written{0};

private:
    // Atomic so that the numbering holds when reads and writes come from different threads.
    std::atomic<int> reads_{0}, writes_{0};
    int failRead_, failWrite_;
};

}  // namespace

TEST(Clone, AFailedReadOrWriteStopsBothSidesWithNo) {
    struct Case {
        const char* what;
        int failRead, failWrite;
        bool ok;
    } cases[] = {
        {"every piece copied", 0, 0, true},
        {"the first read fails", 1, 0, false},
        {"a read after the ring filled fails", 12, 0, false},
        {"the third write fails", 0, 3, false},
    };
    constexpr uint64_t kPieces = 20, kPiece = 1 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string a = d.path("a.img"), b = d.path("b.img");
        ASSERT_EQ(run("head -c " + std::to_string(kPieces * kPiece) + " /dev/urandom > " + q(a)), 0);
        // The destination is 4096 bytes longer because the copy starts there at offset 4096, while
        // the source is read from 0. Unequal offsets reveal a mix-up of the two sides.
        makeImage(b, kPieces * kPiece + 4096);
        FailingBackend io(c.failRead, c.failWrite);
        // The source is opened read-only, so a write sent to the wrong handle would fail.
        const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDWR | O_CLOEXEC);
        hv_fd* in = hv_fd_create_with_backend(fa, &io);
        hv_fd* out = hv_fd_create_with_backend(fb, &io);
        // Null devices are enough, because the operation is never added to a controller; only
        // copyRanges is used, with handles passed in directly.
        auto op = PartCloneOperation::cloneOperation(nullptr, 1, nullptr, 2);
        HVSimpleChunkEnumerator chunks(0, kPiece, kPieces * kPiece);
        // The callback hands out the next 1 MiB range at each call, 20 in all, and an empty result
        // ends the copy.
        const bool ok = op->copyRanges(in, 0, out, 4096, [&] { return chunks.nextObject(); }, kPieces * kPiece);
        EXPECT_EQ(ok, c.ok);
        // A reason must be present exactly when the copy fails: a success with a reason is as
        // wrong as a failure without one.
        EXPECT_EQ(ok, op->failureReason().empty()) << op->failureReason();
        if (ok) {
            EXPECT_EQ(bytesOf(b).substr(4096, kPieces * kPiece), bytesOf(a));
        } else {
            EXPECT_LT(io.written.load(), kPieces * kPiece);
        }
        // Closed within the loop's turn, while io, to which both handles were given a pointer,
        // still exists.
        hv_fd_close(in);
        hv_fd_close(out);
    }
}
