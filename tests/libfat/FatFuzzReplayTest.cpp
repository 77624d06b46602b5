// Replays a deterministic corpus of mutated images (boot sectors, FSInfo,
// tables, directories) through open, table walks, directory walks, reads,
// writes and close. Under the sanitizers any fault stops the test.
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "FatFixture.h"
#include "FatFuzzOne.h"

using namespace fattest;

namespace {

struct Seed {
    const char* name;
    const char* mkfs;
    uint32_t size_mib;
};

const Seed kSeeds[] = {
    {"fat12", "-F 12 -s 1 -n SEED12", 1},
    {"fat16", "-F 16 -s 1 -r 64 -n SEED16", 16},
    {"fat32", "-F 32 -s 1 -n SEED32", 34},
};

constexpr size_t kPrefix = 1 << 20;  // boot area, tables, root and first files
constexpr int kMutantsPerSeed = 400;

using testkit::Rng;

void mutate(std::vector<uint8_t>& img, Rng& rng, size_t data_start) {
    static const uint32_t interesting[] = {0, 1, 2, 3, 0xFF7, 0xFFF, 0xFFF7, 0xFFFF, 0x0FFFFFF7,
                                           0x0FFFFFFF, 0xFFFFFFFF, 0x80000000, 4084, 4085, 65525};
    const int count = 1 + int(rng.below(6));
    for (int i = 0; i < count; ++i) {
        size_t at;
        switch (rng.below(4)) {
        case 0: at = rng.below(90); break;                    // BPB fields
        case 1: at = 512 + rng.below(1024); break;            // FSInfo / early reserved or FAT
        case 2: at = rng.below(data_start + 1); break;        // tables and root area
        default: at = rng.below(img.size()); break;           // anywhere, directories included
        }
        at = std::min(at, img.size() - 4);
        switch (rng.below(3)) {
        case 0: img[at] ^= uint8_t(1u << rng.below(8)); break;
        case 1: img[at] = uint8_t(rng.next()); break;
        default: {
            const uint32_t v = interesting[rng.below(std::size(interesting))];
            for (int b = 0; b < 4; ++b) img[at + b] = uint8_t(v >> (8 * b));
        }
        }
    }
}

TEST(FatFuzzReplay, MutatedImagesNeverFault) {
    REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
    TempDir dir;
    std::ofstream(dir.file("a.txt")) << std::string(3000, 'a');
    std::ofstream(dir.file("b.txt")) << "bee";
    for (const Seed& s : kSeeds) {
        const std::string image = dir.file(std::string(s.name) + ".img");
        ASSERT_EQ(run("truncate -s " + std::to_string(uint64_t(s.size_mib) << 20) + " " + quote(image)).status, 0);
        ASSERT_EQ(run("mkfs.fat " + std::string(s.mkfs) + " " + quote(image)).status, 0);
        ASSERT_EQ(run("mmd -i " + quote(image) + " ::/D ::/D/E").status, 0);
        ASSERT_EQ(run("mcopy -i " + quote(image) + " " + quote(dir.file("a.txt")) + " ::/A.TXT").status, 0);
        ASSERT_EQ(run("mcopy -i " + quote(image) + " " + quote(dir.file("b.txt")) + " ::/D/E/B.TXT").status, 0);
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> seed(kPrefix);
        in.read(reinterpret_cast<char*>(seed.data()), std::streamsize(seed.size()));
        seed.resize(size_t(in.gcount()));
        ASSERT_GE(seed.size(), 4096u);

        fat_bpb bpb;
        ASSERT_EQ(fat_boot_parse(seed.data(), uint64_t(s.size_mib) << 20, &bpb), 0);
        const size_t data_start = std::min<size_t>(seed.size() - 1, size_t(bpb.first_data_sector) * 512 + 4096);

        fat_fuzz_one(seed.data(), seed.size());  // the seed itself
        Rng rng{0x9E3779B97F4A7C15ull ^ s.size_mib};
        std::vector<uint8_t> img;
        for (int i = 0; i < kMutantsPerSeed; ++i) {
            img = seed;
            mutate(img, rng, data_start);
            fat_fuzz_one(img.data(), img.size());
        }
    }
}

}  // namespace
