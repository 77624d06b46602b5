#include "shared/mover/MoverTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace movertest {

void fillBlock(uint8_t* b, uint32_t owner, uint64_t index) {
    std::memcpy(b, "QVTAGBLK", 8);
    std::memcpy(b + 8, &owner, 4);
    std::memcpy(b + 12, &index, 8);
    uint64_t x = owner * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xD1B54A32D192ED03ull;
    for (size_t i = 20; i + 8 <= 512; i += 8) {
        // splitmix64
        uint64_t v = (x += 0x9E3779B97F4A7C15ull);
        v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
        v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
        v ^= v >> 31;
        std::memcpy(b + i, &v, 8);
    }
    std::memset(b + 508, 0, 4);
}

uint64_t tagOf(const uint8_t* b) {
    if (std::memcmp(b, "QVTAGBLK", 8) != 0) return 0;
    uint32_t owner;
    uint64_t index;
    std::memcpy(&owner, b + 8, 4);
    std::memcpy(&index, b + 12, 8);
    return (uint64_t(owner) << 40) | index;
}

void fillTagged(std::vector<uint8_t>& image, uint64_t base, uint64_t count, uint32_t owner) {
    fillTaggedFrom(image, base, 0, count, owner);
}

void fillTaggedFrom(std::vector<uint8_t>& image, uint64_t base, uint64_t first, uint64_t count, uint32_t owner) {
    if ((base + count) * 512 > image.size()) throw std::runtime_error("fillTagged beyond the image");
    for (uint64_t i = 0; i < count; i++) fillBlock(image.data() + (base + i) * 512, owner, first + i);
}

uint64_t expectedChecksumFrom(uint32_t owner, uint64_t first, uint64_t count) {
    uint64_t h = 0xCBF29CE484222325ull;
    uint8_t b[512];
    for (uint64_t i = 0; i < count; i++) {
        fillBlock(b, owner, first + i);
        for (uint8_t c : b) h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

std::shared_ptr<HVUsedBitmap> usedBitmapOf(uint64_t blocks, uint32_t perBit, const BlockRanges& used) {
    auto bm = std::make_shared<HVUsedBitmap>();
    used_bitmap* u = bm->usedBitmap();
    u->sectorSize = 512;
    u->blockSize = perBit * 512;
    u->length = blocks / perBit;
    u->bitmap = static_cast<uint8_t*>(std::calloc((u->length + 7) / 8, 1));
    uint64_t set = 0;
    for (const auto& [off, n] : used)
        for (uint64_t bit = off / perBit; bit < (off + n) / perBit && bit < u->length; bit++) {
            if (!(u->bitmap[bit / 8] & (0x80 >> (bit % 8)))) set++;
            u->bitmap[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    u->free = u->length - set;
    return bm;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void fillTagged(const std::string& path, uint64_t base, uint64_t count, uint32_t owner) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<uint8_t> buf(512 * 2048);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min<uint64_t>(2048, count - done);
        for (uint64_t i = 0; i < n; i++) fillBlock(buf.data() + i * 512, owner, done + i);
        f.seekp(static_cast<std::streamoff>((base + done) * 512));
        f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n * 512));
        done += n;
    }
}

namespace {
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
}  // namespace

uint64_t checksum(const std::vector<uint8_t>& image, uint64_t base, uint64_t count) {
    if ((base + count) * 512 > image.size()) return 0;
    return fnv(0xCBF29CE484222325ull, image.data() + base * 512, count * 512);
}

uint64_t checksum(const std::string& path, uint64_t base, uint64_t count) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(base * 512));
    uint64_t h = 0xCBF29CE484222325ull;
    std::vector<uint8_t> buf(512 * 2048);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min<uint64_t>(2048, count - done);
        f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n * 512));
        if (!f) return 0;
        h = fnv(h, buf.data(), n * 512);
        done += n;
    }
    return h;
}

uint64_t expectedChecksum(uint32_t owner, uint64_t count) {
    static std::map<std::pair<uint32_t, uint64_t>, uint64_t> known;
    if (auto it = known.find({owner, count}); it != known.end()) return it->second;
    uint64_t h = 0xCBF29CE484222325ull;
    uint8_t b[512];
    for (uint64_t i = 0; i < count; i++) {
        fillBlock(b, owner, i);
        h = fnv(h, b, 512);
    }
    known[{owner, count}] = h;
    return h;
}

PartitionObjRef partitionAtBase(const PartitionMap& map, uint64_t base) {
    for (const auto& p : map.partitions())
        if (!p->isFree() && p->base() == base) return p;
    return nullptr;
}

}  // namespace movertest
