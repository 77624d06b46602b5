// FAT resizes queued and committed by an operations controller on a GUID
// disk whose writes stay volatile until a sync, the power failing at every
// write of the commit: a grow whose FAT copies must grow (the data area
// shifts) and a shrink that relocates clusters. Whatever is left, `qvdrive
// repair` reads the map and finishes what the disk says needs it, and then sgdisk finds the partition at its old or new size, fsck.fat
// finds no damaged file and mcopy -s with diff -r finds every file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/HVMainThread.h"
#include "libfsutils/HVIOBackend.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/mover/PowerCutDevice.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/support/FATSupportTestSupport.h"
#include "shared/support/SupportContext.h"

using namespace fattest;
using namespace gpttest;

namespace {

// The controller opens every disk as a descriptor of /dev/null; the
// default back-end then puts the power-cut disk under it.
class NullDiskDelegate : public PartMapControllerDelegate {
public:
    std::optional<int> authOpenDisk(const PartitionMapDevice&, bool writable, bool) override {
        const int fd = ::open("/dev/null", (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
};

struct Committed {
    bool queued = false, ok = false;
    uint64_t writes = 0;
    std::vector<uint8_t> durable;
};

// Resizes the partition at `base` to `size` blocks through a controller of
// its own, the power failing at write `cut` of the commit.
Committed resizeThroughController(const std::vector<uint8_t>& image, uint64_t base, uint64_t size, uint64_t cut) {
    movertest::PowerCutBackend backend(image, 300 + cut, false);
    HVIOBackend* old = hv_set_default_io_backend(&backend);
    Committed r;
    {
        NullDiskDelegate delegate;
        auto device = std::make_shared<ImageDevice>("/dev/qvcut0", image.size(), 512);
        auto c = PartMapController::make();
        c->setDelegate(&delegate);
        hv_set_support_controller(c);
        PartMapValue map = c->partitionMapForDevice(device);
        PartitionObjRef p = map.isMap() ? map.map->partitionAt(base) : nullptr;
        if (p && c->addOperation(PartResizeOperation::resizeOperationForDevice(device, *p, size))) {
            r.queued = true;
            const uint64_t before = backend.writes;
            backend.cutAtWrite = cut == UINT64_MAX ? UINT64_MAX : before + cut;
            std::optional<bool> done;
            c->commitInBackground(nullptr, [&](bool ok) { done = ok; });
            while (!done) HVMainThread::drainWaiting(1);
            c->waitForCommitThread();
            r.ok = *done;
            r.writes = backend.writes - before;
        }
        HVMainThread::drain();
        c->resetCachesCache();
        c->setDelegate(nullptr);
        hv_set_support_controller(nullptr);
    }
    hv_set_default_io_backend(old);
    r.durable = backend.durable;
    return r;
}

// The size sgdisk gives the partition that starts at `base`; 0 when none.
uint64_t sizeOnDisk(const std::string& img, uint64_t base) {
    std::string out;
    run("sgdisk -p " + q(img), &out, false);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        unsigned n = 0;
        uint64_t first = 0, last = 0;
        if (words >> n >> first >> last && first == base) return last - first + 1;
    }
    return 0;
}

struct CutCase {
    const char* name;
    const char* mkfs;
    uint64_t size, newSize;
    bool repairs;  // some cut leaves a resize for a repair to finish
};

class FATResizeCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FATResizeCut, EveryWriteOfAQueuedResizeLeavesEveryFile) {
    FAT_REQUIRE_TOOL("mkfs.fat");
    FAT_REQUIRE_TOOL("mcopy");
    FAT_REQUIRE_TOOL("fsck.fat");
    FAT_REQUIRE_TOOL("sgdisk");
    TempDir d;
    const std::string tree = d.path("tree");
    ASSERT_EQ(run("mkdir -p " + q(tree + "/a/b") + " && head -c 2500000 /dev/urandom > " + q(tree + "/big.bin") +
                  " && head -c 300000 /dev/urandom > " + q(tree + "/a/mid.bin") + " && head -c 5000 /dev/urandom > " +
                  q(tree + "/a/b/small with a long name.txt")),
              0);
    const CutCase& c = GetParam();
    {
        const std::string img = d.path("disk.img");
        makeFATImage(img, true, {{2048, c.size, nullptr, c.mkfs}});
        // For the shrink the files lie high (behind a filler, deleted), so
        // that it must move them; for the grow they lie low, so that the
        // shift has few steps.
        const std::string at = q(img + "@@" + std::to_string(2048 * 512));
        ASSERT_EQ(run("head -c " + std::string(c.repairs ? "1" : "25000000") + " /dev/zero > " + q(d.path("fill")) +
                      " && mcopy -i " + at + " " + q(d.path("fill")) + " ::/FILL && mcopy -s -i " + at + " " +
                      q(tree + "/big.bin") + " " + q(tree + "/a") + " ::/ && mdel -i " + at + " ::/FILL"),
                  0);
        const std::vector<uint8_t> image = readBytes(img, 0, fileSize(img));

        const Committed whole = resizeThroughController(image, 2048, c.newSize, UINT64_MAX);
        ASSERT_TRUE(whole.queued);
        ASSERT_TRUE(whole.ok);
        ASSERT_GT(whole.writes, 3u);
        uint64_t repaired = 0, cuts = 0;
        for (uint64_t cut = 0; cut <= whole.writes; cut++) {
            SCOPED_TRACE("cut at write " + std::to_string(cut));
            const Committed o = resizeThroughController(image, 2048, c.newSize, cut);
            ASSERT_TRUE(o.queued);
            cuts++;
            writeBytes(img, 0, o.durable);
            // The repair reads the map as `show` does, and finishes what needs it.
            std::string out;
            const int rc = run(std::string(QVDRIVE_PATH) + " repair " + q(img), &out);
            if (rc == 0)
                repaired++;
            else
                EXPECT_NE(out.find("the disk does not need repair"), std::string::npos) << out;
            // (A cut inside a map write may leave one copy of the GUID table
            // to the other, which sgdisk then loads.)
            const uint64_t size = sizeOnDisk(img, 2048);
            ASSERT_TRUE(size == c.size || size == c.newSize) << size;
            std::string summary;
            fsckPartition(img, 2048, size, &summary);
            for (const char* damage : {"Truncating", "chain length", "Cross-linked", "free cluster", "Bad", "Invalid"})
                EXPECT_EQ(summary.find(damage), std::string::npos) << summary;
            TempDir copied;
            ASSERT_EQ(run("mcopy -s -n -i " + at + " ::/big.bin ::/a " + q(copied.path(""))), 0);
            EXPECT_EQ(run("diff -r " + q(tree) + " " + q(copied.path(""))), 0);
        }
        std::printf("%s: %llu cuts of %llu writes, %llu repaired\n", c.name, static_cast<unsigned long long>(cuts),
                    static_cast<unsigned long long>(whole.writes), static_cast<unsigned long long>(repaired));
        EXPECT_EQ(repaired > 0, c.repairs);
    }
}

// A grow whose FAT copies must grow (the data area shifts), and a shrink
// that relocates clusters.
INSTANTIATE_TEST_SUITE_P(Resizes, FATResizeCut,
                         ::testing::Values(CutCase{"fat32_grow", "-F32 -s 1 -n GROWN", 81920, 122880, true},
                                           CutCase{"fat16_shrink", "-F16 -s 2 -n SHRUNK", 81920, 40960, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
