// The size questions a window redraw asks: the minimum and maximum size of
// every partition of a map. Immovable partitions make maximumSize walk the
// zones around them; the worst case is a map where every walk crosses every
// partition.
#include <benchmark/benchmark.h>

#include "shared/TestScheme.h"

namespace {

enum class Layout { Typical, EveryWalkCrossesAll };

std::shared_ptr<TestPartitionMap> makeMap(int64_t count, Layout layout) {
    const uint64_t size = 2048, gap = 64;
    auto m = TestPartitionMap::make(uint64_t(count) * (size + gap) + gap, 4096);
    for (int64_t i = 0; i < count; ++i) {
        TestPartitionObj::Flags f;
        if (layout == Layout::Typical) {
            f.immovable = i % 8 == 0;
        } else {
            f.immovable = true;
            f.ignoreForMoving = true;
        }
        auto p = m->place(gap + uint64_t(i) * (size + gap), size, f);
        if (!p) std::abort();
        p->setMinimumSize(size / 2);
        p->setMaximumSize(UINT64_MAX / 2);
    }
    return m;
}

void redraw(benchmark::State& state, Layout layout) {
    auto m = makeMap(state.range(0), layout);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto& p : m->partitions()) sum += p->minimumSize() + p->maximumSize();
        benchmark::DoNotOptimize(sum);
    }
    state.SetComplexityN(state.range(0));
    state.counters["partitions"] = double(state.range(0));
}

void BM_RedrawSizeQueries(benchmark::State& state) { redraw(state, Layout::Typical); }
void BM_RedrawSizeQueriesWorstCase(benchmark::State& state) { redraw(state, Layout::EveryWalkCrossesAll); }

BENCHMARK(BM_RedrawSizeQueries)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond)->Complexity();
BENCHMARK(BM_RedrawSizeQueriesWorstCase)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond)->Complexity();

}  // namespace
