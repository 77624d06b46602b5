// Codepage engine: converts FAT short names and labels between an OEM
// codepage and UTF-8. Each codepage is an image loaded from a ".codepage" or
// ".codepage.gz" file; it holds two small bytecode programs (to UTF-8 and
// from UTF-8) and the tables they index. The interpreter runs a program once
// per input character.
//
// Image layout (in this machine's byte order once loaded; the u16 and u32
// tables of an image from the other order are converted as they are read):
//   0    magic "EGPC" (this machine's order) or "CPGE" (the other order)
//   4    u32, not interpreted
//   8    u32 codepage number, nonzero
//   12   128 bytes, not interpreted
//   140  u32, not interpreted (the list link lives in fat_codepage::next)
//   144  u16 table base: offset-array index of table 1
//   146  u16 number of offsets
//   148  u32 offsets: [0] program to UTF-8, [1] program from UTF-8,
//        [base + t - 1] table t
// A program is a u32 (not interpreted), a u16 word count and the words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct fat_codepage {
    std::vector<uint8_t> image;      // the whole file contents
    bool swapped = false;            // tables are in the other byte order
    uint32_t number = 0;             // codepage number
    uint16_t table_base = 0;
    uint16_t offset_count = 0;
    std::vector<uint32_t> offsets;   // in this machine's order
    std::vector<uint32_t> entry_end; // end of the data each offset starts
    fat_codepage* next = nullptr;    // engine-wide list, newest first
};

// Policies for characters a program marks unconvertible.
enum {
    FAT_CP_FAIL = 0,     // answer -1
    FAT_CP_REPLACE = 1,  // '?' into the codepage, U+FFFD into UTF-8
    FAT_CP_ESCAPE = 2,   // "\Uhhhh" into the codepage, "\xhh" into UTF-8
    FAT_CP_UNDERSCORE = 3, // convert '_' instead
    FAT_CP_DROP = 4,     // any other value: leave the character out
};

// Interpreter steps allowed per input character before a program counts as
// faulty (the longest path of a shipped program is under a thousand).
inline constexpr uint32_t FAT_CODEPAGE_STEP_LIMIT = 1u << 14;
// Largest image accepted, compressed or not.
inline constexpr size_t FAT_CODEPAGE_MAX_IMAGE = 8u << 20;

// Loads every regular file of `path` whose name ends in ".codepage.gz" or
// ".codepage" (in name order); a file that fails prints
// "unable to load codepage '<path>'" to standard error.
void fat_codepage_load_directory(const char* path);

// Loads one file and puts its image at the head of the engine-wide list.
// Answers NULL (list unchanged) when the file is missing or malformed.
fat_codepage* fat_codepage_load_file(const char* path);

// The most recently loaded image with this number, or NULL.
fat_codepage* fat_codepage_find(uint32_t number);

// Convert `length` bytes of `input` (0: NUL-terminated) into `output` of
// `size` bytes (at most size - 1 stored, then a NUL; size 0 only counts).
// The full output length, stored or not, goes to `length_out` when given.
// Answer 0, -1 (bad input or a refused character) or -2 (program error).
int fat_codepage_to_utf8(const fat_codepage* cp, const char* input, int length, char* output,
                         uint32_t size, uint32_t* length_out, int policy);
int fat_codepage_from_utf8(const fat_codepage* cp, const char* input, int length, char* output,
                           uint32_t size, uint32_t* length_out, int policy);

// Runs program `program` (0 or 1) with `direction` 0 (input is codepage
// bytes) or 1 (input is UTF-8).
int fat_codepage_run(const fat_codepage* cp, int program, const uint8_t* input, int length,
                     uint8_t* output, uint32_t size, uint32_t* length_out, int policy,
                     int direction);

// Reads and checks an image from an open descriptor (plain or gzip) without
// linking it into the list; NULL when malformed. The descriptor stays open.
// Used by fat_codepage_load_file, and by tests and fuzzing.
fat_codepage* fat_codepage_read(int fd);
// Checks (and converts the byte order of) an image held in memory.
fat_codepage* fat_codepage_parse(std::vector<uint8_t> image);
// Frees an image that was never linked into the list.
void fat_codepage_free(fat_codepage* cp);
// Why the last read, parse or load on this thread failed.
const std::string& fat_codepage_load_error();
