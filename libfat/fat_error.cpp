#include "libfat/fat_error.h"

#include <cstdio>
#include <cstdlib>

#include "base/engine_log.h"

namespace {
int g_last_error = 0;
}  // namespace

void fat_error(int code, const char* format, ...) {
    g_last_error = code;
    if (!format) return;
    va_list args;
    va_start(args, format);
    fat_vlog(code, format, args);
    va_end(args);
}

int fat_last_error() { return g_last_error; }

void fat_assert_fail(const char* expr, const char* function, uint32_t line, const char* file) {
    std::fprintf(stderr, "%s:%u: FAT assertion failure: %s in %s\n", file, line, expr, function);
    std::fflush(stderr);
    std::abort();
}
