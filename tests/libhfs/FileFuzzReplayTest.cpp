// Mutated xorriso HFS+ and hformat HFS volumes through the file fuzz runner,
// read-only and writing, in the normal suite.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "FileFuzzOne.h"
#include "HfsTestSupport.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

using testkit::Rng;

// A few changes in the header sector or the metadata that follows it:
// random bytes, or words of values that sit on the edges of fields.
void mutate(std::vector<uint8_t>& volume, Rng& rng) {
    static const uint32_t interesting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                           0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 8, 512, 2048};
    const size_t metadata = std::min<size_t>(volume.size() - 4, 96 * 1024);
    const uint32_t changes = 1 + rng.below(4);
    for (uint32_t i = 0; i < changes; ++i) {
        const size_t at = rng.below(3) == 0 ? 1024 + rng.below(508) : rng.below(metadata);
        if (rng.below(2)) {
            volume[at] = uint8_t(rng.next());
        } else {
            const uint32_t v = interesting[rng.below(std::size(interesting))];
            for (int b = 0; b < 4; ++b) volume[at + b] = uint8_t(v >> (24 - 8 * b));
        }
    }
}

std::vector<uint8_t> input(uint8_t selector, const std::vector<uint8_t>& volume) {
    std::vector<uint8_t> in(volume.size() + 1);
    in[0] = selector;
    std::copy(volume.begin(), volume.end(), in.begin() + 1);
    return in;
}

TEST(HfsFileFuzzReplay, MutatedVolumesRunClean) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);

    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i)
        files.emplace_back((i % 3 ? "d/" : "") + std::string("f") + std::to_string(i), std::string(size_t(700 * i * i), char('a' + i)));
    const std::string ximg = dir.file("x.iso");
    const Extent part = make_xorriso_volume(dir, ximg, "FUZZ", files);
    ASSERT_GE(part.start, 0);
    const std::vector<uint8_t> iso = read_file(ximg);
    const std::vector<uint8_t> plus(iso.begin() + part.start * 512, iso.begin() + (part.start + part.length) * 512);
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("File " + std::to_string(i));
    const std::string himg = dir.file("h.img");
    ASSERT_TRUE(make_hformat_image(dir, himg, 1ull << 20, "Fuzz", names));
    const std::vector<uint8_t> hfs = read_file(himg);

    Rng rng{0xF11Eull};
    for (const auto* seed : {&plus, &hfs}) {
        SCOPED_TRACE(seed == &plus ? "HFS+" : "HFS");
        // Sound seeds read every file, and survive the writes.
        const size_t expected = seed == &plus ? files.size() : names.size();
        for (uint8_t selector : {0, 1}) {
            const std::vector<uint8_t> in = input(selector, *seed);
            EXPECT_EQ(file_fuzz_one(in.data(), in.size()), expected);
        }
        size_t opened = 0;
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> volume = *seed;
            mutate(volume, rng);
            const std::vector<uint8_t> in = input(uint8_t(rng.below(2)), volume);
            opened += file_fuzz_one(in.data(), in.size()) > 0;
        }
        EXPECT_GT(opened, 50u);  // mutants still reach the file reads
    }
    hv_set_engine_log_hooks({});
}

}  // namespace
