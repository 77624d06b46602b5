// Timing tool for bench/libfsutils/move_vs_dd.sh:
//   qv_block_bench move IMAGE SOURCE DEST LENGTH   block mover copy (bytes), prints seconds
//   qv_block_bench read IMAGE REQUEST LENGTH       sequential cache_read, prints seconds
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"

namespace {

uint64_t number(const char* s) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (!end || *end) {
        std::fprintf(stderr, "not a number: %s\n", s);
        std::exit(2);
    }
    return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 5) {
        std::fprintf(stderr, "usage: %s move IMAGE SOURCE DEST LENGTH | read IMAGE REQUEST LENGTH\n",
                     argv[0]);
        return 2;
    }
    int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    hv_fd* h = hv_fd_create(fd);
    if (std::strcmp(argv[1], "move") == 0 && argc == 6) {
        uint64_t s = number(argv[3]), d = number(argv[4]), len = number(argv[5]);
        auto t0 = std::chrono::steady_clock::now();
        if (block_move_simple(h, 512, s, d, len / 512, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
            std::perror("block_move");
            return 1;
        }
        std::printf("%.6f\n", seconds_since(t0));
    } else if (std::strcmp(argv[1], "read") == 0 && argc == 5) {
        uint64_t req = number(argv[3]), len = number(argv[4]);
        cache* c = simple_cache_create(h, 2000, 512);
        if (!c || req == 0 || req > (1u << 30)) {
            std::perror("simple_cache_create");
            return 1;
        }
        std::vector<uint8_t> buf(req);
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off + req <= len; off += req) {
            if (cache_read(c, off, buf.data(), static_cast<uint32_t>(req)) != 0) {
                std::perror("cache_read");
                return 1;
            }
        }
        std::printf("%.6f\n", seconds_since(t0));
        cache_close(c);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    hv_fd_close(h);
    return 0;
}
