// Block cache hit path: cache_read of 4 KiB and 64 KiB from a warm cache,
// from one and several threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {

struct WarmCache {
    WarmCache() {
        std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qv-bench-XXXXXX";
        fd = mkstemp(path.data());
        unlink(path.c_str());
        std::vector<char> block(1 << 20, 7);
        for (int i = 0; i < 8; ++i) (void)pwrite(fd, block.data(), block.size(), i << 20);
        h = hv_fd_create(fd);
        c = simple_cache_create(h, 2000, 512);
        std::vector<char> all(8 << 20);
        cache_read(c, 0, all.data(), static_cast<uint32_t>(all.size()));
    }
    ~WarmCache() {
        cache_close(c);
        hv_fd_close(h);
    }
    int fd;
    hv_fd* h;
    cache* c;
};

WarmCache& warm() {
    static WarmCache w;
    return w;
}

void BM_CacheReadHit(benchmark::State& state) {
    cache* c = warm().c;
    const uint32_t req = static_cast<uint32_t>(state.range(0));
    std::vector<char> buf(req);
    uint64_t off = static_cast<uint64_t>(state.thread_index()) * (1 << 20);
    for (auto _ : state) {
        cache_read(c, off, buf.data(), req);
        off = (off + req) % ((8u << 20) - req);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * req);
}

}  // namespace

BENCHMARK(BM_CacheReadHit)->Arg(4096)->Arg(65536)->ThreadRange(1, 8);
BENCHMARK_MAIN();
