#include "CodepageTestSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cptest {

namespace {

struct Writer {
    bool big;
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        uint16_t x = uint16_t(v);
        if (big)
            x = __builtin_bswap16(x);
        auto* p = reinterpret_cast<uint8_t*>(&x);
        bytes.insert(bytes.end(), p, p + 2);
    }
    void u32(uint32_t v) {
        if (big)
            v = __builtin_bswap32(v);
        auto* p = reinterpret_cast<uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
    void put32(size_t at, uint32_t v) {
        if (big)
            v = __builtin_bswap32(v);
        std::memcpy(&bytes[at], &v, 4);
    }
    void align() {
        while (bytes.size() % 4)
            bytes.push_back(0);
    }
};

}  // namespace

std::vector<uint8_t> ImageBuilder::build(bool big_endian) const {
    Writer w{big_endian, {}};
    const uint32_t count = uint32_t(2 + tables.size());
    w.u32(0x43504745u);  // "EGPC" in this order
    w.u32(1);
    w.u32(number);
    for (int i = 0; i < 128; i++)
        w.u8(0);
    w.u32(0);
    w.u16(table_base);
    w.u16(count);
    size_t offsets_at = w.bytes.size();
    for (uint32_t i = 0; i < count; i++)
        w.u32(0);
    w.align();
    auto program = [&](const std::vector<Unit>& units, uint32_t index) {
        w.put32(offsets_at + 4 * index, uint32_t(w.bytes.size()));
        uint32_t words = 0;
        for (const Unit& u : units)
            words += u.wide ? 2 : 1;
        w.u32(0);
        w.u16(words);
        for (const Unit& u : units)
            u.wide ? w.u32(u.value) : w.u16(u.value);
        w.align();
    };
    program(to_utf8, 0);
    program(from_utf8, 1);
    for (size_t t = 0; t < tables.size(); t++) {
        w.put32(offsets_at + 4 * (2 + t), uint32_t(w.bytes.size()));
        for (uint32_t v : tables[t].values)
            tables[t].kind == 0 ? w.u8(v) : tables[t].kind == 1 ? w.u16(v) : w.u32(v);
        w.align();
    }
    return w.bytes;
}

// A small double-byte codepage. Bytes 0x00-0x7F are ASCII; 0x80 is U+00C7,
// 0x81 U+20AC, 0x82 U+1F600 (through a u32 table), other single bytes are
// unmapped; 0x90-0x9F are lead bytes, and the pairs 0x9041 and 0x9042 are
// U+4E00 and U+4E01.
ImageBuilder toy() {
    ImageBuilder b;
    b.number = 7001;
    b.to_utf8 = {
        W(0x1080),                      //  0 cmp A, 0x80
        W(0x3501),                      //  1 C >= 0: to 3
        W(0x7000),                      //  2 emit
        W(0x1100),                      //  3 cmp A, 0x100
        W(0x3508),                      //  4 C >= 0: to 13
        W(0xA000), W(0x0090), W(0x009F),//  5 within 0x90..0x9F
        W(0x7210),                      //  8 lead byte when within
        W(0x8080),                      //  9 A -= 0x80
        W(0x6201),                      // 10 A = u32 table 1 [A]
        W(0x7020),                      // 11 emit when nonzero
        W(0x7100),                      // 12 unconvertible
        W(0x8000), W(0x9000),           // 13 A -= 0x9000
        W(0x6102),                      // 15 A = u16 table 2 [A]
        W(0x7020),                      // 16 emit when nonzero
        W(0x7100),                      // 17 unconvertible
    };
    b.from_utf8 = {
        W(0x1080),                      //  0 cmp A, 0x80
        W(0x3501),                      //  1 C >= 0: to 3
        W(0x7000),                      //  2 emit
        W(0x2000), D(0x1F600),          //  3 cmp A, 0x1F600 (u32 operand)
        W(0x3202),                      //  6 C != 0: to 9
        W(0x4082),                      //  7 A = 0x82
        W(0x7000),                      //  8 emit
        W(0xA100), D(0x4E00), D(0x4E01),//  9 within (u32 bounds)
        W(0x3204),                      // 14 C != 0: to 19
        W(0x8000), W(0x4E00),           // 15 A -= 0x4E00
        W(0x6103),                      // 17 A = u16 table 3 [A]
        W(0x7000),                      // 18 emit
        W(0x10C7),                      // 19 cmp A, 0xC7
        W(0x3202),                      // 20 C != 0: to 23
        W(0x4080),                      // 21 A = 0x80
        W(0x7000),                      // 22 emit
        W(0x1000), W(0x20AC),           // 23 cmp A, 0x20AC
        W(0x3202),                      // 25 C != 0: to 28
        W(0x4081),                      // 26 A = 0x81
        W(0x7000),                      // 27 emit
        W(0x7100),                      // 28 unconvertible
    };
    std::vector<uint32_t> singles(128, 0);
    singles[0x00] = 0xC7;
    singles[0x01] = 0x20AC;
    singles[0x02] = 0x1F600;
    std::vector<uint32_t> pairs(0x1000, 0);
    pairs[0x041] = 0x4E00;
    pairs[0x042] = 0x4E01;
    b.tables = {{2, singles}, {1, pairs}, {1, {0x9041, 0x9042}}};
    return b;
}

const std::string kToyBytes = "A\x80\x81\x82\x90\x41\x90\x42z";
const std::string kToyUtf8 = "A\xc3\x87\xe2\x82\xac\xf0\x9f\x98\x80\xe4\xb8\x80\xe4\xb8\x81z";

QuietStderr::QuietStderr() : saved(dup(2)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
}

QuietStderr::~QuietStderr() {
    dup2(saved, 2);
    close(saved);
}

Codepage parse(const std::vector<uint8_t>& image) { return Codepage(fat_codepage_parse(image)); }

Codepage read_memory(const uint8_t* data, size_t size) {
    int fd = memfd_create("codepage", MFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("memfd_create failed");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("memfd write failed");
        }
        done += size_t(n);
    }
    Codepage cp(fat_codepage_read(fd));
    close(fd);
    return cp;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::vector<uint8_t> gunzip_file(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz)
        throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    gzclose(gz);
    if (n < 0)
        throw std::runtime_error("cannot read " + path);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-codepage-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string source_dir() {
    if (const char* s = std::getenv("QV_SOURCE_DIR"))
        return s;
    return QV_SOURCE_DIR_DEFAULT;
}

Result convert(const fat_codepage* cp, int direction, const std::string& in, int policy,
               uint32_t size) {
    std::vector<char> buf(size + 1, '\x7f');
    Result r{};
    r.length = 0xFFFFFFFF;
    r.rc = direction == 0
               ? fat_codepage_to_utf8(cp, in.data(), int(in.size()), buf.data(), size, &r.length, policy)
               : fat_codepage_from_utf8(cp, in.data(), int(in.size()), buf.data(), size, &r.length, policy);
    if (r.rc == 0 && size > 0)
        r.out.assign(buf.data(), std::strlen(buf.data()) < size ? std::strlen(buf.data()) : size);
    return r;
}

bool exercise(const fat_codepage* cp) {
    static const std::vector<std::string> inputs = [] {
        std::vector<std::string> v;
        std::string all;
        for (int b = 1; b < 256; b++)
            all.push_back(char(b));
        v.push_back(all);
        std::string pairs;
        for (int l = 0x81; l < 0x100; l += 7)
            for (int t = 0x40; t < 0x100; t += 29)
                pairs += {char(l), char(t)};
        v.push_back(pairs);
        v.push_back("\x81");
        v.push_back("A\xc3\xa9\xe2\x82\xac\xe4\xb8\x80\xef\xbd\xb1\xf0\x9f\x98\x80_~ z");
        v.push_back("\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80");
        return v;
    }();
    bool ok = true;
    auto check = [&](int rc, const char* out, uint32_t size, uint32_t len) {
        if (rc != 0 && rc != -1 && rc != -2)
            ok = false;
        if (rc == 0 && size > 0 && (std::memchr(out, 0, size) == nullptr ||
                                    std::strlen(out) > std::min<uint32_t>(len, size - 1)))
            ok = false;
    };
    char out[64];
    uint32_t len;
    for (const std::string& in : inputs)
        for (int policy = 0; policy <= 4; policy++)
            for (uint32_t size : {uint32_t(sizeof out), 4u, 0u}) {
                if (size != sizeof out && policy != 1)
                    continue;
                int rc = fat_codepage_to_utf8(cp, in.data(), int(in.size()), out, size, &len, policy);
                check(rc, out, size, len);
                rc = fat_codepage_from_utf8(cp, in.data(), int(in.size()), out, size, &len, policy);
                check(rc, out, size, len);
            }
    int rc = fat_codepage_to_utf8(cp, "AB", 0, out, sizeof out, &len, 1);
    check(rc, out, sizeof out, len);
    return ok;
}

}  // namespace cptest
