#include "shared/apple/AppleFuzzInput.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/HVException.h"
#include "disk/DiskCache.h"
#include "shared/MemoryDiskCache.h"
#include "shared/apple/AppleMapEntry.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/model/QVLog.h"

namespace {

// The seed's layout in map blocks.
struct SeedEntry {
    const char* type;
    uint32_t start, length;
    const char* name;
};
constexpr SeedEntry kSeed[] = {
    {"Apple_partition_map", 1, 7, "Apple"},
    {"Apple_Driver43", 8, 4, "Macintosh"},
    {"Apple_HFS", 12, 20, "Disk"},
    {"Linux", 32, 12, ""},
    {"Apple_Free", 44, 20, "Extra"},
};
constexpr uint32_t kDiskBlocks = 64;

}  // namespace

int apple_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const uint32_t sector = (data[0] & 1) ? 2048 : 512;
    std::vector<uint8_t> disk(data + 1, data + size);
    QVLogSink oldSink = qv_set_log_sink([](const std::string&) {});

    auto device = std::make_shared<FixedMapDevice>("/dev/fuzz0", disk.size(), sector, "applefuzz");
    MemoryDiskCache cache(disk, sector);
    auto map = PartitionMap::makeWithDevice<ApplePartitionMap>(device);
    const int answer = map->readPartitionMapWithDiskCache(&cache);
    if (answer == 0) {
        for (const auto& p : map->partitions()) (void)p->properties();
        (void)map->couldExpand();
        auto copy = std::static_pointer_cast<ApplePartitionMap>(map->copy());
        const bool writable = copy->isWritable();
        const uint64_t r = copy->realBlockSize() / 512;
        uint64_t base = 0, length = 0;
        if (copy->getBaseAndSizeOfLargestFreeSpace(&base, &length) && length > 2 * r && base % r == 0)
            (void)copy->createPartitionOfType("Apple_HFS", base + r, (length - r) / r * r, std::string("new"), -1, {});
        if (auto m = copy->partitionMapPartition()) (void)copy->resizePartitionWithID(m->partitionID(), m->size() + r);
        copy->checkInvariants();
        const std::vector<uint8_t> before = disk;
        const bool wrote = copy->writePartitionMapWithDiskCache(&cache);
        HV_ASSERT(!wrote || writable);
        HV_ASSERT(wrote || disk == before);
        if (wrote) {
            auto again = PartitionMap::makeWithDevice<ApplePartitionMap>(device);
            HV_ASSERT(again->readPartitionMapWithDiskCache(&cache) == 0);
            HV_ASSERT(again->realPartitionCount() == copy->realPartitionCount());
        }
    }
    qv_set_log_sink(oldSink);
    return answer;
}

std::vector<uint8_t> apple_fuzz_seed(uint32_t B) {
    std::vector<uint8_t> disk(uint64_t(kDiskBlocks) * B, 0);
    apm::put16(disk.data(), apm::kDriverDescSig);
    apm::put16(disk.data() + 2, static_cast<uint16_t>(B));
    apm::put32(disk.data() + 4, kDiskBlocks);
    apm::put16(disk.data() + 16, 1);
    apm::put32(disk.data() + 18, 8 * (B / 512));
    apm::put16(disk.data() + 22, 4);
    apm::put16(disk.data() + 24, 1);
    const uint32_t n = sizeof kSeed / sizeof kSeed[0];
    for (uint32_t i = 0; i < n; i++) {
        Partition e;
        e.pmSig = apm::kEntrySig;
        e.pmMapBlkCnt = n;
        e.pmPyPartStart = kSeed[i].start;
        e.pmPartBlkCnt = kSeed[i].length;
        e.pmDataCnt = kSeed[i].length;
        e.pmPartStatus = 0x40000033;
        apm::textToField(kSeed[i].type, e.pmParType.data(), 32);
        apm::textToField(kSeed[i].name, e.pmPartName.data(), 32);
        e.toBytes(disk.data() + (i + 1) * uint64_t(B));
    }
    std::vector<uint8_t> out(1 + disk.size());
    out[0] = B == 512 ? 0 : 1;
    std::memcpy(out.data() + 1, disk.data(), disk.size());
    return out;
}

std::vector<size_t> apple_fuzz_hot_offsets(uint32_t B) {
    std::vector<size_t> v;
    for (size_t o = 0; o < 26; o++) v.push_back(1 + o);
    const size_t n = sizeof kSeed / sizeof kSeed[0];
    for (size_t i = 1; i <= n; i++) {
        for (size_t o = 0; o < 16; o++) v.push_back(1 + i * B + o);
        for (size_t o = 48; o < 56; o++) v.push_back(1 + i * B + o);  // the type's first bytes
        for (size_t o = 80; o < 92; o++) v.push_back(1 + i * B + o);  // data start, count, status
    }
    return v;
}
