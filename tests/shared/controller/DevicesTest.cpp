// Shared descriptors, their release, and the disk caches.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "ControllerTestSupport.h"
#include "base/HVMainThread.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"

using namespace ctltest;

namespace {

bool isOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }
bool isWritable(hv_fd* h) { return (fcntl(hv_fd_fileno(h), F_GETFL) & O_ACCMODE) == O_RDWR; }

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev = makeImage(tmp.path("d.img"), 2048);
        controller = PartMapController::make();
    }
    void TearDown() override { HVMainThread::drain(); }
    TempDir tmp;
    std::shared_ptr<ImageDevice> dev;
    std::shared_ptr<PartMapController> controller;
};

TEST_F(DevicesTest, ReadersShareOneDescriptorUntilTheLastRelease) {
    hv_fd* a = controller->fdForDevice(dev, false);
    hv_fd* b = controller->fdForDevice(dev, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(controller->openHolderCount(), 1u);
    const int fd = hv_fd_fileno(a);
    controller->releaseFD(a);
    EXPECT_TRUE(isOpen(fd));
    controller->releaseFD(b);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(controller->openHolderCount(), 0u);
    controller->releaseFD(b);  // a stale release does nothing
}

// Which descriptor each request gets, and that releasing one holder never
// drops another live holder of the same disk.
TEST_F(DevicesTest, WritableAndReadOnlyHoldersAreExact) {
    hv_fd* ro = controller->fdForDevice(dev, false);
    ASSERT_TRUE(ro);
    EXPECT_FALSE(isWritable(ro));
    hv_fd* rw = controller->fdForDevice(dev, true);
    ASSERT_TRUE(rw);
    EXPECT_NE(rw, ro) << "a writable request gets a writable descriptor";
    EXPECT_TRUE(isWritable(rw));
    EXPECT_EQ(controller->fdForDevice(dev, false), ro) << "the read-only holder serves readers first";
    controller->releaseFD(ro);
    controller->releaseFD(ro);  // the read-only holder is gone
    EXPECT_EQ(controller->openHolderCount(), 1u);
    EXPECT_EQ(controller->fdForDevice(dev, true), rw) << "the writable holder survived";
    EXPECT_EQ(controller->fdForDevice(dev, false), rw) << "a writable descriptor also serves readers";
    const int fd = hv_fd_fileno(rw);
    for (int i = 0; i < 3; i++) controller->releaseFD(rw);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(controller->openHolderCount(), 0u);
}

TEST_F(DevicesTest, TheDelegateOpensDisks) {
    RecordingDelegate d;
    controller->setDelegate(&d);
    hv_fd* a = controller->fdForDevice(dev, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(d.opens, 1);
    controller->releaseFD(a);
    controller->setDelegate(nullptr);
}

TEST_F(DevicesTest, DiskCacheFailuresSayWhy) {
    struct Row {
        int error;
        std::string text;
    };
    const std::string name = dev->rawDiskDeviceName();
    const std::vector<Row> rows = {
        {16, "Unable to get access to device \"" + name +
                 "\" because it is in use by something else. Please quit all other applications and try again."},
        {13, "Unable to get access to device \"" + name + "\" (reason: Permission denied)"},
    };
    for (auto& r : rows) {
        RecordingDelegate d;
        d.openError = r.error;
        controller->setDelegate(&d);
        EXPECT_EQ(controller->diskCacheForDevice(dev), nullptr);
        ASSERT_TRUE(controller->failureError());
        EXPECT_EQ(controller->failureError()->domain, "com.halvorn.Quorvane.PartMapController");
        EXPECT_EQ(controller->failureError()->code, 1);
        EXPECT_EQ(controller->failureError()->localizedDescription, r.text);
        EXPECT_EQ(controller->openHolderCount(), 0u);
        controller->setDelegate(nullptr);
    }
    auto missing = std::make_shared<ImageDevice>(tmp.path("missing.img"), 1 << 20);
    EXPECT_EQ(controller->diskCacheForDevice(missing), nullptr);
    EXPECT_EQ(controller->failureError()->localizedDescription,
              "Unable to get access to device \"" + missing->rawDiskDeviceName() +
                  "\" (reason: No such file or directory)");
}

TEST_F(DevicesTest, OneWritableCachePerDiskGivenBackAtReset) {
    DiskCache* c = controller->diskCacheForDevice(dev);
    ASSERT_TRUE(c);
    EXPECT_EQ(controller->diskCacheForDevice(dev), c);
    EXPECT_TRUE(isWritable(c->fileDescriptor()));
    const char data[512] = "hello";
    ASSERT_TRUE(c->writeTo(4096, data, sizeof data));
    EXPECT_EQ(controller->openHolderCount(), 1u);
    EXPECT_TRUE(controller->resetCachesCache());
    EXPECT_EQ(controller->openHolderCount(), 0u);
    EXPECT_EQ(fileContents(dev->rawDiskDeviceName()).substr(4096, 5), "hello");
}

TEST_F(DevicesTest, ReadingTheRootDiskAddsItsWarning) {
    dev->root = true;
    controller->readPartitionMapForDevice(dev);
    auto w = controller->warningsForDevice(dev);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 1u);
    EXPECT_EQ(w->front(), PartMapController::rootDiskWarning());
    controller->readPartitionMapForDevice(dev);
    EXPECT_EQ(controller->warningsForDevice(dev)->size(), 1u);
}

}  // namespace
