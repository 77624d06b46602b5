// The engine's per-thread error ring, its message table, the debug trace
// switch and the assertion hooks.
//
// Argument words are 64 bits wide: every conversion of a message format
// ("%d", "%u", "%x", "%c", "%llu", "%p") takes exactly one word. A pointer is
// stored as its address, a signed value sign-extended.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

inline constexpr uint32_t HFS_ERROR_RING_SIZE = 64;
inline constexpr uint32_t HFS_ERROR_MAX_ARGS = 16;
inline constexpr uint32_t HFS_ERROR_MESSAGE_COUNT = 157;

struct hfs_error_entry {
    uint32_t time;                        // seconds since 1970
    uint32_t code;                        // index into the message table
    const char* file;                     // recording site's file name (no folders)
    uint32_t line;
    void* caller;                         // return address of the recording function
    uint64_t args[HFS_ERROR_MAX_ARGS];    // argument words of the message
};

// Process-wide debug word; HFSDF_EXTENTS enables the extent trace lines.
inline constexpr uint32_t HFSDF_EXTENTS = 2;
extern std::atomic<uint32_t> hfs_debug_flags;
void hfs_set_debug_flags(uint32_t bits);

// Records an error with `argc` (at most 16) argument words, each passed as a
// uint64_t, writes it to the HFS log and answers -1. Prefer HFS_ERROR.
int hfs_error(uint32_t code, uint32_t line, const char* path, void* caller, uint32_t argc, ...);
int hfs_error_words(uint32_t code, uint32_t line, const char* path, void* caller, uint32_t argc,
                    const uint64_t* words);

void hfs_clear_errors();
uint32_t hfs_last_error();
const uint64_t* hfs_last_error_args();      // sixteen words
const hfs_error_entry* hfs_error_ring();    // this thread's 64 entries
uint32_t hfs_error_ring_index();            // index of the newest entry

// The message format of a code; the unknown-error format for 157 and above.
const char* hfs_error_format(uint32_t code);

// Fills `format` from argument words (one word per conversion).
std::string hfs_format_words(const char* format, const uint64_t* words, uint32_t count);
// An entry's message, filled from its sixteen words.
std::string hfs_error_message(const hfs_error_entry& entry);

// When `mask` shares a bit with hfs_debug_flags, the line goes to the HFS log.
void hfs_debug(uint32_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Raise through the application's assertion handler (an HVException).
[[noreturn]] void hfs_assert_failed(const char* expression, const char* function, uint32_t line,
                                    const char* file);
[[noreturn]] void bt_assert_failed(const char* expression, const char* function, uint32_t line,
                                   const char* file);

#define HFS_ASSERT(e) \
    ((e) ? (void)0 : hfs_assert_failed(#e, __func__, static_cast<uint32_t>(__LINE__), __FILE__))

// One argument word from an integer, enum or pointer.
template <class T>
inline uint64_t hfs_word(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
    } else {
        static_assert(std::is_integral_v<T>, "error arguments are integers or pointers");
        if constexpr (std::is_signed_v<T>)
            return static_cast<uint64_t>(static_cast<int64_t>(value));
        else
            return static_cast<uint64_t>(value);
    }
}

template <class... A>
inline int hfs_error_at(uint32_t code, uint32_t line, const char* path, void* caller, A... args) {
    static_assert(sizeof...(A) <= HFS_ERROR_MAX_ARGS, "at most sixteen error arguments");
    const uint64_t words[sizeof...(A) + 1] = {hfs_word(args)..., 0};
    return hfs_error_words(code, line, path, caller, uint32_t(sizeof...(A)), words);
}

// Records an error from the current function (its return address is the
// caller) and yields -1.
#define HFS_ERROR(code, ...)                                                                 \
    hfs_error_at(static_cast<uint32_t>(code), static_cast<uint32_t>(__LINE__), __FILE__,    \
                 __builtin_return_address(0) __VA_OPT__(, ) __VA_ARGS__)
