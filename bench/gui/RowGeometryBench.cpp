// Row geometry of the variable-height table: first queries after a reset
// and steady queries, against summing the heights above a row on every
// query (what a table without kept bases does).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gui/kit/RowGeometry.h"

namespace {

std::vector<double> heights(int n) {
    std::mt19937 rng(46);
    std::vector<double> h(n);
    for (double& v : h) v = 16 + rng() % 40;
    return h;
}

void RowAtAfterReset(benchmark::State& state) {
    const auto h = heights(static_cast<int>(state.range(0)));
    std::mt19937 rng(1);
    for (auto _ : state) {
        RowGeometry g(static_cast<int>(h.size()), [&](int r) { return h[r]; }, 1);
        double total = 0;
        for (int i = 0; i < 100; i++) total += g.rowAt(static_cast<double>(rng() % (h.size() * 30)));
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(RowAtAfterReset)->Arg(10)->Arg(1000)->Arg(10000);

void RowAtSteady(benchmark::State& state) {
    const auto h = heights(static_cast<int>(state.range(0)));
    RowGeometry g(static_cast<int>(h.size()), [&](int r) { return h[r]; }, 1);
    g.totalHeight();
    std::mt19937 rng(2);
    for (auto _ : state) benchmark::DoNotOptimize(g.rowAt(static_cast<double>(rng() % (h.size() * 30))));
}
BENCHMARK(RowAtSteady)->Arg(10)->Arg(1000)->Arg(10000);

// The peer: every query sums the heights above each candidate row.
void RowAtBySumming(benchmark::State& state) {
    const auto h = heights(static_cast<int>(state.range(0)));
    std::mt19937 rng(2);
    for (auto _ : state) {
        const double y = static_cast<double>(rng() % (h.size() * 30));
        double base = 0;
        int row = -1;
        for (size_t r = 0; r < h.size(); r++) {
            base += h[r] + 1;
            if (base > y) {
                row = static_cast<int>(r);
                break;
            }
        }
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(RowAtBySumming)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
