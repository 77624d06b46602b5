// Replays a deterministic corpus of damaged codepage files (byte flips,
// truncations, wrong offsets and counts, rewritten instructions, damaged
// gzip streams) through the loader and both conversions. Run under ASan and
// UBSan: any out-of-bounds access or overflow aborts the test.
#include "CodepageTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

using namespace cptest;

namespace {

struct Mutant {
    std::string what;
    std::vector<uint8_t> bytes;
};

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}
std::vector<uint8_t> set32(std::vector<uint8_t> b, size_t at, uint32_t v) {
    if (at + 4 <= b.size())
        std::memcpy(&b[at], &v, 4);
    return b;
}
std::vector<uint8_t> set16(std::vector<uint8_t> b, size_t at, uint16_t v) {
    if (at + 2 <= b.size())
        std::memcpy(&b[at], &v, 2);
    return b;
}

// Mutations of one little-endian image. The generator is seeded, so the
// corpus is the same on every run.
void mutate(const std::string& name, const std::vector<uint8_t>& base, std::mt19937& rng,
            std::vector<Mutant>& out) {
    auto add = [&](std::string what, std::vector<uint8_t> b) {
        out.push_back({name + ": " + what, std::move(b)});
    };
    auto below = [&](size_t n) { return size_t(rng() % n); };
    const size_t size = base.size();
    const uint16_t count = get16(base, 146);
    std::vector<uint32_t> offsets;
    for (unsigned i = 0; i < count; i++)
        offsets.push_back(get32(base, 148 + 4 * i));

    // Truncations at the edges of every structure, and at random.
    std::vector<size_t> cuts = {0, 1, 3, 4, 5, 12, 140, 144, 146, 147, 148, 149, 150, 151, 152,
                                148 + 4u * count - 1, 148 + 4u * count, size - 2, size - 1};
    for (uint32_t off : offsets)
        for (size_t d : {0, 1, 4, 5, 6, 7, 8})
            cuts.push_back(off + d);
    for (int i = 0; i < 40; i++)
        cuts.push_back(below(size));
    for (size_t c : cuts)
        if (c < size)
            add("cut at " + std::to_string(c), {base.begin(), base.begin() + long(c)});

    // Byte flips anywhere, and bursts of random bytes.
    for (int i = 0; i < 300; i++) {
        std::vector<uint8_t> b = base;
        size_t at = below(size);
        b[at] ^= uint8_t(1 + below(255));
        add("flip at " + std::to_string(at), std::move(b));
    }
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> b = base;
        size_t at = below(size), n = 1 + below(16);
        for (size_t k = 0; k < n && at + k < size; k++)
            b[at + k] = uint8_t(rng());
        add("burst at " + std::to_string(at), std::move(b));
    }

    // Header fields.
    for (int v : {0, 1, 2, 3, count - 1, count + 1, 0x7FFF, 0xFFFF})
        add("offset count " + std::to_string(v), set16(base, 146, uint16_t(v)));
    for (int v : {0, 1, 2, 3, count - 1, int(count), count + 1, 0xFFFF})
        add("table base " + std::to_string(v), set16(base, 144, uint16_t(v)));
    add("number 0", set32(base, 8, 0));
    add("other byte order claimed", set32(base, 0, 0x45475043u));

    // Wrong offsets: past the end, into the header, onto other entries.
    std::vector<unsigned> entries = {0, 1, 2, 3, unsigned(count) - 1};
    for (unsigned e : entries) {
        if (e >= count)
            continue;
        size_t at = 148 + 4 * e;
        std::vector<uint32_t> vals = {0, 4, 140, 147, 148, uint32_t(size - 1), uint32_t(size),
                                      uint32_t(size + 1), 0x7FFFFFFF, 0xFFFFFFFF,
                                      offsets[e] + 1, offsets[e] - 1, offsets[e] + 2};
        for (uint32_t o : offsets)
            vals.push_back(o);
        for (uint32_t v : vals)
            add("offset " + std::to_string(e) + " = " + std::to_string(v), set32(base, at, v));
    }

    // Program word counts and rewritten instructions.
    for (unsigned prog = 0; prog < 2; prog++) {
        const uint32_t off = offsets[prog];
        const uint16_t words = get16(base, off + 4);
        for (int v : {0, 1, words - 1, words + 1, words + 100, 0xFFFF})
            add("program " + std::to_string(prog) + " words " + std::to_string(v),
                set16(base, off + 4, uint16_t(v)));
        // Instruction words that branch, index tables, emit, or compute.
        static const uint16_t shapes[] = {0x3000, 0x3100, 0x3200, 0x3500, 0x3700, 0x3800, 0x3F00,
                                          0x6000, 0x6100, 0x6200, 0x6300, 0x7000, 0x7100, 0x7200,
                                          0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xA100, 0x2000,
                                          0x1000};
        for (int i = 0; i < 120 && words > 0; i++) {
            std::vector<uint8_t> b = base;
            size_t pc = below(words);
            uint16_t w = uint16_t(shapes[below(std::size(shapes))] | (rng() & 0xFF));
            if (i % 4 == 0)
                w = uint16_t(rng());
            b = set16(std::move(b), off + 6 + 2 * pc, w);
            add("program " + std::to_string(prog) + " word " + std::to_string(pc), std::move(b));
        }
    }

    // Damaged gzip streams of the whole image.
    const std::vector<uint8_t> gz = gzip(base);
    for (int i = 0; i < 30; i++)
        add("gzip cut", {gz.begin(), gz.begin() + long(below(gz.size()))});
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> b = gz;
        b[below(b.size())] ^= uint8_t(1 + below(255));
        add("gzip flip", std::move(b));
    }
}

}  // namespace

TEST(CodepageMutation, DamagedFilesAreRefusedOrConvertSafely) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> bases = {
        {"toy", toy().build(false)},
        {"cp850", read_file(source_dir() + "/resources/codepages/cp850.codepage")},
        {"cp932", gunzip_file(source_dir() + "/resources/codepages/cp932.codepage.gz")},
    };
    std::mt19937 rng(20261218);
    std::vector<Mutant> corpus;
    for (const auto& [name, bytes] : bases)
        mutate(name, bytes, rng, corpus);
    // The toy again in the other byte order: flips and cuts go through the
    // conversion at load.
    {
        std::vector<Mutant> swapped;
        std::vector<uint8_t> be = toy().build(true);
        for (int i = 0; i < 300; i++) {
            std::vector<uint8_t> b = be;
            b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
            corpus.push_back({"toy big-endian flip", std::move(b)});
        }
        for (size_t c = 0; c < be.size(); c += 3)
            corpus.push_back({"toy big-endian cut", {be.begin(), be.begin() + long(c)}});
    }

    size_t loaded = 0, refused = 0;
    TempDir dir;
    QuietStderr quiet;
    for (size_t i = 0; i < corpus.size(); i++) {
        const Mutant& m = corpus[i];
        Codepage cp;
        if (i % 16 == 0) {
            // Some through a file on disk, the way the folder loader reads.
            std::string path = dir.path + "/m.codepage";
            write_file(path, m.bytes);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            cp.reset(fat_codepage_read(fd));
            close(fd);
        } else {
            cp = read_memory(m.bytes.data(), m.bytes.size());
        }
        if (!cp) {
            refused++;
            ASSERT_FALSE(fat_codepage_load_error().empty()) << m.what;
            continue;
        }
        loaded++;
        ASSERT_TRUE(exercise(cp.get())) << m.what;
    }
    std::printf("%zu damaged images: %zu refused, %zu loaded and converted\n", corpus.size(),
                refused, loaded);
    EXPECT_GT(refused, corpus.size() / 10);
    EXPECT_GT(loaded, corpus.size() / 10);
}
