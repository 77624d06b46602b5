#include "libhfs/hfs_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/HVException.h"
#include "base/engine_log.h"

std::atomic<uint32_t> hfs_debug_flags{0};

void hfs_set_debug_flags(uint32_t bits) { hfs_debug_flags.fetch_or(bits); }

namespace {

struct hfs_error_state {
    hfs_error_entry ring[HFS_ERROR_RING_SIZE];
    uint32_t index = HFS_ERROR_RING_SIZE - 1;
    hfs_error_entry newest;
};

// Zero-filled on the thread's first use, released when the thread ends.
hfs_error_state& state() {
    thread_local hfs_error_state s{};
    return s;
}

const char* base_name(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One conversion of a printf format: flags, width, precision, length, letter.
struct Conversion {
    std::string head;  // "%08": flags, width and precision
    std::string length;
    char letter = 0;
    size_t end = 0;    // index after the conversion
};

bool parse_conversion(const char* format, size_t at, Conversion* c) {
    size_t i = at + 1;
    c->head = "%";
    while (format[i] && std::strchr("-+ #0", format[i])) c->head += format[i++];
    while (format[i] >= '0' && format[i] <= '9') c->head += format[i++];
    if (format[i] == '.') {
        c->head += format[i++];
        while (format[i] >= '0' && format[i] <= '9') c->head += format[i++];
    }
    c->length.clear();
    while (format[i] && std::strchr("hljzt", format[i])) c->length += format[i++];
    c->letter = format[i];
    if (!c->letter) return false;
    c->end = i + 1;
    return true;
}

void append_formatted(std::string& out, const std::string& head, uint64_t word, char letter,
                      const std::string& length) {
    char buf[128];
    const bool wide = length == "ll" || length == "l" || length == "j" || length == "z" || length == "t";
    std::string f = head;
    int n = 0;
    switch (letter) {
    case 'd':
    case 'i':
        if (wide) {
            f += "lld";
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(word));
        } else {
            int32_t v = static_cast<int32_t>(word);
            if (length == "h") v = static_cast<int16_t>(word);
            if (length == "hh") v = static_cast<int8_t>(word);
            f += "d";
            n = std::snprintf(buf, sizeof buf, f.c_str(), v);
        }
        break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        if (wide) {
            f += "ll";
            f += letter;
            n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(word));
        } else {
            uint32_t v = static_cast<uint32_t>(word);
            if (length == "h") v = static_cast<uint16_t>(word);
            if (length == "hh") v = static_cast<uint8_t>(word);
            f += letter;
            n = std::snprintf(buf, sizeof buf, f.c_str(), v);
        }
        break;
    case 'c':
        f += "c";
        n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int>(static_cast<unsigned char>(word)));
        break;
    case 'p':
        f += "p";
        n = std::snprintf(buf, sizeof buf, f.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
        break;
    default:
        return;
    }
    if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

std::string hfs_format_words(const char* format, const uint64_t* words, uint32_t count) {
    std::string out;
    if (!format) return out;
    uint32_t next = 0;
    for (size_t i = 0; format[i];) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        Conversion c;
        if (!parse_conversion(format, i, &c)) {
            out.append(format + i);
            break;
        }
        if (!std::strchr("diuxXocp", c.letter)) {
            // Strings and floating point never travel as words: kept as text.
            out.append(format + i, c.end - i);
        } else {
            const uint64_t word = next < count && words ? words[next] : 0;
            ++next;
            append_formatted(out, c.head, word, c.letter, c.length);
        }
        i = c.end;
    }
    return out;
}

std::string hfs_error_message(const hfs_error_entry& entry) {
    return hfs_format_words(hfs_error_format(entry.code), entry.args, HFS_ERROR_MAX_ARGS);
}

int hfs_error_words(uint32_t code, uint32_t line, const char* path, void* caller, uint32_t argc,
                    const uint64_t* words) {
    hfs_error_state& s = state();
    if (argc > HFS_ERROR_MAX_ARGS) argc = HFS_ERROR_MAX_ARGS;
    s.index = (s.index + 1) % HFS_ERROR_RING_SIZE;
    hfs_error_entry& e = s.ring[s.index];
    e.time = static_cast<uint32_t>(std::time(nullptr));
    e.code = code;
    e.file = base_name(path);
    e.line = line;
    e.caller = caller;
    for (uint32_t i = 0; i < argc; ++i) e.args[i] = words[i];
    s.newest.time = e.time;
    s.newest.code = e.code;
    s.newest.file = e.file;
    s.newest.line = e.line;
    s.newest.caller = e.caller;
    for (uint32_t i = 0; i < argc; ++i) s.newest.args[i] = words[i];

    char prefix[512];
    std::snprintf(prefix, sizeof prefix, "%s:%u (from %p): (%u) ", e.file, line, caller, code);
    std::string text = prefix + hfs_format_words(hfs_error_format(code), e.args, HFS_ERROR_MAX_ARGS);
    if (text.size() > 511) text.resize(511);
    hfs_log("%s", text.c_str());
    return -1;
}

int hfs_error(uint32_t code, uint32_t line, const char* path, void* caller, uint32_t argc, ...) {
    uint64_t words[HFS_ERROR_MAX_ARGS] = {};
    if (argc > HFS_ERROR_MAX_ARGS) argc = HFS_ERROR_MAX_ARGS;
    va_list ap;
    va_start(ap, argc);
    for (uint32_t i = 0; i < argc; ++i) words[i] = va_arg(ap, uint64_t);
    va_end(ap);
    return hfs_error_words(code, line, path, caller, argc, words);
}

void hfs_clear_errors() {
    hfs_error_state& s = state();
    std::memset(s.ring, 0, sizeof s.ring);
    s.index = HFS_ERROR_RING_SIZE - 1;
}

uint32_t hfs_last_error() { return state().newest.code; }
const uint64_t* hfs_last_error_args() { return state().newest.args; }
const hfs_error_entry* hfs_error_ring() { return state().ring; }
uint32_t hfs_error_ring_index() { return state().index; }

void hfs_debug(uint32_t mask, const char* fmt, ...) {
    if (!(mask & hfs_debug_flags.load())) return;
    va_list ap;
    va_start(ap, fmt);
    hfs_vlog(fmt, ap);
    va_end(ap);
}

void hfs_assert_failed(const char* expression, const char* function, uint32_t line, const char* file) {
    hv_assertion_failed(expression, function, file, line);
}

void bt_assert_failed(const char* expression, const char* function, uint32_t line, const char* file) {
    hv_assertion_failed(expression, function, file, line);
}
