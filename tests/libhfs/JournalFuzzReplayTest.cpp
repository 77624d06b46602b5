// Replays a deterministic corpus of mutated journals (seeded from the test's
// own journal builder: both byte orders, a wrap, a skipped entry) through the
// fuzz runner: each replays or is refused without a write, never a fault.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/Rng.h"

#include "JournalBuilder.h"
#include "JournalFuzzOne.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

using testkit::Rng;

std::vector<uint8_t> seed(bool little, uint64_t start, bool skip) {
    JournalSpec s;
    s.little = little;
    s.size = kJournalFuzzSize;
    s.start = start;
    std::vector<uint8_t> a(1024, 0x5A), b(2048, 0xC3);
    s.transactions = {{{skip ? kSkip : 200, a}, {300, b}}, {{40, std::vector<uint8_t>(512, 0x11)}}};
    const BuiltJournal j = build_journal(s);
    std::vector<uint8_t> in(3 + j.area.size(), 0);
    in[0] = 1;  // info flags: in the volume
    std::copy(j.area.begin(), j.area.end(), in.begin() + 3);
    // Keep the inputs short: the journal's unused tail is zeros anyway.
    while (in.size() > 3 + 4096 && in.back() == 0) in.pop_back();
    return in;
}

void mutate(std::vector<uint8_t>& in, Rng& rng, const std::vector<size_t>& hot) {
    static const uint64_t interesting[] = {0, 1, 44, 511, 512, 513, 4096, 65535, 65536, 1048576, 1048577,
                                           0xFFFFFFFF, 0x7FFFFFFFFFFFFFFFull, ~0ull};
    const int count = 1 + int(rng.below(4));
    for (int i = 0; i < count; ++i) {
        size_t at;
        switch (rng.below(4)) {
        case 0: at = rng.below(3); break;                      // info flags and size
        case 1: at = 3 + rng.below(44); break;                 // the journal header
        case 2: at = hot[rng.below(hot.size())] + rng.below(64); break;  // a block list's head
        default: at = rng.below(in.size()); break;
        }
        at = std::min(at, in.size() - 8);
        switch (rng.below(3)) {
        case 0: in[at] ^= uint8_t(1u << rng.below(8)); break;
        case 1: in[at] = uint8_t(rng.next()); break;
        default: {
            const uint64_t v = interesting[rng.below(std::size(interesting))];
            const int width = 1 << rng.below(4);
            const bool little = rng.below(2) == 0;
            for (int b = 0; b < width && at + size_t(b) < in.size(); ++b)
                in[at + size_t(b)] = uint8_t(v >> (8 * (little ? b : width - 1 - b)));
            break;
        }
        }
    }
}

TEST(HfsJournalFuzzReplay, MutatedJournalsReplayOrAreRefusedUntouched) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);

    const std::vector<std::vector<uint8_t>> seeds = {seed(false, 512, false), seed(true, 512, true),
                                                     seed(false, kJournalFuzzSize - 2048, false)};
    // Where the block lists begin in each seed (the input's 3 leading bytes counted).
    const std::vector<std::vector<size_t>> hot = {{3 + 512, 3 + 512 + 4096 + 3072},
                                                  {3 + 512, 3 + 512 + 4096 + 3072},
                                                  {3 + kJournalFuzzSize - 2048, 3 + 512 + 2048 + 3072}};
    Rng rng{0x70A6A1ull};
    int runs = 0, replayed = 0, refused = 0, seedsReplayed = 0;
    for (size_t k = 0; k < seeds.size(); ++k) {
        seedsReplayed += hfs_journal_fuzz_one(seeds[k].data(), seeds[k].size()) == 2;
        for (int i = 0; i < 800; ++i, ++runs) {
            std::vector<uint8_t> in = seeds[k];
            mutate(in, rng, hot[k]);
            const int r = hfs_journal_fuzz_one(in.data(), in.size());
            replayed += r == 2;
            refused += r == 0;
        }
    }
    for (size_t n = 0; n < 600; n += 37) hfs_journal_fuzz_one(seeds[0].data(), n);
    hv_set_engine_log_hooks({});
    EXPECT_EQ(seedsReplayed, 3);
    EXPECT_GT(replayed, runs / 20);
    EXPECT_GT(refused, runs / 5);
}

}  // namespace
