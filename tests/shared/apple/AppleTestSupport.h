// Apple map test helpers: reading an image's map, the entries as our map and
// as parted and mmls list them, and hand-built entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"

namespace appletest {

using gpttest::OpenImage;
using gpttest::TempDir;

// One entry per line.
using EntryList = std::vector<std::string>;

// Reads the image's Apple map; null unless the reader answered 0.
std::shared_ptr<ApplePartitionMap> readMap(OpenImage& img, int* answer = nullptr);
// "entry start size name" of every non-free entry, in 512-byte sectors.
EntryList ourEntries(const ApplePartitionMap& map);
// The same from `parted -m -s PATH unit s print` (answers empty when parted
// does not read the disk as "mac").
EntryList partedEntries(const std::string& path);
// "slot start length type" of every entry, free ones too, in 512-byte
// sectors, as our map and as `mmls -t mac` list them (mmls numbers entries
// from 0).
EntryList ourSlots(const ApplePartitionMap& map);
EntryList mmlsSlots(const std::string& path, uint32_t sectorSize = 512);
// The PTTYPE blkid probes.
std::string blkidType(const std::string& path);

// A hand-built map entry for an image with block size B: `count` entries in
// the map, start and length in blocks of B.
struct RawEntry {
    std::string type;
    uint32_t start = 0, length = 0;
    std::string name;
    uint16_t sig = 0x504D;
    uint32_t count = 0;  // 0: the number of entries written
};
// Writes the entries at blocks 1.. of size B, and a driver descriptor block
// at block 0 claiming `ddmBlockSize` (none when 0).
void writeRawMap(const std::string& img, uint32_t B, const std::vector<RawEntry>& entries, uint32_t ddmBlockSize);

}  // namespace appletest

#define APPLE_REQUIRE_TOOL(name)                                                 \
    do {                                                                         \
        if (!gpttest::haveTool(name)) GTEST_SKIP() << name " is not installed"; \
    } while (0)
