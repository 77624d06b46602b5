// Planning time of the move planner: GPT-like layouts of 4 to 128
// partitions and PC-like layouts of 4 + 4..60 partitions (boot-record
// spacing in force), each in two forms: unchanged, with gaps (the greedy
// packing moves all of them and the passes bring them back; on PC-like maps
// the spacing rule moves those that lie back to back), and "grown": a quarter
// of the partitions grown over their neighbours, one new partition, and on
// GPT-like maps 8 blocks kept free behind every partition; and "crowded": grown
// as before on a disk with little room to spare (free space a sixteenth of
// the data). The time budget is the default five seconds; "finished" 0 means
// the budget ended the search and the plan may cost more than the cheapest.
//
// "Requests": what the queue asks of the planner while the user makes
// sixteen requests on a crowded disk, each growing one more partition, each
// planned twice (the request, then the replay that shows it), under the
// interactive limits and the disk's 1 MiB grid; the time is that of all
// sixteen requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "shared/planner/PlannerFixture.h"

namespace {

struct Maps {
    std::shared_ptr<PlanMap> before, after;
};

enum Form { InPlace, Grown, Crowded };

Maps makeLayout(int count, bool pc, Form form) {
    const bool grow = form != InPlace;
    std::mt19937_64 rng(uint64_t(count) * 2 + pc);
    std::vector<PartSpec> b, a;
    uint64_t cursor = 2048;
    for (int i = 0; i < count; ++i) {
        uint64_t size = 1000 + rng() % 4000, gap = rng() % 3 ? rng() % 500 : 0;
        b.push_back({i + 1, cursor, size});
        cursor += size + gap;
    }
    a = b;
    if (grow) {
        for (size_t i = 0; i < a.size(); i += 4) a[i].size += a[i].size / 2 + rng() % 1000;
        a.push_back({count + 1, b[b.size() / 2].base + 100, 2000});
    }
    if (!pc && grow)
        for (auto& p : a) p.reserve = 8;
    uint64_t blocks = cursor * 2 + 100000;
    if (form == Crowded) {
        uint64_t used = 0;
        for (const auto& p : a) used += p.size + p.reserve + 1;
        blocks = std::max(cursor, 34 + used) + used / 16 + 34;
    }
    return {planMap(blocks, 34, blocks - 34, pc, b), planMap(blocks, 34, blocks - 34, pc, a)};
}

void plan(benchmark::State& state, bool pc, Form form) {
    const int count = int(state.range(0));
    Maps m = makeLayout(count, pc, form);
    PartMoveSolver::Report report;
    for (auto _ : state) {
        std::optional<PartMoveSolver::Moves> moves;
        PartMoveSolver::forgetRememberedPlans();
        bool ok = PartMoveSolver::computeMoves(*m.before, *m.after, false, &moves, solver_limits{}, &report);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("no layout");
    }
    state.counters["partitions"] = double(count);
    state.counters["nodes"] = double(report.nodes);
    state.counters["passes"] = double(report.passes);
    state.counters["finished"] = report.finished;
    state.counters["cost"] = double(report.cost);
    // Cost of the passes' plan before the exact stage; -1: they found none.
    state.counters["passes_cost"] = report.passesCost == UINT64_MAX ? -1.0 : double(report.passesCost);
    state.counters["nodes/s"] =
        benchmark::Counter(double(report.nodes) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Sixteen requests on a crowded disk of `count` partitions, 1 MiB apart.
void requests(benchmark::State& state, bool pc) {
    const int count = int(state.range(0));
    std::mt19937_64 rng(uint64_t(count) * 7 + pc);
    std::vector<PartSpec> b;
    uint64_t cursor = 2048;
    for (int i = 0; i < count; ++i) {
        const uint64_t size = 2048 * (1 + rng() % 4);
        b.push_back({i + 1, cursor, size});
        // On PC-like maps every logical partition has 1 MiB for its EBR.
        cursor += size + (pc && i >= 2 ? 2048 : rng() % 3 ? 0 : 2048);
    }
    // Room for the sixteen growths and a sixteenth of the data besides.
    const uint64_t blocks = cursor + 16 * 2048 + cursor / 16 + 4096;
    auto before = planMap(blocks, 34, blocks - 34, pc, b);
    PartMoveSolver::Placement placement;
    placement.grid = PartMoveSolver::placementForMap(*before);
    uint64_t nodes = 0, finished = 0, remembered = 0, refused = 0;
    for (auto _ : state) {
        PartMoveSolver::forgetRememberedPlans();
        std::vector<PartSpec> a = b;
        for (int request = 0; request < 16; ++request) {
            a[size_t(request * 4 % count)].size += 2048;
            auto after = planMap(blocks, 34, blocks - 34, pc, a);
            for (int replay = 0; replay < 2; ++replay) {
                std::optional<PartMoveSolver::Moves> moves;
                PartMoveSolver::Report report;
                const bool ok = PartMoveSolver::computeMoves(*before, *after, false, &moves,
                                                             PartMoveSolver::interactiveLimits(), &report, &placement);
                nodes += report.nodes;
                finished += report.finished;
                remembered += report.remembered;
                refused += !ok;
            }
        }
    }
    const double runs = double(state.iterations()) * 32;
    state.counters["partitions"] = double(count);
    state.counters["nodes/plan"] = double(nodes) / runs;
    state.counters["finished"] = double(finished) / runs;
    state.counters["remembered"] = double(remembered) / runs;
    state.counters["refused"] = double(refused) / runs;
}

void BM_RequestsGPTCrowded(benchmark::State& s) { requests(s, false); }
void BM_RequestsPCCrowded(benchmark::State& s) { requests(s, true); }
BENCHMARK(BM_RequestsGPTCrowded)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RequestsPCCrowded)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlanGPTInPlace(benchmark::State& s) { plan(s, false, InPlace); }
void BM_PlanGPTGrown(benchmark::State& s) { plan(s, false, Grown); }
void BM_PlanGPTCrowded(benchmark::State& s) { plan(s, false, Crowded); }
void BM_PlanPCInPlace(benchmark::State& s) { plan(s, true, InPlace); }
void BM_PlanPCGrown(benchmark::State& s) { plan(s, true, Grown); }
void BM_PlanPCCrowded(benchmark::State& s) { plan(s, true, Crowded); }

BENCHMARK(BM_PlanGPTInPlace)->RangeMultiplier(2)->Range(4, 128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanGPTGrown)->RangeMultiplier(2)->Range(4, 128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanGPTCrowded)->RangeMultiplier(2)->Range(4, 128)->Unit(benchmark::kMillisecond);
// 4 + logicals.
BENCHMARK(BM_PlanPCInPlace)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Arg(36)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanPCGrown)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Arg(36)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanPCCrowded)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Arg(36)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
