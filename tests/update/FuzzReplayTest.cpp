// Replays a deterministic corpus of mutated feeds (byte flips, insertions,
// truncations and splices of the fixtures) through the fuzz entry point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "update/BinaryPlist.h"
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
    size_t offered = 0, mutations = 0;
    for (const auto& seed : pool) {
        // Every seed is a feed that offers an update, so mutations start from the paths that matter.
        EXPECT_TRUE(update_fuzz_one_input(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()))
            << seed.substr(0, 80);
        for (int i = 0; i < 400; ++i, ++mutations) {
            std::string m = mutate(seed, rng, pool);
            offered += update_fuzz_one_input(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        }
    }
    // The mutations reach both outcomes: offers and refusals.
    EXPECT_GT(offered, mutations / 100);
    EXPECT_LT(offered, mutations - mutations / 10);
    // Pathological shapes: deep nesting (XML, property lists of both forms),
    // long names, many attributes, entity declarations, shared references.
    std::string deep, wideAttrs = "<rss>", longName = "<" + std::string(100000, 'n') + "/>";
    for (int i = 0; i < 3000; ++i) deep += "<item>";
    for (int i = 0; i < 5000; ++i) wideAttrs += "<enclosure a" + std::to_string(i) + "='1' hv:version='1' url='u'/>";
    std::string deepPlist = "<plist version='1.0'>" + std::string(50000 * 7, ' ');
    for (size_t i = 0; i < 50000; ++i) deepPlist.replace(21 + i * 7, 7, "<array>");
    std::string laughs = "<!DOCTYPE plist [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
                         "<plist version='1.0'><string>&b;&b;</string></plist>";
    update_test::BinaryPlistWriter shared;
    uint64_t first = shared.next();
    for (int i = 0; i < 60; ++i) shared.addArray({first + i + 1, first + i + 1});
    shared.addTrue();
    std::vector<uint8_t> dag = shared.finish(first);
    for (const std::string& s : {deep, wideAttrs, longName, deepPlist, laughs, std::string(dag.begin(), dag.end())})
        EXPECT_FALSE(update_fuzz_one_input(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The archive seeds (a tar.gz and a zip, each with an entry that climbs out)
// and their mutations: expansion never writes beside its folder (the fuzz
// entry aborts when it does).
TEST(UpdateFuzzReplay, MutatedArchivesStayInTheirFolder) {
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_TRUE(source) << "QV_SOURCE_DIR names the source tree";
    std::vector<std::string> pool;
    for (const char* name : {"archive.tgz", "archive.zip"}) {
        std::ifstream in(std::string(source) + "/tests/corpus/update_feed_fuzzer/" + name, std::ios::binary);
        pool.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(pool.back().size(), 100u) << name;
    }
    std::mt19937 rng(20260301);
    for (const auto& seed : pool) {
        update_fuzz_one_input(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        for (int i = 0; i < 150; ++i) {
            std::string m = mutate(seed, rng, pool);
            if (m.size() >= 2) m[0] = seed[0], m[1] = seed[1];  // keep the magic, so the expander reads it
            update_fuzz_one_input(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        }
    }
}

}  // namespace
