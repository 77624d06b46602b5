#include "shared/apple/AppleTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "shared/apple/AppleMapEntry.h"

namespace appletest {

using gpttest::q;
using gpttest::run;

std::shared_ptr<ApplePartitionMap> readMap(OpenImage& img, int* answer) {
    auto map = PartitionMap::makeWithDevice<ApplePartitionMap>(img.device);
    const int r = map->readPartitionMapWithDiskCache(img.cache.get());
    if (answer) *answer = r;
    return r == 0 ? map : nullptr;
}

EntryList ourEntries(const ApplePartitionMap& map) {
    EntryList out;
    unsigned n = 0;
    for (const auto& p : map.partitions()) {
        n++;
        if (p->isFree()) continue;
        out.push_back(std::to_string(n) + " " + std::to_string(p->base()) + " " + std::to_string(p->size()) + " " +
                      p->storedName().value_or(""));
    }
    return out;
}

EntryList partedEntries(const std::string& path) {
    std::string out;
    run("parted -m -s " + q(path) + " unit s print", &out, false);
    std::istringstream s(out);
    EntryList lines;
    bool mac = false;
    for (std::string l; std::getline(s, l);) {
        if (l.find(":mac:") != std::string::npos) mac = true;
        int n;
        unsigned long long start, end, size;
        char rest[256] = {};
        if (std::sscanf(l.c_str(), "%d:%llus:%llus:%llus:%255[^\n]", &n, &start, &end, &size, rest) < 4) continue;
        // rest is "fs:name:flags;"
        std::string r = rest;
        const size_t a = r.find(':');
        const size_t b = a == std::string::npos ? a : r.find(':', a + 1);
        const std::string name = b == std::string::npos ? "" : r.substr(a + 1, b - a - 1);
        lines.push_back(std::to_string(n) + " " + std::to_string(start) + " " + std::to_string(size) + " " + name);
    }
    return mac ? lines : EntryList{};
}

EntryList ourSlots(const ApplePartitionMap& map) {
    EntryList out;
    unsigned n = 0;
    for (const auto& p : map.partitions())
        out.push_back(std::to_string(n++) + " " + std::to_string(p->base()) + " " + std::to_string(p->size()) + " " +
                      p->type());
    std::sort(out.begin(), out.end());
    return out;
}

EntryList mmlsSlots(const std::string& path, uint32_t sectorSize) {
    std::string out;
    run("mmls -t mac -b " + std::to_string(sectorSize) + " " + q(path), &out, false);
    std::istringstream s(out);
    EntryList lines;
    const uint64_t r = sectorSize / 512;
    for (std::string l; std::getline(s, l);) {
        unsigned idx, slot;
        unsigned long long start, end, len;
        char desc[128] = {};
        if (std::sscanf(l.c_str(), "%u: %u %llu %llu %llu %127[^\n]", &idx, &slot, &start, &end, &len, desc) != 6)
            continue;
        lines.push_back(std::to_string(slot) + " " + std::to_string(start * r) + " " + std::to_string(len * r) + " " +
                        desc);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string blkidType(const std::string& path) {
    std::string out;
    run("blkid -p -o value -s PTTYPE " + q(path), &out, false);
    out.erase(out.find_last_not_of("\n") + 1);
    return out;
}

void writeRawMap(const std::string& img, uint32_t B, const std::vector<RawEntry>& entries, uint32_t ddmBlockSize) {
    if (ddmBlockSize) {
        std::vector<uint8_t> ddm(512, 0);
        apm::put16(ddm.data(), 0x4552);
        apm::put16(ddm.data() + 2, static_cast<uint16_t>(ddmBlockSize));
        apm::put32(ddm.data() + 4, static_cast<uint32_t>(gpttest::fileSize(img) / (ddmBlockSize ? ddmBlockSize : 512)));
        gpttest::writeBytes(img, 0, ddm);
    }
    for (size_t i = 0; i < entries.size(); i++) {
        const RawEntry& e = entries[i];
        Partition p;
        p.pmSig = e.sig;
        p.pmMapBlkCnt = e.count ? e.count : static_cast<uint32_t>(entries.size());
        p.pmPyPartStart = e.start;
        p.pmPartBlkCnt = e.length;
        apm::textToField(e.name, p.pmPartName.data(), 32);
        apm::textToField(e.type, p.pmParType.data(), 32);
        p.pmDataCnt = e.length;
        p.pmPartStatus = e.type == "Apple_Free" ? 0 : 0x40000033;
        std::vector<uint8_t> bytes(512);
        p.toBytes(bytes.data());
        gpttest::writeBytes(img, (i + 1) * uint64_t(B), bytes);
    }
}

}  // namespace appletest
