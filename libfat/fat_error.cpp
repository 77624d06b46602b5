/*
 * Keeps one process-wide last error code and its text, which each report overwrites, and ends the
 * process on a failed assertion.
 */
#include "libfat/fat_error.h"

#include <cstdio>
#include <cstdlib>

#include "base/engine_log.h"

namespace {
int g_last_error = 0;
char g_last_message[256];
}  // namespace

void fat_error(int code, const char* format, ...) {
    g_last_error = code;
    g_last_message[0] = '\0';
    if (!format) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // vsnprintf consumes the list it is given, so it gets a copy and args stays usable for
    // fat_vlog. Text past 255 characters is cut in the stored message.
    std::vsnprintf(g_last_message, sizeof g_last_message, format, copy);
    va_end(copy);
    fat_vlog(code, format, args);
    va_end(args);
}

int fat_last_error() { return g_last_error; }

const char* fat_last_message() { return g_last_message; }

void fat_restore_error(int code, const char* message) {
    g_last_error = code;
    std::snprintf(g_last_message, sizeof g_last_message, "%s", message ? message : "");
}

void fat_assert_fail(const char* expr, const char* function, uint32_t line, const char* file) {
    std::fprintf(stderr, "%s:%u: FAT assertion failure: %s in %s\n", file, line, expr, function);
    std::fflush(stderr);
    std::abort();
}
