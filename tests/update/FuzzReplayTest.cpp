// Replays a deterministic corpus of mutated feeds (byte flips, insertions,
// truncations and splices of the fixtures) through the fuzz entry point.
#include <gtest/gtest.h>

#include <random>

#include "update/FeedFixtures.h"
#include "update/FeedFuzzEntry.h"

namespace {

std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& pool) {
    int steps = 1 + int(rng() % 6);
    for (int k = 0; k < steps && !s.empty(); ++k) {
        size_t at = rng() % s.size();
        switch (rng() % 6) {
            case 0: s[at] = char(rng()); break;                                // random byte
            case 1: s[at] = char(s[at] ^ (1u << (rng() % 8))); break;           // bit flip
            case 2: s.resize(at); break;                                       // truncation
            case 3: s.insert(at, 1, "<>&;:\"'/=x\0"[rng() % 11]); break;       // markup character
            case 4: {                                                          // splice another fixture
                const std::string& o = pool[rng() % pool.size()];
                size_t from = rng() % o.size();
                s.insert(at, o.substr(from, rng() % 200));
                break;
            }
            default: s.erase(at, rng() % 40); break;                           // deletion
        }
    }
    return s;
}

TEST(UpdateFuzzReplay, MutatedFeedsNeverCrash) {
    std::vector<std::string> pool = feed_fixtures::all();
    std::mt19937 rng(20061231);
    size_t inputs = 0;
    for (const auto& seed : pool) {
        update_fuzz_one_input(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        for (int i = 0; i < 400; ++i, ++inputs) {
            std::string m = mutate(seed, rng, pool);
            update_fuzz_one_input(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        }
    }
    // Pathological shapes: deep nesting, long names, many attributes.
    std::string deep, wideAttrs = "<rss>", longName = "<" + std::string(100000, 'n') + "/>";
    for (int i = 0; i < 3000; ++i) deep += "<item>";
    for (int i = 0; i < 5000; ++i) wideAttrs += "<enclosure a" + std::to_string(i) + "='1' hv:version='1' url='u'/>";
    for (const std::string& s : {deep, wideAttrs, longName})
        update_fuzz_one_input(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(inputs, pool.size() * 400);
}

}  // namespace
