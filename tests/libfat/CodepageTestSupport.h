// Helpers shared by the codepage tests and the fuzz target: hand-assembled
// images in either byte order, gzip, temporary folders, conversions.
#pragma once

#include "libfat/fat_codepage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cptest {

// One program unit: a 16-bit word, or a 32-bit operand written as one unit.
struct Unit {
    uint32_t value;
    bool wide = false;
};
inline Unit W(uint32_t v) { return {v, false}; }
inline Unit D(uint32_t v) { return {v, true}; }

struct Table {
    int kind;  // 0 bytes, 1 u16, 2 u32
    std::vector<uint32_t> values;
};

// Writes an image: header, offsets (programs 0 and 1, then the tables),
// programs and tables, every field in the chosen byte order.
struct ImageBuilder {
    uint32_t number = 437;
    uint16_t table_base = 2;
    std::vector<Unit> to_utf8;
    std::vector<Unit> from_utf8;
    std::vector<Table> tables;
    std::vector<uint8_t> build(bool big_endian = false) const;
};

// A small double-byte codepage (see its definition) and a text in it.
ImageBuilder toy();
extern const std::string kToyBytes;
extern const std::string kToyUtf8;

// Sends standard error to /dev/null while it lives.
struct QuietStderr {
    int saved;
    QuietStderr();
    ~QuietStderr();
};

struct Deleter {
    void operator()(fat_codepage* cp) const { fat_codepage_free(cp); }
};
using Codepage = std::unique_ptr<fat_codepage, Deleter>;

Codepage parse(const std::vector<uint8_t>& image);
// Reads an image through a memory file, as a file on disk would be read.
Codepage read_memory(const uint8_t* data, size_t size);

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data);
std::vector<uint8_t> gunzip_file(const std::string& path);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

std::string source_dir();

struct Result {
    int rc;
    std::string out;
    uint32_t length = 0;
    bool operator==(const Result&) const = default;
};
// Converts in direction 0 (to UTF-8) or 1 (from UTF-8), explicit length.
Result convert(const fat_codepage* cp, int direction, const std::string& in, int policy = 0,
               uint32_t size = 256);

// Runs both conversions over a fixed set of inputs with every policy; used
// to exercise damaged images. Answers false when a result breaks the
// contract (an answer other than 0, -1, -2, or output without its NUL).
bool exercise(const fat_codepage* cp);

}  // namespace cptest
