// Engine-wide last error, log sink and assertion report of the FAT engine.
#pragma once

#include <cstdarg>
#include <cstdint>

enum {
    FAT_ERROR_INCONSISTENT = 1,
    FAT_ERROR_IO = 2,
    FAT_ERROR_TOO_SMALL = 3,
    FAT_ERROR_INVALID = 4,
    FAT_ERROR_FULL = 5,
    FAT_ERROR_NO_MEMORY = 6,
};

// Stores `code` as the last error; with a format, hands the message to the
// log sink fat_vlog.
void fat_error(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fat_last_error();

// The application's FAT log sink: "FAT error: " and the message to the system
// log. The code is not used.
void fat_vlog(int code, const char* format, va_list args);

// Replaces the sink (tests capture messages); nullptr restores the system log.
using fat_log_hook = void (*)(int code, const char* message);
void fat_set_log_hook(fat_log_hook hook);

[[noreturn]] void fat_assert_fail(const char* expr, const char* function, uint32_t line,
                                  const char* file);

#define FAT_ASSERT(e) \
    ((e) ? (void)0 : fat_assert_fail(#e, __func__, static_cast<uint32_t>(__LINE__), __FILE__))
