// A write failing while a conversion commits: the disk keeps a map the
// independent tools read (the old one when the new map could not be
// written) and the operation fails with its code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "disk/DiskCache.h"
#include "libfsutils/HVIOBackend.h"
#include "libfsutils/hv_fd.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/operations/DiskOpsTestSupport.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/apple/ApplePartitionMap.h"

using namespace gpttest;
using namespace diskopstest;

namespace {

// A disk in memory on which every write covering one byte fails.
class FailOnceBackend : public HVIOBackend {
public:
    explicit FailOnceBackend(std::vector<uint8_t> bytes) : disk(std::move(bytes)) {}
    std::vector<uint8_t> disk;
    // The default lies beyond any real write, so nothing fails until a test sets an offset.
    uint64_t failAt = UINT64_MAX;
    // Lets the test prove that the planned fault was hit, and that the operation did not fail for
    // some other reason.
    bool failed = false;

    ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
        std::lock_guard<std::mutex> g(mu_);
        // A read at or past the end returns 0, as at the end of a file, and one that crosses the
        // end is shortened.
        if (off >= disk.size()) return 0;
        len = std::min<size_t>(len, disk.size() - off);
        std::memcpy(buf, disk.data() + off, len);
        return static_cast<ssize_t>(len);
    }
    ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
        std::lock_guard<std::mutex> g(mu_);
        // The first comparison keeps the unsigned subtraction from wrapping. With failAt 17, a
        // write of 512 bytes at 0 fails because 17 is less than 512, while a write at 512 passes
        // because it starts after the byte. The failing write is rejected whole: no byte of it
        // reaches the disk.
        if (off <= failAt && failAt - off < len) {
            failed = true;
            errno = EIO;
            return -1;
        }
        if (off >= disk.size()) {
            errno = ENOSPC;
            return -1;
        }
        // A write that crosses the end is cut to what fits and reports the shorter count.
        len = std::min<size_t>(len, disk.size() - off);
        std::memcpy(disk.data() + off, buf, len);
        return static_cast<ssize_t>(len);
    }
    // Writes land in the vector at once, so there is nothing left to sync and no cache to drop.
    int sync(int) override { return 0; }
    int drop_cache(int, uint64_t, uint64_t) override { return 0; }
    int info(int, hv_io_info* out) override {
        *out = hv_io_info{};
        out->mode = S_IFREG | 0600;
        out->size_bytes = disk.size();
        return 0;
    }

private:
    // Held by pread and pwrite for their whole length, so a read never sees half of a write.
    std::mutex mu_;
};

TEST(ConvertWriteFailure, TheDiskKeepsAReadableMap) {
    if (!requireTools({"sgdisk", "sfdisk"})) return;
    constexpr uint64_t kBlocks = 131072;
    struct Case {
        const char* name;
        const char* from;  // "gpt" or "dos"
        const char* to;
        uint64_t failBlock;
        int code;           // the operation's failure code
        // This follows from the code: when the new scheme could not be written the old label is
        // expected, and when only the erasing of the old one failed the new label is.
        const char* label;  // the map the judges then see
    };
    const std::vector<Case> cases = {
        // The new PC record block is the protective MBR's block.
        {"GUID to PC, the new MBR", "gpt", "pc", 0, PartMapConvertOperation::kNewSchemeNotWritten, "gpt"},
        // The backup header is only erased once the new map is written.
        {"GUID to PC, erasing the backup header", "gpt", "pc", kBlocks - 1,
         PartMapConvertOperation::kOldSchemeNotInvalidated, "dos"},
        {"PC to GUID, the primary header", "dos", "gpt", 1, PartMapConvertOperation::kNewSchemeNotWritten, "dos"},
        {"PC to GUID, the backup header", "dos", "gpt", kBlocks - 1, PartMapConvertOperation::kNewSchemeNotWritten,
         "dos"},
        {"PC to Apple, the map's entries", "dos", "apple", 2, PartMapConvertOperation::kNewSchemeNotWritten, "dos"},
    };
    const std::vector<Extent> parts = {{2048, 4096}, {8192, 8192}, {20480, 16384}, {40960, 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string img = tmp.path("d.img");
        makeImage(img, kBlocks * 512);
        if (std::string(c.from) == "gpt")
            ASSERT_EQ(run("sgdisk -n 1:2048:+4096 -n 2:8192:+8192 -n 3:20480:+16384 -n 4:40960:+20000 -t 1:AF00 "
                          "-t 2:AF00 -t 3:AF00 -t 4:AF00 " + q(img)), 0);
        else
            ASSERT_EQ(run("printf 'start=2048,size=4096,type=af\\nstart=8192,size=8192,type=af\\n"
                          "start=20480,size=16384,type=af\\nstart=40960,size=20000,type=af\\n' | sfdisk -q " + q(img)),
                      0);
        // The partitions are filled and summed before the conversion, so the sums at the end show
        // whether it touched their contents.
        fillRandom(img, parts);
        const auto sums = partitionSums(img, parts);

        FailOnceBackend backend(readBytes(img, 0, kBlocks * 512));
        // Byte 17 of the block stands for the whole block, since a write that covers the block
        // covers it too. For the last block, 131071, this is byte 67108369.
        backend.failAt = c.failBlock * 512 + 17;
        struct Handle {
            // The descriptor only has to be valid, as the backend ignores the number it is handed.
            // It is declared before `fd` because members are initialized in that order and `fd` is
            // built from it.
            int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            hv_fd* fd;
            explicit Handle(HVIOBackend* b) : fd(hv_fd_create_with_backend(devNull, b)) {}
            ~Handle() {
                // The hv_fd is released while the descriptor beneath it is still open.
                hv_fd_release(fd);
                ::close(devNull);
            }
        };
        {
            // The handle is declared before the cache, so it is destroyed after it and outlives
            // its use.
            Handle handle(&backend);
            hv_fd* fd = handle.fd;
            PartitionMapDeviceRef device = std::make_shared<ImageDevice>("/dev/qvfail0", kBlocks * 512, 512);
            auto cache = DiskCache::diskCacheWithFileDescriptor(fd);
            ASSERT_TRUE(cache);
            auto read = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache.get(), device);
            ASSERT_TRUE(read.isMap());
            auto controller = PartMapController::make();
            controller->setPartitionMap(PartMapValue::of(read.map), device);
            const PartitionMapClass* target = &ApplePartitionMap::classObject();
            if (std::string(c.to) == "pc") target = &PCPartitionMap::classObject();
            if (std::string(c.to) == "gpt") target = &GPTPartitionMap::classObject();
            auto op = PartMapConvertOperation::partMapConvertOperationForDevice(device, *target);
            // The operation is committed directly and not through the controller's queue, so the
            // test itself has to give it the map it starts from.
            op->setPartitionMapBefore(controller->partitionMapForDevice(device));
            EXPECT_FALSE(op->commitWithDiskCache(*cache, *controller));
            EXPECT_TRUE(backend.failed);
            // An ASSERT, because the next checks dereference the error.
            ASSERT_TRUE(op->failureError());
            EXPECT_EQ(op->failureError()->domain, kPartMapConvertErrorDomain);
            EXPECT_EQ(op->failureError()->code, c.code) << op->failureReason();
            // The fault is still armed here, so if the flush tries the failing block again, that
            // write fails again.
            cache->flush();
            cache->close();
        }

        // The conversion ran in memory only; the result is copied over the image file so that the
        // command line tools can read it.
        writeBytes(img, 0, backend.disk);
        EXPECT_TRUE(judgeAccepts(img, c.label));
        EXPECT_EQ(judgedExtents(img, c.label == std::string("dos") ? "dos" : "gpt"), parts);
        EXPECT_EQ(partitionSums(img, parts), sums);
    }
}

}  // namespace
