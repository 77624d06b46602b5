// Walks the catalog of an xorriso HFS+ volume holding 50,000 files (100,000
// leaf records with their threads) through the iterator, and searches every
// name; prints records per second. The image is made once, in a temporary
// folder.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libhfs/HfsTestSupport.h"
#include "libhfs/HfsVolumeFixture.h"
#include "base/engine_log.h"

using namespace hfstest;

namespace {

constexpr int kFiles = 50000;

struct Fixture {
    TempDir dir;
    std::string image;
    Extent part;
    Fixture() {
        image = dir.file("big.iso");
        const std::string src = dir.file("src");
        std::filesystem::create_directories(src);
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%s/File %05d", i % 2 ? "b" : "a", i);
            std::filesystem::create_directories(src + "/" + (i % 2 ? "b" : "a"));
            std::FILE* f = std::fopen((src + "/" + name).c_str(), "w");
            if (f) std::fclose(f);
        }
        const RunResult made = run("xorriso -as mkisofs -hfsplus -V BENCH -o " + quote(image) + " " + quote(src));
        const RunResult map = run("mmls -t mac " + quote(image));
        const size_t at = map.out.find("Apple_HFS");
        if (made.status == 0 && at != std::string::npos) {
            const size_t line = map.out.rfind('\n', at) + 1;
            unsigned long long start = 0, last = 0, length = 0;
            char slot[32];
            if (std::sscanf(map.out.c_str() + line, "%*s %31s %llu %llu %llu", slot, &start, &last, &length) == 4)
                part = {int64_t(start), int64_t(length)};
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CatalogLeafWalk(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.part.start < 0) {
        state.SkipWithError("no xorriso image");
        return;
    }
    OpenVolume v;
    if (v.open_file(f.image, uint64_t(f.part.start) * 512, uint64_t(f.part.length) * 512) != 0) {
        state.SkipWithError("the volume does not open");
        return;
    }
    size_t records = 0;
    for (auto _ : state) {
        const Walk w = walk_leaves(v.catalog());
        records += w.keys.size();
        benchmark::DoNotOptimize(w.keys.data());
    }
    state.counters["records"] = double(v.catalog()->header.leafRecords);
    state.counters["records_per_second"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatalogLeafWalk)->Unit(benchmark::kMillisecond);

void BM_CatalogSearchEveryKey(benchmark::State& state) {
    Fixture& f = fixture();
    OpenVolume v;
    if (f.part.start < 0 || v.open_file(f.image, uint64_t(f.part.start) * 512, uint64_t(f.part.length) * 512) != 0) {
        state.SkipWithError("the volume does not open");
        return;
    }
    const Walk w = walk_leaves(v.catalog());
    BTreeIterator* it = bt_iterator(v.catalog());
    size_t searches = 0;
    for (auto _ : state) {
        for (const auto& k : w.keys) {
            bti_find_key(it, k.data(), uint32_t(k.size()), nullptr);
            ++searches;
        }
    }
    bti_release(it);
    state.counters["searches_per_second"] = benchmark::Counter(double(searches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatalogSearchEveryKey)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    HVEngineLogHooks hooks;
    hooks.systemLog = [](const std::string&) {};
    hooks.logFolder = [] { return std::string(); };
    hv_set_engine_log_hooks(hooks);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
