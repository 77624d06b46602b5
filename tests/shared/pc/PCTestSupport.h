// PC map test helpers: reading an image's map, the partitions as our map and
// as sfdisk list them, raw record patches, log capture and 4096-byte loop
// devices.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/pc/PCPartitionMap.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "testkit/LoopDevice.h"

namespace pctest {

using gpttest::OpenImage;
using gpttest::TempDir;

// One partition as "start size type[ *]" in device blocks (type in lower-case
// hexadecimal as sfdisk prints it, " *" when active).
using PartList = std::vector<std::string>;

// Reads the image's PC map; null unless the reader answered 0.
std::shared_ptr<PCPartitionMap> readMap(OpenImage& img, int* answer = nullptr);
// The data partitions of the map, and an "ext start type" line for each link
// record of the MBR, in the units of the device.
PartList ourPartitions(const PCPartitionMap& map);
// The same from `sfdisk --json` of an image or device (the extended
// container by its start and type only).
PartList sfdiskPartitions(const std::string& path);
// Runs sfdisk with a script on an image or device; its exit status.
int sfdiskScript(const std::string& path, const std::string& script);

// A 16-byte record written into the boot sector at byte offset `sector`.
void patchRecord(const std::string& img, uint64_t sector, int k, uint8_t status, uint8_t type, uint32_t start,
                 uint32_t count);

// Collects the model's log lines for the object's lifetime.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    bool has(const std::string& s) const;
    std::vector<std::string> lines;
};

// A loop device of `blockSize`-byte blocks over an image (root only),
// detached by the kernel however the test ends; empty path when it cannot
// be made.
class LoopDevice {
public:
    LoopDevice(const std::string& img, uint32_t blockSize);
    const std::string& path() const { return loop_ ? loop_->path() : none_; }
    // Why there is no device.
    std::string why() const { return loop_ ? loop_->error() : "a loop device needs root"; }

private:
    std::unique_ptr<testkit::LoopDevice> loop_;
    std::string none_;
};

// In a test body: a test without root skips, one whose loop device could
// not be attached fails.
#define PC_REQUIRE_LOOP(loop)                                        \
    do {                                                             \
        if ((loop).path().empty()) {                                 \
            if (geteuid() != 0) GTEST_SKIP() << (loop).why();        \
            FAIL() << (loop).why();                                  \
        }                                                            \
    } while (0)

// The judges' verdicts.
bool sfdiskVerifyClean(const std::string& path, std::string* out = nullptr);

}  // namespace pctest

#define PC_REQUIRE_TOOL(name)                                                    \
    do {                                                                         \
        if (!gpttest::haveTool(name)) GTEST_SKIP() << name " is not installed"; \
    } while (0)
