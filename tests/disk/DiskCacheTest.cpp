// Disk cache objects: parameters, byte- and block-level paths, the verify
// flag, the delegate, the per-operation bad-block answer, and close.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/Value.h"
#include "disk/DiskCache.h"
#include "disk/DriverWorkaround.h"
#include "disk/StandardDiskCache.h"
#include "libfsutils/FakeSysfs.h"
#include "libfsutils/FaultBackend.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "testkit/Wait.h"

namespace {

// Ties a temporary image, a fault-injecting backend and a device handle together. The handle is
// given the address of io, so io has to be constructed before the handle is made and stay alive
// until it is released. The constructor body runs after the members are built and the destructor
// body before they are destroyed, which gives that order.
struct Device {
    explicit Device(uint64_t size) : img(size) { fd = hv_fd_create_with_backend(img.fd(), &io); }
    ~Device() { hv_fd_release(fd); }
    TempImage img;
    FaultBackend io;
    hv_fd* fd;
};

// Delegate whose answers each test sets through its fields. An unset answer means the bad-block
// question gets no reply, which is different from replying with a code.
struct Recorder : DiskCacheDelegate {
    bool answersProgress = true;
    std::optional<int> answer;
    std::vector<uint64_t> progress;
    int asked = 0;
    bool respondsToProgressed() const override { return answersProgress; }
    void progressed(uint64_t done) override { progress.push_back(done); }
    std::optional<int> didEncounterBadBlock() override {
        ++asked;
        return answer;
    }
};

}  // namespace

TEST(DiskCache, ByteAndBlockLevelPaths) {
    Device dev(1 << 20);
    // dc is declared after dev, so it is destroyed first, while the handle and the backend still
    // exist.
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->fileDescriptor(), dev.fd);
    EXPECT_EQ(dc->sectorSize(), 512u);
    EXPECT_EQ(dc->windowStart(), 0u);
    EXPECT_EQ(dc->windowEnd(), 1u << 20);
    ASSERT_NE(dc->cache(), nullptr);

    std::vector<uint8_t> a(1000, 0x61);
    // Neither the offset nor the length is a multiple of 512: the write covers bytes 5000 to 5999,
    // from inside sector 9 to inside sector 11, so the byte path has to cope with partial sectors.
    ASSERT_TRUE(dc->writeTo(5000, a.data(), 1000));
    std::vector<uint8_t> b(1000);
    ASSERT_TRUE(dc->readFrom(5000, b.data(), 1000));
    EXPECT_EQ(a, b);
    // The written bytes may so far exist only in the cache, so the image file is compared after
    // the flush.
    ASSERT_TRUE(dc->flush());
    EXPECT_EQ(dev.img.read(5000, 1000), a);

    // Block level goes straight to the device, past the cache.
    std::vector<uint8_t> blocks(4 * 512, 0x62);
    // Offsets are in bytes but the length is in blocks: this writes 2048 bytes at 32768. No flush
    // follows before the image is checked.
    ASSERT_TRUE(dc->writeToBlockCount(64 * 512, blocks.data(), 4));
    EXPECT_EQ(dev.img.read(64 * 512, 4 * 512), blocks);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_TRUE(dc->readFromBlockCount(64 * 512, back.data(), 4));
    EXPECT_EQ(back, blocks);
    // Source comes first, then destination, both in bytes: four blocks go from 32768 to 65536.
    ASSERT_TRUE(dc->moveFrom(64 * 512, 128 * 512, 4));
    EXPECT_EQ(dev.img.read(128 * 512, 4 * 512), blocks);
    // Reading past the end answers NO.
    EXPECT_FALSE(dc->readFromBlockCount((1 << 20) - 512, back.data(), 4));
    // Ten of the 20 bytes lie inside the image. A partly covered read fails as a whole instead of
    // coming back short.
    EXPECT_FALSE(dc->readFrom((1 << 20) - 10, back.data(), 20));
}

TEST(DiskCache, ParametersZeroOrAbsentGiveTheDefaultPool) {
    // 512 chunks: 512 distinct chunks stay cached, the 513th pushes one out.
    for (int variant = 0; variant < 2; ++variant) {
        // 600 chunks of 8192 bytes, more than the default pool holds, so chunk 512 exists on the
        // device and can force an eviction.
        Device dev(600 * 8192);
        ValueDict d;
        d[kDCMaxChunkCount] = Value(0);
        Value params(d);
        // Variant 0 passes no parameters at all, variant 1 a dictionary whose chunk count is zero.
        // Both must behave the same.
        auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd, variant ? &params : nullptr);
        ASSERT_NE(dc, nullptr);
        uint8_t b[4];
        for (int i = 0; i < 512; ++i) ASSERT_TRUE(dc->readFrom(uint64_t(i) * 8192, b, 4));
        dev.io.clearCalls();
        ASSERT_TRUE(dc->readFrom(0, b, 4));
        // Chunk 0 is still cached. This hit also makes it the most recently used, which leaves
        // chunk 1 as the oldest.
        EXPECT_EQ(dev.io.count(IOCall::Read), 0u);
        ASSERT_TRUE(dc->readFrom(uint64_t(512) * 8192, b, 4));
        ASSERT_TRUE(dc->readFrom(uint64_t(1) * 8192, b, 4));
        // One device read loads chunk 512, the other reloads chunk 1, which was evicted for it.
        // Had chunk 0 gone instead, chunk 1 would still be cached and the count would be 1.
        EXPECT_EQ(dev.io.count(IOCall::Read), 2u);
    }
    // A given size is used.
    Device dev(64 * 8192);
    ValueDict d;
    d[kDCMaxChunkCount] = Value(2);
    d[kDCHashSize] = Value(1);
    Value params(d);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd, &params);
    uint8_t b[4];
    // With room for two chunks, loading chunk 2 pushes out chunk 0, so the next read of chunk 0
    // costs one device read.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dc->readFrom(uint64_t(i) * 8192, b, 4));
    dev.io.clearCalls();
    ASSERT_TRUE(dc->readFrom(0, b, 4));
    EXPECT_EQ(dev.io.count(IOCall::Read), 1u);
}

TEST(DiskCache, VerifyFlagIsTakenAtCreation) {
    Device dev(1 << 20);
    gVerifyWrites = true;
    auto verifying = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    // Cleared before the write, so the verification below can come only from the value the object
    // took when it was created. It also keeps the global from affecting later tests.
    gVerifyWrites = false;
    std::vector<uint8_t> blocks(2 * 512, 0x11);
    ASSERT_TRUE(verifying->writeToBlockCount(0, blocks.data(), 2));
    // The two-block write is checked with a single Drop and a single Read of the device.
    EXPECT_EQ(dev.io.count(IOCall::Drop), 1u);
    EXPECT_EQ(dev.io.count(IOCall::Read), 1u);
    // Objects on the same handle share one cache while both are open, so this one is closed before
    // the next is made.
    ASSERT_TRUE(verifying->close());

    dev.io.clearCalls();
    auto plain = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    ASSERT_TRUE(plain->writeToBlockCount(0, blocks.data(), 2));
    EXPECT_EQ(dev.io.count(IOCall::Drop), 0u);
    EXPECT_EQ(dev.io.count(IOCall::Read), 0u);
}

TEST(DiskCache, DelegateGetsProgressAndBadBlockQuestions) {
    Device dev(1 << 20);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    Recorder r;
    dc->setDelegate(&r);
    ASSERT_TRUE(dc->moveFrom(0, 512 * 1024, 100));
    // Progress counts blocks, not bytes: moving 100 blocks gives one report of 100.
    EXPECT_EQ(r.progress, (std::vector<uint64_t>{100}));

    // The delegate stays installed but says it does not take progress, so the move must succeed
    // without calling it.
    r.answersProgress = false;
    r.progress.clear();
    ASSERT_TRUE(dc->moveFrom(0, 512 * 1024, 100));
    EXPECT_TRUE(r.progress.empty());

    // A delegate that does not answer the bad-block question fails the read.
    dev.io.addFault({IOCall::Read, 10 * 512, 11 * 512, EIO, -1});
    std::vector<uint8_t> buf(16 * 512);
    // The fault covers bytes 5120 to 5631, which is sector 10, in the middle of the 16 sectors
    // read.
    EXPECT_FALSE(dc->readFromBlockCount(0, buf.data(), 16));
    EXPECT_EQ(r.asked, 1);
    // With no delegate there is nobody to ask, and the same bad sector still fails the read.
    dc->setDelegate(nullptr);
    EXPECT_FALSE(dc->readFromBlockCount(0, buf.data(), 16));
}

TEST(DiskCache, SkipAnswerLastsOneOperationOnly) {
    Device dev(1 << 20);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    Recorder r;
    r.answer = BMB_SKIP;
    dc->setDelegate(&r);
    dev.io.addFault({IOCall::Read, 10 * 512, 11 * 512, EIO, -1});
    std::vector<uint8_t> buf(16 * 512);
    // Captured to keep expected error messages out of the test output; the text is discarded
    // below.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dc->readFromBlockCount(0, buf.data(), 16));
    EXPECT_EQ(r.asked, 1);
    // The next operation asks again; answered "fail" it fails.
    r.answer = BMB_FAIL;
    EXPECT_FALSE(dc->readFromBlockCount(0, buf.data(), 16));
    EXPECT_EQ(r.asked, 2);
    testing::internal::GetCapturedStderr();
    auto* sdc = dynamic_cast<StandardDiskCache*>(dc.get());
    ASSERT_NE(sdc, nullptr);
    // Exact equality matters: the skip answer must not have left an extra flag in the parameters
    // used by the next operation.
    EXPECT_EQ(sdc->blockMoveParams().flags, BMF_ASK_BAD_BLOCKS);
}

TEST(DiskCache, CloseTwiceIsHarmlessAndLaterCallsAnswerNo) {
    Device dev(1 << 20);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    std::vector<uint8_t> a(10, 1);
    ASSERT_TRUE(dc->writeTo(0, a.data(), 10));
    EXPECT_TRUE(dc->close());
    EXPECT_EQ(dev.img.read(0, 10), a);  // written back at close
    EXPECT_TRUE(dc->close());
    EXPECT_EQ(dc->cache(), nullptr);
    // Cleared so that EBADF can only come from the read that follows.
    errno = 0;
    EXPECT_FALSE(dc->readFrom(0, a.data(), 10));
    EXPECT_EQ(errno, EBADF);
    // Even a request for zero blocks fails once the object is closed, so an empty request does not
    // bypass that check.
    EXPECT_FALSE(dc->writeToBlockCount(0, a.data(), 0));
    EXPECT_FALSE(dc->flush());
    dc->invalidate();
}

TEST(DiskCache, SharedCacheIsClosedByItsLastUser) {
    Device dev(1 << 20);
    auto one = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    auto two = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    // Two objects on one handle get the same cache, so closing one must leave it usable for the
    // other.
    EXPECT_EQ(one->cache(), two->cache());
    EXPECT_TRUE(one->close());
    std::vector<uint8_t> a(10, 2);
    EXPECT_TRUE(two->writeTo(100, a.data(), 10));
    EXPECT_TRUE(two->flush());
    EXPECT_EQ(dev.img.read(100, 10), a);
}

TEST(DiskCache, FailedFlushAnswersNo) {
    Device dev(1 << 20);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    dev.io.addFault({IOCall::Write, 0, UINT64_MAX, EIO, -1});
    std::vector<uint8_t> a(10, 3);
    testing::internal::CaptureStderr();
    // The write succeeds although the device refuses every write, because the bytes only go into
    // the cache. The error appears at flush, and again at close.
    ASSERT_TRUE(dc->writeTo(0, a.data(), 10));
    EXPECT_FALSE(dc->flush());
    EXPECT_FALSE(dc->close());
    testing::internal::GetCapturedStderr();
}

// A write the flush thread could not place, then an invalidation before any
// flush (a caller about to write around the cache): the flush still says no.
TEST(DiskCache, LostBackgroundWriteIsReportedAfterInvalidate) {
    Device dev(1 << 20);
    auto dc = DiskCache::diskCacheWithFileDescriptor(dev.fd);
    dev.io.addFault({IOCall::Write, 0, UINT64_MAX, EIO, -1});
    std::vector<uint8_t> a(10, 4);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dc->writeTo(0, a.data(), 10));
    // Nothing here has called flush, so these Write calls come from the background thread. Waiting
    // for them makes sure the failure has happened before the invalidation.
    ASSERT_TRUE(testkit::wait_until([&] { return dev.io.count(IOCall::Write) >= 5; }));
    dc->invalidate();
    // The device works again from here on, so a failing flush can only be reporting the earlier
    // loss.
    dev.io.clearFaults();
    EXPECT_FALSE(dc->flush());
    EXPECT_FALSE(dc->close());
    testing::internal::GetCapturedStderr();
}

TEST(DiskCache, CreationFailsForAHandleWithoutGeometry) {
    TempImage img(4096);
    FaultBackend io;
    FaultBackend::FakeInfo info;
    info.enabled = true;
    // The handle claims to be a FIFO, which has no disk geometry to read.
    info.mode = S_IFIFO | 0600;
    io.setFakeInfo(info);
    hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
    EXPECT_EQ(DiskCache::diskCacheWithFileDescriptor(h), nullptr);
    EXPECT_EQ(DiskCache::diskCacheWithFileDescriptor(nullptr), nullptr);
    // A failed creation leaves the handle with the caller, who still has to release it.
    hv_fd_release(h);
}

TEST(DriverWorkaround, TheInfoKeyReachesTheDeviceLayer) {
    FakeSysfs sys;  // an ahci disk 8:0 whose driver is version 1.2.3
    hv_fd_set_sysfs_root(sys.root.c_str());
    TempImage img(4096);
    FaultBackend io;
    FaultBackend::FakeInfo fake;
    fake.enabled = true;
    fake.rdev = makedev(8, 0);
    fake.size_bytes = 4096;
    io.setFakeInfo(fake);
    // Makes a new handle for each check, so the result reflects the version list in force at that
    // moment.
    auto chunked = [&] {
        hv_fd* h = hv_fd_create_with_backend(img.fd(), &io);
        bool c = h->chunked_io;
        hv_fd_release(h);
        return c;
    };
    hv_fd_set_ahci_workaround_versions(nullptr);
    HVApplyDriverWorkaroundVersions(Value(ValueDict{}));  // key absent: no list
    EXPECT_FALSE(chunked());
    ValueDict info;
    info[kHVAHCIDriverBugWorkaroundVersions] = Value("");  // as shipped on Linux
    HVApplyDriverWorkaroundVersions(Value(info));
    EXPECT_FALSE(chunked());
    info[kHVAHCIDriverBugWorkaroundVersions] = Value("1.0.0-1.5.0");
    HVApplyDriverWorkaroundVersions(Value(info));
    // Driver version 1.2.3 lies inside the range 1.0.0-1.5.0.
    EXPECT_TRUE(chunked());
}
