#include "shared/pc/PCFuzzInput.h"

#include <cerrno>
#include <cstring>

#include "base/HVException.h"
#include "disk/DiskCache.h"
#include "shared/MemoryDiskCache.h"
#include "shared/gpt/GPTMBRSector.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/model/QVLog.h"

namespace {

// The seed's layout in device blocks: primaries, the extended partition,
// and each logical behind its EBR one block before it.
constexpr uint32_t kPrimary[2][2] = {{2, 6}, {8, 6}};
constexpr uint32_t kExtStart = 16;
constexpr uint32_t kLogical[3] = {17, 24, 31};
constexpr uint32_t kLogicalSize = 5;
constexpr uint32_t kDiskBlocks = 64;

void setRecord(std::vector<uint8_t>& disk, uint64_t byte, int k, uint8_t type, uint32_t start, uint32_t count,
               uint8_t status = 0) {
    GPTMBRSector s(disk.data() + byte);
    MBRRecord r;
    r.status = status;
    r.type = type;
    r.startLBA = start;
    r.blockCount = count;
    s.setRecord(k, r);
    std::memcpy(disk.data() + byte, s.bytes().data(), 512);
    disk[byte + 510] = 0x55;
    disk[byte + 511] = 0xAA;
}

}  // namespace

int pc_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const uint32_t bs = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> disk(data + 1, data + size);
    QVLogSink oldSink = qv_set_log_sink([](const std::string&) {});

    auto device = std::make_shared<FixedMapDevice>("/dev/fuzz0", disk.size(), bs, "pcfuzz");
    MemoryDiskCache cache(disk);
    auto map = PartitionMap::makeWithDevice<PCPartitionMap>(device);
    const int answer = map->readPartitionMapWithDiskCache(&cache);
    if (answer == 0) {
        for (const auto& p : map->partitions()) (void)p->properties();
        auto copy = std::static_pointer_cast<PCPartitionMap>(map->copy());
        const bool writable = copy->isWritable();
        // An edit recomputes the chain; the largest free space takes a
        // partition with room for its EBR.
        uint64_t base = 0, length = 0;
        const uint64_t r = bs / 512;
        if (copy->getBaseAndSizeOfLargestFreeSpace(&base, &length) && length > 2 * r)
            (void)copy->createPartitionOfType("Linux_Ext2FS", base + r, (length - r) / r * r, std::nullopt, -1, {});
        copy->checkInvariants();
        const bool wrote = copy->writePartitionMapWithDiskCache(&cache);
        HV_ASSERT(!wrote || writable);
        if (wrote) {
            auto again = PartitionMap::makeWithDevice<PCPartitionMap>(device);
            HV_ASSERT(again->readPartitionMapWithDiskCache(&cache) == 0);
            HV_ASSERT(again->realPartitionCount() == copy->realPartitionCount());
        }
    }
    qv_set_log_sink(oldSink);
    return answer;
}

std::vector<uint8_t> pc_fuzz_seed(uint32_t bs) {
    std::vector<uint8_t> disk(uint64_t(kDiskBlocks) * bs, 0);
    for (int k = 0; k < 2; k++) setRecord(disk, 0, k, k ? 0x83 : 0x0C, kPrimary[k][0], kPrimary[k][1], k ? 0 : 0x80);
    setRecord(disk, 0, 2, 0x0F, kExtStart, kLogical[2] + kLogicalSize - kExtStart);
    for (int i = 0; i < 3; i++) {
        const uint64_t ebr = kLogical[i] - 1;
        setRecord(disk, ebr * bs, 0, i == 1 ? 0x07 : 0x83, 1, kLogicalSize);
        if (i < 2) {
            const uint32_t next = kLogical[i + 1] - 1;
            setRecord(disk, ebr * bs, 1, 0x05, next - kExtStart, kLogical[i + 1] + kLogicalSize - next);
        }
    }
    std::vector<uint8_t> out(1 + disk.size());
    out[0] = bs == 512 ? 0 : 1;
    std::memcpy(out.data() + 1, disk.data(), disk.size());
    return out;
}

std::vector<size_t> pc_fuzz_record_offsets(uint32_t bs) {
    std::vector<size_t> v;
    std::vector<uint64_t> sectors = {0};
    for (uint32_t l : kLogical) sectors.push_back(uint64_t(l - 1) * bs);
    for (uint64_t s : sectors)
        for (size_t o = 446; o < 512; o++) v.push_back(1 + s + o);
    return v;
}
