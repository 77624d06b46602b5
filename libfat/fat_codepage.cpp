// Codepage images: loading, checking, byte-order conversion and the
// bytecode interpreter. See fat_codepage.h for the image layout.
#include "libfat/fat_codepage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Turns a codepage file, plain or gzip, into a checked in-memory image, and runs the image's
// bytecode to convert text one character at a time. Loading goes from path to descriptor to byte
// vector to check_image, which also brings header, offsets and programs into machine order. Only
// images that pass are linked into the global list that lookups walk. The interpreter depends on
// those checks: it reads program headers and words without testing them against the image size.
// Table reads are still bounded at run time, because their index comes from the converted
// character.
constexpr size_t kHeaderSize = 148;
constexpr size_t kOffsetsAt = 148;
constexpr size_t kProgramHeader = 6;  // u32 not interpreted, u16 word count

// The magic as a number in this machine's order; its bytes read "EGPC" on a
// little-endian machine.
constexpr uint32_t kMagic = 0x43504745u;

// Head of the list. Images are pushed at the front, so of two with the same number the later one
// is found first.
fat_codepage* g_codepages = nullptr;
// Set on failure and not cleared on success, so the text means something only right after a call
// that failed.
thread_local std::string g_load_error;

// Returns false so that a check can record its reason and leave in one statement, or assign the
// result to a flag when cleanup must still run.
bool fail(const char* why) {
    g_load_error = why;
    return false;
}

uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// Copies through memcpy because the file chooses the offsets and nothing requires them to be
// aligned. The value comes back in the order the bytes have; swapping is up to the caller.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void swap16_at(uint8_t* p) { store16(p, bswap(load16(p))); }
void swap32_at(uint8_t* p) { store32(p, bswap(load32(p))); }

// Operand units an instruction reads after its word: the number of 16-bit
// words, and whether they form 32-bit units.
struct OperandShape {
    // Counts units, not words: two wide units take four words of program space.
    unsigned units = 0;      // number of operand units
    bool wide = false;       // units are u32 (two words each)
    unsigned words() const { return units * (wide ? 2u : 1u); }
};

// Both the byte-order conversion and the interpreter size instructions with this table, so a
// change to an operand form must be made here and in the interpreter together. A zero immediate
// field means the operand follows: 0x4041 carries 0x41 itself, while 0x4000 takes the next word. A
// literal zero therefore needs the long form.
OperandShape operand_shape(uint16_t w) {
    unsigned imm12 = w & 0x0FFF;
    unsigned imm8 = w & 0x00FF;
    switch (w >> 12) {
    case 0x1: case 0x4: case 0x8: case 0x9:
        return {imm12 ? 0u : 1u, false};
    case 0x2:
        return {imm12 ? 0u : 1u, true};
    case 0x5:
        return {1, true};
    case 0xA:
        return w == 0xA100 ? OperandShape{2, true} : OperandShape{2, false};
    case 0x3: case 0x6:
        return {imm8 ? 0u : 1u, false};
    default:
        return {};
    }
}

// Converts one program of an image in the other byte order: its header, and
// every instruction word with the operands the interpreter reads for it.
bool swap_program(std::vector<uint8_t>& img, uint32_t off, uint32_t end) {
    // The caller has already checked that the six header bytes fit. Conversion is done in place,
    // so a failure leaves the program partly converted and the image must be discarded.
    uint8_t* p = img.data() + off;
    swap32_at(p);
    swap16_at(p + 4);
    uint32_t count = load16(p + 4);
    // Computed in 64 bits and checked before any word is touched, since the count comes from the
    // file.
    if (uint64_t(off) + kProgramHeader + 2ull * count > end)
        return fail("program extends past its entry");
    uint8_t* words = p + kProgramHeader;
    uint32_t pc = 0;
    while (pc < count) {
        // The word has to be swapped before its shape is looked up, because the opcode and
        // immediate decide how many operand words follow and whether they swap as 16 or 32 bits.
        swap16_at(words + 2 * pc);
        OperandShape shape = operand_shape(load16(words + 2 * pc));
        pc++;
        if (pc + shape.words() > count)
            return fail("instruction operand past the end of its program");
        for (unsigned u = 0; u < shape.units; u++) {
            if (shape.wide) {
                swap32_at(words + 2 * pc);
                pc += 2;
            } else {
                swap16_at(words + 2 * pc);
                pc += 1;
            }
        }
    }
    return true;
}

// The order matters: sizes are checked before fields are read, fields are swapped before they are
// used, and all offsets are validated before either program is reached through them. On failure cp
// may be half filled, so the caller must drop it.
bool check_image(fat_codepage& cp) {
    std::vector<uint8_t>& img = cp.image;
    if (img.size() < kHeaderSize)
        return fail("image shorter than its header");
    if (img.size() > FAT_CODEPAGE_MAX_IMAGE)
        return fail("image too large");
    uint32_t magic = load32(img.data());
    if (magic == kMagic)
        cp.swapped = false;
    else if (magic == bswap(kMagic))
        cp.swapped = true;
    else
        return fail("not a codepage image");

    // The magic stays as read, and table data is left alone too: the element width is known only
    // from the instruction that reads it, so tables are swapped at access.
    if (cp.swapped) {
        swap32_at(&img[4]);
        swap32_at(&img[8]);
        swap16_at(&img[144]);
        swap16_at(&img[146]);
    }
    cp.number = load32(&img[8]);
    cp.table_base = load16(&img[144]);
    cp.offset_count = load16(&img[146]);
    if (cp.number == 0)
        return fail("codepage number is zero");
    // Entries 0 and 1 are the two programs, which the interpreter looks up without checking the
    // count.
    if (cp.offset_count < 2)
        return fail("offset array lacks the two programs");
    // Must come before the loop below, which reads the whole offset array from the image.
    if (kOffsetsAt + 4ull * cp.offset_count > img.size())
        return fail("offset array extends past the image");

    // Fits in 32 bits because the size limit was enforced above.
    const uint32_t size = uint32_t(img.size());
    cp.offsets.resize(cp.offset_count);
    for (unsigned i = 0; i < cp.offset_count; i++) {
        uint8_t* p = &img[kOffsetsAt + 4 * i];
        if (cp.swapped)
            swap32_at(p);
        cp.offsets[i] = load32(p);
        if (cp.offsets[i] >= size)
            return fail("offset beyond the end of the image");
        // Data may start only after the offset array. With 3 offsets the lowest accepted value is
        // 148 + 12 = 160.
        if (cp.offsets[i] < kOffsetsAt + 4ull * cp.offset_count)
            return fail("offset into the header");
    }

    // Each entry's data ends where the next entry (by position) starts.
    std::vector<uint32_t> starts(cp.offsets);
    // Sorting a copy keeps cp.offsets in index order. For offsets 160, 300, 160 in a 1000-byte
    // image the starts become 160, 300 and the ends 300, 1000, 300: entries that share a start
    // also share an end.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    cp.entry_end.resize(cp.offset_count);
    for (unsigned i = 0; i < cp.offset_count; i++) {
        auto it = std::upper_bound(starts.begin(), starts.end(), cp.offsets[i]);
        cp.entry_end[i] = it == starts.end() ? size : *it;
    }

    for (unsigned prog = 0; prog < 2; prog++) {
        uint32_t off = cp.offsets[prog];
        uint32_t end = cp.entry_end[prog];
        if (uint64_t(off) + kProgramHeader > end)
            return fail("program header extends past its entry");
        // Swapping a shared program a second time would put it back into the wrong order, hence
        // the skip. Distinct programs cannot overlap during conversion, since each one ends at the
        // next start at the latest.
        if (cp.swapped) {
            if (prog == 1 && off == cp.offsets[0])
                continue;  // both entries name one program, already converted
            if (!swap_program(img, off, end))
                return false;
        }
        // For an image already in machine order this is the first check of the word count. The
        // interpreter relies on it to read any word below count.
        uint32_t count = load16(&img[off + 4]);
        if (uint64_t(off) + kProgramHeader + 2ull * count > end)
            return fail("program extends past its entry");
    }
    return true;
}

// Reads from offset 0 whatever the descriptor's position, and leaves that position unchanged.
// Short reads are continued and interrupted ones retried; reaching the end of the file before n
// bytes counts as failure.
bool read_all(int fd, uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

bool read_gzip(int fd, std::vector<uint8_t>& out) {
    // gzread works from the current file position, which the caller may have moved.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return fail("cannot rewind the file");
    // gzclose closes the descriptor it was given, so it gets a duplicate and the caller's stays
    // open. The two share one file position, so the caller's position moves as well.
    int dupfd = dup(fd);
    if (dupfd < 0)
        return fail("cannot duplicate the descriptor");
    gzFile gz = gzdopen(dupfd, "rb");
    if (!gz) {
        close(dupfd);
        return fail("cannot open the gzip stream");
    }
    // Start at 64 KiB; grow whenever less than 512 bytes are free.
    std::vector<uint8_t> buf(64 * 1024);
    size_t len = 0;
    bool ok = true;
    for (;;) {
        if (buf.size() - len < 512) {
            // The buffer doubles from 64 KiB and may pass the limit once: at 8 MiB it still grows
            // to 16 MiB, and the next growth is refused. Output between the two sizes is caught by
            // the size check in check_image. This bounds the memory a small, highly compressed
            // file can claim.
            if (buf.size() > FAT_CODEPAGE_MAX_IMAGE) {
                ok = fail("image too large");
                break;
            }
            buf.resize(buf.size() * 2);
        }
        // gzread takes an unsigned length but reports the count as an int, so a request must not
        // exceed INT_MAX.
        size_t room = std::min<size_t>(buf.size() - len, INT_MAX);
        int n = gzread(gz, buf.data() + len, unsigned(room));
        if (n < 0) {
            ok = fail("corrupt gzip stream");
            break;
        }
        if (n == 0)
            break;
        len += size_t(n);
        if (gzeof(gz))
            break;
    }
    if (ok) {
        int errnum = Z_OK;
        // A stream cut short can deliver its data without a negative read, so the error state is
        // asked for separately. It must happen before gzclose, which frees that state.
        gzerror(gz, &errnum);
        if (errnum != Z_OK)
            ok = fail("truncated or corrupt gzip stream");
    }
    gzclose(gz);
    if (!ok)
        return false;
    buf.resize(len);
    out = std::move(buf);
    return true;
}

// Needs room for 4 bytes in b and a code point the caller has already range-checked. Example: 0xE9
// gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void put_utf8(uint32_t c, uint8_t* b, uint32_t& n) {
    if (c < 0x80) {
        b[0] = uint8_t(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = uint8_t(0xC0 | (c >> 6));
        b[1] = uint8_t(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = uint8_t(0xE0 | (c >> 12));
        b[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        b[2] = uint8_t(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = uint8_t(0xF0 | (c >> 18));
        b[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        b[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        b[3] = uint8_t(0x80 | (c & 0x3F));
        n = 4;
    }
}

// Decodes one UTF-8 sequence; answers its length, or 0 when malformed
// (bad lead or continuation byte, too short, overlong, surrogate, or beyond
// U+10FFFF).
size_t get_utf8(const uint8_t* p, size_t left, uint32_t& c) {
    // Read without a length test, so left must be at least 1.
    uint8_t b = p[0];
    size_t n;
    // Smallest value that needs a sequence of this length. The bytes C0 AF decode to 0x2F, which
    // is below 0x80 and therefore refused as overlong.
    uint32_t least;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, least = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, least = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, least = 0x10000, c = b & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return 0;
    return n;
}

// fmt must contain exactly one unsigned hex conversion. The -2 lets callers tell a faulty program
// from unconvertible input.
int program_error(const char* fmt, uint32_t pc) {
    std::fprintf(stderr, fmt, unsigned(pc));
    return -2;
}

// Output with whole-piece storage: a piece is stored only when it fits in
// the size - 1 bytes before the NUL; every piece is counted.
struct Output {
    uint8_t* buf;
    uint32_t size;
    uint64_t total = 0;
    uint64_t stored = 0;

    void put(const uint8_t* p, uint32_t n) {
        // The stored == total test stops storing for good after the first piece that did not fit,
        // so the buffer holds an unbroken prefix. With size 4 and pieces of 2, 2 and 1 bytes, only
        // the first is stored: the second would need 4 of 3 bytes, and the third is skipped
        // although it would fit.
        if (size > 0 && stored == total && total + n <= uint64_t(size) - 1) {
            std::memcpy(buf + stored, p, n);
            stored += n;
        }
        total += n;
    }
};

// c is the sign left by the last comparison, or 0 or 1 after a table read. Condition 7 is rejected
// by the branch code before it gets here.
bool condition_holds(unsigned cond, int c) {
    switch (cond) {
    case 0: return true;
    case 1: return c == 0;
    case 2: return c != 0;
    case 3: return c <= 0;
    case 4: return c < 0;
    case 5: return c >= 0;
    case 6: return c > 0;
    default: return false;
    }
}

// The same tests as for branches, but coded in the low byte of an action word. Unlisted codes,
// zero included, hold unconditionally.
bool cc_holds(unsigned cc, int c) {
    switch (cc) {
    case 0x10: return c == 0;
    case 0x20: return c != 0;
    case 0x30: return c <= 0;
    case 0x40: return c < 0;
    case 0x50: return c >= 0;
    case 0x60: return c > 0;
    default: return true;
    }
}

// Three-way and unsigned; a plain subtraction would wrap for values far apart.
int compare(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

const std::string& fat_codepage_load_error() { return g_load_error; }

// Takes over the bytes, and on success the caller owns the result. It is not linked into the list,
// so lookups do not see it.
fat_codepage* fat_codepage_parse(std::vector<uint8_t> image) {
    auto* cp = new fat_codepage;
    cp->image = std::move(image);
    if (!check_image(*cp)) {
        delete cp;
        return nullptr;
    }
    return cp;
}

fat_codepage* fat_codepage_read(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail("cannot stat the file");
        return nullptr;
    }
    // The size and the rewind used later are meaningful for regular files; pipes and devices stop
    // here.
    if (!S_ISREG(st.st_mode)) {
        fail("not a regular file");
        return nullptr;
    }
    uint8_t head[4] = {};
    bool has_head = st.st_size >= 4 && read_all(fd, head, 4);
    uint32_t magic = load32(head);
    std::vector<uint8_t> image;
    // A recognised magic selects the plain path and everything else is tried as gzip. The file
    // size is tested before it is used as an allocation size.
    if (has_head && (magic == kMagic || magic == bswap(kMagic))) {
        if (uint64_t(st.st_size) > FAT_CODEPAGE_MAX_IMAGE) {
            fail("image too large");
            return nullptr;
        }
        image.resize(size_t(st.st_size));
        if (!read_all(fd, image.data(), image.size())) {
            fail("read error");
            return nullptr;
        }
    } else if (!read_gzip(fd, image)) {
        return nullptr;
    }
    return fat_codepage_parse(std::move(image));
}

void fat_codepage_free(fat_codepage* cp) { delete cp; }

fat_codepage* fat_codepage_load_file(const char* path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
    // then rejects it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        g_load_error = std::strerror(errno);
        return nullptr;
    }
    fat_codepage* cp = fat_codepage_read(fd);
    close(fd);
    if (!cp)
        return nullptr;
    // Linked only after every check has passed, so a failed load leaves the list as it was. From
    // here on the list refers to the image, and it must not be passed to fat_codepage_free.
    cp->next = g_codepages;
    g_codepages = cp;
    return cp;
}

void fat_codepage_load_directory(const char* path) {
    DIR* dir = opendir(path);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The suffixes are 12 and 9 characters long, so the minimum sizes require at least one
        // character in front of them.
        bool gz = name.size() >= 13 && name.ends_with(".codepage.gz");
        bool plain = !gz && name.size() >= 10 && name.ends_with(".codepage");
        if (gz || plain)
            names.push_back(std::move(name));
    }
    closedir(dir);
    // Directory order is unspecified. Sorting makes it predictable which image wins when two share
    // a number: the last name in order, because it ends up at the head of the list.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string file = std::string(path) + "/" + name;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is loaded too.
        if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!fat_codepage_load_file(file.c_str()))
            std::fprintf(stderr, "unable to load codepage '%s'\n", file.c_str());
    }
}

fat_codepage* fat_codepage_find(uint32_t number) {
    for (fat_codepage* cp = g_codepages; cp; cp = cp->next)
        if (cp->number == number)
            return cp;
    return nullptr;
}

int fat_codepage_to_utf8(const fat_codepage* cp, const char* input, int length, char* output,
                         uint32_t size, uint32_t* length_out, int policy) {
    return fat_codepage_run(cp, 0, reinterpret_cast<const uint8_t*>(input), length,
                            reinterpret_cast<uint8_t*>(output), size, length_out, policy, 0);
}

int fat_codepage_from_utf8(const fat_codepage* cp, const char* input, int length, char* output,
                           uint32_t size, uint32_t* length_out, int policy) {
    return fat_codepage_run(cp, 1, reinterpret_cast<const uint8_t*>(input), length,
                            reinterpret_cast<uint8_t*>(output), size, length_out, policy, 1);
}

int fat_codepage_run(const fat_codepage* cp, int program, const uint8_t* input, int length,
                     uint8_t* output, uint32_t size, uint32_t* length_out, int policy,
                     int direction) {
    // A null output is accepted only with size 0, the mode that just measures the result.
    if (!cp || program < 0 || program > 1 || !input || length < 0 || (size > 0 && !output))
        return -1;
    const uint8_t* img = cp->image.data();
    const uint32_t prog_off = cp->offsets[size_t(program)];
    const uint32_t count = load16(img + prog_off + 4);
    const uint8_t* words = img + prog_off + kProgramHeader;
    // Program words were brought into machine order at load time, so no swap is needed here,
    // unlike for table data.
    auto word = [&](uint32_t i) { return load16(words + 2 * i); };
    auto word32 = [&](uint32_t i) { return load32(words + 2 * i); };

    const size_t in_len = length == 0 ? std::strlen(reinterpret_cast<const char*>(input))
                                      : size_t(length);
    Output out{output, size};
    // Set when the program reports that its byte starts a pair. The byte then waits in a until the
    // next round of the loop.
    bool lead = false;
    uint32_t a = 0;
    size_t pos = 0;

    // A lead byte left pending at the end of the input is itself
    // unconvertible: it is handled like any refused character.
    while (pos < in_len || (lead && direction == 0)) {
        uint32_t ch;
        bool dangling = false;
        if (direction == 1) {
            // Malformed UTF-8 ends the conversion under every policy; the policies cover only
            // characters that decoded properly.
            size_t n = get_utf8(input + pos, in_len - pos, ch);
            if (n == 0)
                return -1;
            pos += n;
        } else if (pos == in_len) {
            ch = a;
            lead = false;
            dangling = true;
        } else {
            // The pending byte becomes the high half: 0x82 followed by 0xA0 runs the program once
            // more with 0x82A0.
            ch = lead ? (a << 8 | input[pos]) : input[pos];
            lead = false;
            pos++;
        }
        a = ch;
        int c = 0;
        uint32_t pc = 0;
        // Not reset when a refused character is retried as '_', so both runs share one step limit.
        uint32_t steps = 0;
        bool retried = false;
        bool next_char = false;

        // The policy's answer to an unconvertible character: 1 go to the
        // next character, 0 run the program again (A = '_'), -1 refuse.
        auto refuse = [&]() -> int {
            // A second refusal under the underscore policy has to fail; retrying again would loop
            // on a codepage that cannot convert '_'. The message names ch, the original character,
            // not the substitute in a.
            if (policy == FAT_CP_FAIL || (policy == FAT_CP_UNDERSCORE && retried)) {
                std::fprintf(stderr, "error: unable to convert character 0x%04x.\n",
                             unsigned(ch));
                return -1;
            }
            if (policy == FAT_CP_REPLACE) {
                static const uint8_t fffd[3] = {0xEF, 0xBF, 0xBD};
                static const uint8_t question = '?';
                if (direction == 1)
                    out.put(&question, 1);
                else
                    out.put(fffd, 3);
            } else if (policy == FAT_CP_ESCAPE) {
                // Width follows the value: byte 0x82 prints as \x82 and pair 0x82A0 as \x82a0,
                // while U+20AC prints as \U20ac and U+1F600 as \U01f600. Even 8 digits with prefix
                // and NUL take 11 of the 16 bytes.
                int digits = (direction == 0 && ch <= 0xFF) ? 2
                             : ch <= 0xFFFF                ? 4
                             : ch < 0x10FFFF               ? 6
                                                           : 8;
                char esc[16];
                int n = std::snprintf(esc, sizeof esc, "\\%c%0*x", direction == 1 ? 'U' : 'x',
                                      digits, unsigned(ch));
                out.put(reinterpret_cast<const uint8_t*>(esc), uint32_t(n));
            } else if (policy == FAT_CP_UNDERSCORE) {
                retried = true;
                a = '_';
                pc = 0;
                return 0;
            }
            return 1;
        };

        // No program run is needed to know that a lone lead byte is unconvertible, so the policy
        // is applied first. The program runs only if the policy asks for a retry with '_'.
        if (dangling) {
            int r = refuse();
            if (r < 0)
                return -1;
            next_char = r == 1;
        }

        while (!next_char) {
            // Backward branches can form endless loops; this limit is what ends them.
            if (++steps > FAT_CODEPAGE_STEP_LIMIT)
                return program_error("error: step limit exceeded at pc %04x\n", pc);
            if (pc >= count)
                return program_error("error: program runs past its end at pc %04x\n", pc);
            const uint32_t at = pc;
            const uint16_t w = word(pc++);
            const OperandShape shape = operand_shape(w);
            // Covers all operand words of the instruction at once, so the cases below can read
            // them without further tests.
            if (pc + shape.words() > count)
                return program_error("error: program runs past its end at pc %04x\n", at);
            const uint32_t imm12 = w & 0x0FFF;
            const uint32_t imm8 = w & 0x00FF;
            auto operand16 = [&](uint32_t imm) -> uint32_t { return imm ? imm : word(pc++); };

            switch (w >> 12) {
            case 0x1:
                c = compare(a, operand16(imm12));
                break;
            case 0x2: {
                uint32_t v = imm12;
                if (!v) {
                    v = word32(pc);
                    pc += 2;
                }
                c = compare(a, v);
                break;
            }
            case 0xA: {
                uint32_t lo, hi;
                if (w == 0xA100) {
                    lo = word32(pc), hi = word32(pc + 2);
                    pc += 4;
                } else {
                    lo = word(pc), hi = word(pc + 1);
                    pc += 2;
                }
                // Both bounds are inclusive. With lo 0x81 and hi 0x9F, 0x80 gives -1, 0x90 gives 0
                // and 0xA0 gives 1, so one instruction can feed below, inside and above branches.
                c = a < lo ? -1 : (a > hi ? 1 : 0);
                break;
            }
            case 0x4:
                a = operand16(imm12);
                break;
            case 0x5:
                a = word32(pc);
                pc += 2;
                break;
            case 0x8: {
                uint32_t v = operand16(imm12);
                // Wrapping around would turn a small value into a huge table index, so it is
                // reported as a program error instead.
                if (a < v)
                    return program_error("error: subtract underflow at pc %04x\n", at);
                a -= v;
                break;
            }
            case 0x9: {
                uint32_t v = operand16(imm12);
                if (a > UINT32_MAX - v)
                    return program_error("error: addition overflow at pc %04x\n", at);
                a += v;
                break;
            }
            case 0x6: {
                const uint32_t t = operand16(imm8);
                // Tables are numbered from 1: with table_base 2, table 1 is offsets[2], the entry
                // right after the two programs. Signed 64-bit arithmetic lets a result of -1 be
                // caught.
                const int64_t index = int64_t(cp->table_base) + int64_t(t) - 1;
                if (index < 0 || index >= cp->offset_count)
                    return -1;
                const unsigned kind = (w >> 8) & 0xF;
                // Kinds 0, 1 and 2 read elements of 1, 2 and 4 bytes; higher kinds read nothing
                // and only set c from the current a.
                if (kind <= 2) {
                    const uint32_t width = 1u << kind;
                    // Widened to 64 bits so that a large a cannot wrap past the bound below. With
                    // a table at 300, a = 5 and 2-byte elements, the read covers bytes 310 and
                    // 311.
                    const uint64_t at_byte = uint64_t(cp->offsets[size_t(index)]) + uint64_t(a) * width;
                    if (at_byte + width > cp->entry_end[size_t(index)])
                        return program_error("error: table index out of range at pc %04x\n", at);
                    const uint8_t* p = img + at_byte;
                    if (kind == 0)
                        a = *p;
                    else if (kind == 1)
                        a = cp->swapped ? bswap(load16(p)) : load16(p);
                    else
                        a = cp->swapped ? bswap(load32(p)) : load32(p);
                }
                // Lets a following branch test for a zero entry without a separate comparison.
                c = a != 0 ? 1 : 0;
                break;
            }
            case 0x3: {
                const unsigned cond = (w >> 8) & 0x7;
                if (cond == 7)
                    return program_error("error: unknown branch instruction at %04x\n", at);
                int64_t target;
                // Bit 11 selects an absolute word index; otherwise the distance is signed and
                // counts from the word after the whole instruction. Example: 0x31FE at word 10 has
                // distance -2, so it goes to 11 - 2 = 9 when c is 0.
                if (imm8) {
                    target = (w & 0x0800) ? int64_t(imm8) : int64_t(pc) + int8_t(imm8);
                } else {
                    const uint16_t v = word(pc++);
                    target = (w & 0x0800) ? int64_t(v) : int64_t(pc) + int16_t(v);
                }
                // Checked even if the branch is not taken, so a bad target is reported whatever
                // the condition.
                if (target < 0 || target >= int64_t(count))
                    return program_error("error: out-of-range branch instruction at %04x\n", at);
                if (condition_holds(cond, c))
                    pc = uint32_t(target);
                break;
            }
            case 0x7: {
                const unsigned op = (w >> 8) & 0xF;
                // An unknown action or a condition that does not hold falls through to the next
                // instruction.
                if (op > 2 || !cc_holds(imm8, c))
                    break;
                if (op == 0) {
                    uint8_t b[4];
                    uint32_t n;
                    if (direction == 1) {
                        // Values from 0x100 up are written high byte first, the same order in
                        // which input pairs are assembled: 0x82A0 becomes 82 A0.
                        if (a < 0x100) {
                            b[0] = uint8_t(a);
                            n = 1;
                        } else if (a < 0x10000) {
                            b[0] = uint8_t(a >> 8);
                            b[1] = uint8_t(a);
                            n = 2;
                        } else {
                            return program_error(
                                "error: bad character returned by program at pc %04x\n", at);
                        }
                    } else {
                        // These two range tests are what put_utf8 relies on, since it encodes
                        // whatever it is given.
                        if (a >= 0xD800 && a <= 0xDFFF)
                            return program_error(
                                "error: Unicode surrogate returned by program at pc %04x\n", at);
                        if (a >= 0x110000)
                            return program_error(
                                "error: out of range Unicode returned by program at pc %04x\n", at);
                        put_utf8(a, b, n);
                    }
                    out.put(b, n);
                    a = 0;
                    next_char = true;
                } else if (op == 1) {
                    int r = refuse();
                    if (r < 0)
                        return -1;
                    // With 0 the policy has already set a to '_' and pc to 0, so the loop simply
                    // starts the program over.
                    next_char = r == 1;
                } else if (dangling) {
                    // The input has ended: the '_' of a retry cannot start
                    // a pair either.
                    std::fprintf(stderr, "error: unable to convert character 0x%04x.\n",
                                 unsigned(ch));
                    return -1;
                } else {
                    // Nothing is written yet, and a must keep its value: the next round combines
                    // it with the following byte or, at the end of the input, refuses it.
                    lead = true;
                    next_char = true;
                }
                break;
            }
            // Opcodes without a case do nothing. Execution still ends, because the end-of-program
            // and step checks run before each instruction.
            default:
                break;
            }
        }
    }

    // Reached only on success; the error returns above leave length_out unwritten and the output
    // without its final NUL. A total too large for 32 bits is reported as the largest value
    // instead of wrapping.
    const uint32_t total = out.total > UINT32_MAX ? UINT32_MAX : uint32_t(out.total);
    if (length_out)
        *length_out = total;
    // stored never exceeds size - 1, so the terminator always has room.
    if (size > 0)
        output[out.stored] = 0;
    return 0;
}
