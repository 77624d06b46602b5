#include "shared/gpt/GPTFuzzInput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disk/DiskCache.h"
#include "shared/MemoryDiskCache.h"
#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTMBRSector.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTSlots.h"
#include "shared/gpt/GPTTables.h"
#include "shared/model/QVLog.h"

namespace {

// Seals both headers of the image again over whatever their fields say.
void reseal(std::vector<uint8_t>& disk, uint32_t bs) {
    const uint64_t blocks = disk.size() / bs;
    if (blocks < 2) return;
    for (uint64_t lba : {uint64_t(1), blocks - 1}) {
        uint8_t* h = disk.data() + lba * bs;
        const uint64_t at = gpt::get64(h + 72), len = uint64_t(gpt::get32(h + 80)) * gpt::get32(h + 84);
        if (len <= (1u << 20) && at < blocks && len <= (blocks - at) * bs)
            gpt::put32(h + 88, gpt::crc32_of(disk.data() + at * bs, len));
        const uint32_t size = std::min<uint32_t>(std::max<uint32_t>(gpt::get32(h + 12), 20), bs);
        gpt::put32(h + 16, 0);
        gpt::put32(h + 16, gpt::crc32_of(h, size));
    }
}

// No free zone of a map read from the image lies over a table copy.
void checkTablesAreNotFree(const GPTPartitionMap& map) {
    const uint64_t r = map.realBlockSize() / 512;
    const uint64_t a = (uint64_t(map.numEntries()) * map.entrySize() + map.realBlockSize() - 1) / map.realBlockSize();
    const std::pair<uint64_t, uint64_t> tables[] = {
        {0, map.primaryHeaderArrayStart() + a},
        {map.altHeaderArrayStart(), map.altHeaderArrayStart() + a},
        {map.realDiskBlocks() - 1, map.realDiskBlocks()},
    };
    for (const auto& z : map.freeZones())
        for (const auto& [b, e] : tables) HV_ASSERT(z->end() <= b * r || z->base() >= e * r);
    HV_ASSERT(!map.isWritable() || map.usableStart() >= (map.primaryHeaderArrayStart() + a) * r);
}

}  // namespace

int gpt_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const uint32_t bs = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> disk(data + 1, data + size);
    if (data[0] & 2) reseal(disk, bs);
    QVLogSink oldSink = qv_set_log_sink([](const std::string&) {});
    GPTLogHandler old = gpt_set_log_handler([](const std::string&) {});

    // The structures on their own.
    auto read = [&disk](uint64_t off, uint8_t* buf, size_t len) {
        if (off > disk.size() || len > disk.size() - off) return false;
        std::memcpy(buf, disk.data() + off, len);
        return true;
    };
    GPTTables t;
    if (t.read(read, bs, disk.size()) == 0) {
        GPTEntryArray copy = t.kept.array;
        std::vector<GPTSlotPartition> none;
        GPTSlots::assignSlots(copy, none, bs / 512);
        GPTSlots::compact(copy, none, 0, bs / 512);
    }

    // The whole map: read, then written back, which must read again.
    auto device = std::make_shared<FixedMapDevice>("/dev/fuzz0", disk.size(), bs, "fuzz");
    MemoryDiskCache cache(disk);
    auto map = PartitionMap::makeWithDevice<GPTPartitionMap>(device);
    const int answer = map->readPartitionMapWithDiskCache(&cache);
    if (answer == 0) {
        checkTablesAreNotFree(*map);
        for (const auto& p : map->partitions()) (void)p->properties();
        auto copy = std::static_pointer_cast<GPTPartitionMap>(map->copy());
        if (copy->repairState() == 0 && copy->writePartitionMapWithDiskCache(&cache)) {
            auto again = PartitionMap::makeWithDevice<GPTPartitionMap>(device);
            const int r = again->readPartitionMapWithDiskCache(&cache);
            HV_ASSERT(r == 0);
            HV_ASSERT(again->realPartitionCount() == copy->realPartitionCount());
            checkTablesAreNotFree(*again);
        }
    }
    gpt_set_log_handler(old);
    qv_set_log_sink(oldSink);
    return answer;
}

std::vector<uint8_t> gpt_fuzz_seed(uint32_t bs) {
    const uint64_t blocks = bs == 512 ? 128 : 16;
    std::vector<uint8_t> disk(blocks * bs, 0);
    const uint32_t n = bs == 512 ? 16 : 32;  // entries
    const uint64_t arrayBlocks = (uint64_t(n) * 128 + bs - 1) / bs;
    GPTEntryArray a(n, 128);
    for (uint32_t i = 0; i < 3; i++) {
        GPTSlotPartition p;
        p.base = (arrayBlocks + 2 + i * 2) * (bs / 512);
        p.size = bs / 512;
        p.type = *gpt::guid_from_string(i == 0 ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                                               : "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        p.name = "part";
        p.attributes = std::array<uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0x80};
        GPTSlots::writeEntry(a, i, p, bs / 512);
    }
    a.fillMissingUniqueGUIDs();
    GPTHeader h = GPTHeader::makeNew(bs);
    GPTTables t;
    t.realBlockSize = bs;
    t.realDiskBlocks = blocks;
    t.altHeaderArrayStart = blocks - arrayBlocks - 1;
    auto write = [&disk](uint64_t off, const uint8_t* buf, size_t len) {
        if (off > disk.size() || len > disk.size() - off) return false;
        std::memcpy(disk.data() + off, buf, len);
        return true;
    };
    t.write(write, [] { return true; }, h, a, arrayBlocks + 2, t.altHeaderArrayStart - 1);
    // A hybrid MBR naming the first partition, for the block-0 reader.
    GPTMBRSector mbr;
    mbr.prepareForRewrite();
    mbr.setRecord(0, GPTMBRSector::protectiveRecord(blocks, 0, chs_triple{1024, 255, 63}));
    MBRRecord rec;
    rec.type = 0x07;
    rec.startLBA = static_cast<uint32_t>(arrayBlocks + 2);
    rec.blockCount = 1;
    mbr.setRecord(1, rec);
    std::memcpy(disk.data(), mbr.bytes().data(), 512);
    std::vector<uint8_t> out(1 + disk.size());
    out[0] = bs == 512 ? 0 : 1;
    std::memcpy(out.data() + 1, disk.data(), disk.size());
    return out;
}
