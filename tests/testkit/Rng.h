#pragma once
// A small deterministic generator (xorshift64) for mutated corpora: the same
// seed gives the same inputs on every machine and run.
#include <cstdint>

namespace testkit {

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // A number in [0, n); 0 when n is 0.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

}  // namespace testkit
