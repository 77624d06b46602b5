// Bitmap scans over a 64 MiB bitmap: a 2 TB volume of 4 KiB blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/bitmap.h"

namespace {

constexpr uint64_t kBytes = 64ull << 20;
constexpr uint64_t kBits = kBytes * 8;

// fill: 0 all clear, 1 all set, 2 random bytes.
const std::vector<uint8_t>& bitmap(int fill) {
    static std::vector<uint8_t> maps[3];
    auto& m = maps[fill];
    if (m.empty()) {
        m.assign(kBytes, fill == 1 ? 0xFF : 0x00);
        if (fill == 2) {
            std::mt19937_64 rng(1);
            for (auto& b : m) b = uint8_t(rng());
        }
    }
    return m;
}

// The worst case of each scan: the answer is the last bit (or none), so the
// whole bitmap is read. The start is unaligned.
void BM_FindClear(benchmark::State& state) {
    std::vector<uint8_t> m = bitmap(1);
    m.back() = 0xFE;
    for (auto _ : state) {
        uint64_t out = 0;
        benchmark::DoNotOptimize(bitmap_find_clear(m.data(), 3, kBits, &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_FindClear)->Unit(benchmark::kMillisecond);

void BM_FindClearReverse(benchmark::State& state) {
    std::vector<uint8_t> m = bitmap(1);
    m.front() = 0x7F;
    for (auto _ : state) {
        uint64_t out = 0;
        benchmark::DoNotOptimize(bitmap_find_clear_reverse(m.data(), kBits - 5, kBits, &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_FindClearReverse)->Unit(benchmark::kMillisecond);

void BM_ClearRun(benchmark::State& state) {
    const auto& m = bitmap(0);
    for (auto _ : state) benchmark::DoNotOptimize(bitmap_clear_run(m.data(), 5, kBits, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ClearRun)->Unit(benchmark::kMillisecond);

void BM_CountSet(benchmark::State& state) {
    const auto& m = bitmap(2);
    for (auto _ : state) benchmark::DoNotOptimize(bitmap_count_set(m.data(), 7, kBits - 3));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_CountSet)->Unit(benchmark::kMillisecond);

// A bit-by-bit count for comparison.
void BM_CountSetBitByBit(benchmark::State& state) {
    const auto& m = bitmap(2);
    const uint64_t bits = kBits / 16;  // a slice: the full bitmap takes too long
    for (auto _ : state) {
        uint64_t n = 0;
        for (uint64_t i = 0; i < bits; i++) n += (m[i >> 3] >> (7 - (i & 7))) & 1;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bits / 8));
}
BENCHMARK(BM_CountSetBitByBit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
