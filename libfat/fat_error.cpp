#include "libfat/fat_error.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
int g_last_error = 0;
std::atomic<fat_log_hook> g_hook{nullptr};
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

void fat_set_log_hook(fat_log_hook hook) { g_hook.store(hook); }

void fat_vlog(int code, const char* format, va_list args) {
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    if (fat_log_hook hook = g_hook.load()) {
        hook(code, message);
        return;
    }
    syslog(LOG_ERR, "FAT error: %s", message);
}

void fat_assert_fail(const char* expr, const char* function, uint32_t line, const char* file) {
    std::fprintf(stderr, "%s:%u: FAT assertion failure: %s in %s\n", file, line, expr, function);
    std::fflush(stderr);
    std::abort();
}
