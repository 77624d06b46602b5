// Replays a deterministic corpus of patches over a seed volume (boot
// sector, MFT records, index blocks, $LogFile, $UpCase, compressed and
// sparse data, anywhere) through open, lookups, walks and reads. Under the
// sanitizers any fault stops the test; nothing may hang.
#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "NtfsFixture.h"
#include "NtfsFuzzOne.h"

using namespace ntfstest;

namespace {

using testkit::Rng;

// Byte ranges worth damaging, from the seed's own layout.
std::vector<std::pair<uint64_t, uint64_t>> regions(const std::string& image) {
    std::vector<std::pair<uint64_t, uint64_t>> out = {{0, 512}};
    for (const auto& [record, type] : std::vector<std::pair<int, std::string>>{
             {0, "$DATA"}, {2, "$DATA"}, {10, "$DATA"}, {5, "$INDEX_ALLOCATION"}}) {
        bool in = false;
        for (const std::string& line :
             lines(run("istat -r -f ntfs " + quote(image) + " " + std::to_string(record)).out)) {
            if (line.rfind("Type: ", 0) == 0) in = line.find(type) != std::string::npos;
            const size_t at = line.find("Starting address: ");
            if (!in || at == std::string::npos) continue;
            const uint64_t lcn = std::stoull(line.substr(at + 18));
            out.push_back({lcn * 1024, 64 * 1024});
            break;
        }
    }
    return out;
}

void add_patch(std::vector<uint8_t>& p, uint32_t offset, const std::vector<uint8_t>& bytes) {
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(offset >> (8 * i)));
    p.push_back(uint8_t(bytes.size()));
    p.insert(p.end(), bytes.begin(), bytes.end());
}

TEST(NtfsFuzzReplay, MutatedVolumesNeverFault) {
    REQUIRE_TOOLS("mkntfs", "ntfs-3g", "istat");
    TempDir dir;
    const std::vector<uint8_t> seed = ntfs_fuzz_seed(dir.file("").c_str());
    ASSERT_FALSE(seed.empty());
    {
        Volume vol(dir.file("seed.img"));
        ASSERT_TRUE(vol.ok()) << vol.error();
        std::string data;
        const int64_t ref = lookup_path(vol.get(), "zip/text.txt");
        ASSERT_GE(ref, 0);
        ASSERT_TRUE(read_stream(vol.get(), uint64_t(ref), "", &data));
        EXPECT_EQ(data, text(40000, 3) + noise(9000, 4));
    }
    const auto places = regions(dir.file("seed.img"));
    ASSERT_GE(places.size(), 4u);

    ntfs_fuzz_one(seed, nullptr, 0);
    static const uint32_t interesting[] = {0,          1,          0xFF,       0x100,      0x7FFF,     0xFFFF,
                                           0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 24,
                                           0x18,       0x30,       0x3FFF,     0xB000};
    Rng rng{0x9E3779B97F4A7C15ull};
    for (int i = 0; i < 700; ++i) {
        std::vector<uint8_t> patches;
        const int count = 1 + int(rng.below(6));
        for (int k = 0; k < count; ++k) {
            const auto& [start, length] = places[rng.below(places.size() + 1) % places.size()];
            uint32_t at = uint32_t(rng.below(5) == 0 ? rng.below(seed.size()) : start + rng.below(length));
            std::vector<uint8_t> bytes;
            switch (rng.below(3)) {
            case 0: bytes = {uint8_t(rng.next())}; break;
            case 1: {
                const uint32_t v = interesting[rng.below(std::size(interesting))];
                bytes = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
                break;
            }
            default:
                at &= ~7u;
                for (int b = 0; b < 8; ++b) bytes.push_back(uint8_t(rng.next()));
            }
            add_patch(patches, at, bytes);
        }
        ntfs_fuzz_one(seed, patches.data(), patches.size());
    }
}

}  // namespace
