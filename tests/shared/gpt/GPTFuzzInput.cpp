#include "shared/gpt/GPTFuzzInput.h"

#include <cstring>

#include "shared/GPTLog.h"
#include "shared/GPTMBRSector.h"
#include "shared/GPTSlots.h"
#include "shared/GPTTables.h"

void gpt_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint32_t bs = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> disk(data + 1, data + size);
    auto read = [&disk](uint64_t off, uint8_t* buf, size_t len) {
        if (off > disk.size() || len > disk.size() - off) return false;
        std::memcpy(buf, disk.data() + off, len);
        return true;
    };
    GPTLogHandler old = gpt_set_log_handler([](const std::string&) {});
    GPTTables t;
    if (t.read(read, bs, disk.size()) == 0) {
        const GPTEntryArray& a = t.kept.array;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < a.numEntries(); i++) {
            if (a.isEmpty(i)) continue;
            sum += a.firstLBA(i) + a.lastLBA(i) + a.name(i).size() + a.attributes(i)[7];
        }
        // Rewriting what was read must stay inside the buffers.
        GPTEntryArray copy = a;
        std::vector<GPTSlotPartition> none;
        GPTSlots::assignSlots(copy, none, bs / 512);
        GPTSlots::compact(copy, none, 0, bs / 512);
        (void)sum;
    }
    if (disk.size() >= 512) {
        GPTMBRSector m(disk.data());
        for (int k = 0; k < 4; k++) (void)m.record(k);
    }
    gpt_set_log_handler(old);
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
        p.type = *gpt::guid_from_string("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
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
    std::vector<uint8_t> out(1 + disk.size());
    out[0] = bs == 512 ? 0 : 1;
    std::memcpy(out.data() + 1, disk.data(), disk.size());
    return out;
}
