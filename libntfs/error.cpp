#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "libntfs/volume.h"

namespace {
std::atomic<uint32_t> g_debug_flags{0};
}  // namespace

void ntfs_set_debug_flags(uint32_t bits) { g_debug_flags |= bits; }

int ntfs_debug_enabled(uint32_t bits) { return (g_debug_flags.load() & bits) != 0; }

int ntfs_error(int quiet, ntfs_volume* volume, int code, uint32_t line, const char* file, const void* caller) {
    if (volume) volume->last_error = code;
    if (quiet) return -1;
    if (code == kNTFSErrorTooFragmented)
        std::printf("ntfs: too fragmented (%s: %u, from %p)\n", file, line, caller);
    else if (ntfs_debug_enabled(1))
        std::fprintf(stderr, "ntfs: error: %u (%s: %u, from %p)\n", unsigned(code), file, line, caller);
    return -1;
}

void ntfs_message(const char* format, ...) {
    if (!ntfs_debug_enabled(1)) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

uint64_t ntfs_nt_time_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 10000000ull + uint64_t(tv.tv_usec) * 10ull + 116444736000000000ull;
}

void ntfs_assert_fail(const char* expr, const char* file, uint32_t line) {
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}
