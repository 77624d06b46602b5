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
    // A resize stopped after the layout on disk began to change: the boot
    // sector describes neither the old nor the new layout any more.
    FAT_ERROR_DAMAGED = 7,
    // Directories nested deeper than the engine walks.
    FAT_ERROR_TOO_DEEP = 8,
};

// Stores `code` as the last error; with a format, hands the message to the
// FAT log sink fat_vlog (base/engine_log.h).
void fat_error(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fat_last_error();
// The message of the last error ("" when it came without one).
const char* fat_last_message();
// Puts back a last error and message saved earlier, without logging.
void fat_restore_error(int code, const char* message);

[[noreturn]] void fat_assert_fail(const char* expr, const char* function, uint32_t line,
                                  const char* file);

#define FAT_ASSERT(e) \
    ((e) ? (void)0 : fat_assert_fail(#e, __func__, static_cast<uint32_t>(__LINE__), __FILE__))
