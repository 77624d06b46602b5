// The shipped codepage files against independent references: Python's
// codecs (dumped by python3 at run time) and glibc's iconv, for every byte
// and every double-byte pair, in both directions; their gzip and plain
// forms; their big-endian twins; and the generator's determinism.
#include "CodepageTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

using namespace cptest;

namespace {

struct Spec {
    uint32_t number;
    const char* python;  // Python codec name
    const char* iconv;   // glibc iconv name, or nullptr
    bool dbcs;
};

// Which names each reference knows a codepage by; glibc has no CP720.
const Spec kCodepages[] = {
    {720, "cp720", nullptr, false}, {737, "cp737", "CP737", false},
    {850, "cp850", "CP850", false}, {852, "cp852", "CP852", false},
    {855, "cp855", "CP855", false}, {857, "cp857", "CP857", false},
    {861, "cp861", "CP861", false}, {862, "cp862", "CP862", false},
    {864, "cp864", "CP864", false}, {874, "cp874", "CP874", false},
    {932, "cp932", "CP932", true},  {936, "cp936", "CP936", true},
    {949, "cp949", "CP949", true},  {950, "cp950", "CP950", true},
};

void PrintTo(const Spec& s, std::ostream* os) { *os << "cp" << s.number; }

std::string shipped_path(const Spec& s) {
    std::string base = source_dir() + "/resources/codepages/cp" + std::to_string(s.number) + ".codepage";
    return std::filesystem::exists(base) ? base : base + ".gz";
}

// Every input the tables are checked on: all bytes, and for double-byte
// codepages every pair with a high first byte.
std::vector<std::string> inputs_of(const Spec& s) {
    std::vector<std::string> v;
    for (int b = 0; b < 256; b++)
        v.emplace_back(1, char(b));
    if (s.dbcs)
        for (int l = 0x80; l < 0x100; l++)
            for (int t = 0; t < 0x100; t++)
                v.push_back({char(l), char(t)});
    return v;
}

// One reference answer: the UTF-8 of the input and the codepage bytes that
// UTF-8 converts back into; nullopt where the reference refuses.
struct Ref {
    std::optional<std::string> utf8;
    std::optional<std::string> back;
};

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

bool have_python() { return std::system("python3 -c 'import codecs' >/dev/null 2>&1") == 0; }

const char* kPythonDump = R"PY(
import sys
for spec in sys.argv[1:]:
    number, codec, dbcs = spec.split(':')
    inputs = [bytes([b]) for b in range(256)]
    if dbcs == '1':
        inputs += [bytes([l, t]) for l in range(0x80, 0x100) for t in range(256)]
    for b in inputs:
        try:
            s = b.decode(codec)
        except UnicodeDecodeError:
            print(number, b.hex(), '-', '-')
            continue
        try:
            back = s.encode(codec).hex()
        except UnicodeEncodeError:
            back = '-'
        print(number, b.hex(), s.encode('utf-8').hex(), back)
)PY";

// Python's answers for one codepage, keyed by input; empty when python3
// fails.
std::map<std::string, Ref> python_reference(const Spec& s) {
    std::map<std::string, Ref> t;
    TempDir dir;
    write_file(dir.path + "/dump.py",
               std::vector<uint8_t>(kPythonDump, kPythonDump + std::strlen(kPythonDump)));
    std::string cmd = "python3 " + dir.path + "/dump.py " + std::to_string(s.number) + ":" +
                      s.python + ":" + (s.dbcs ? "1" : "0");
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return t;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        uint32_t number;
        std::string input, utf8, back;
        in >> number >> input >> utf8 >> back;
        Ref r;
        if (utf8 != "-")
            r.utf8 = unhex(utf8);
        if (back != "-")
            r.back = unhex(back);
        t[unhex(input)] = r;
    }
    if (pclose(p) != 0)
        t.clear();
    // Where the codepage's common vendor form assigns a byte Python leaves
    // out: cp936 has the euro sign at 0x80, as Windows and glibc have it.
    if (s.number == 936 && !t.empty()) {
        const std::string euro = "\xe2\x82\xac";
        t["\x80"] = Ref{euro, std::string("\x80")};
        // 0x80 then any byte: the euro sign, then that byte on its own.
        for (int b = 0; b < 256; b++) {
            const Ref& one = t[std::string(1, char(b))];
            Ref pair;
            if (one.utf8) pair.utf8 = euro + *one.utf8;
            if (one.utf8 && one.back) pair.back = "\x80" + *one.back;
            t[std::string("\x80") + char(b)] = pair;
        }
    }
    return t;
}

// glibc iconv, in process.
struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd != iconv_t(-1))
            iconv_close(cd);
    }
    bool ok() const { return cd != iconv_t(-1); }
    std::optional<std::string> operator()(const std::string& in) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0)
            return std::nullopt;
        if (iconv(cd, nullptr, nullptr, &op, &ol) == size_t(-1))
            return std::nullopt;
        return std::string(buf, size_t(op - buf));
    }
};

// Our answer with policy 0 (refuse), NULs included.
std::optional<std::string> ours(const fat_codepage* cp, int direction, const std::string& in) {
    char buf[64];
    uint32_t len = 0;
    int rc = direction == 0
                 ? fat_codepage_to_utf8(cp, in.data(), int(in.size()), buf, sizeof buf, &len, 0)
                 : fat_codepage_from_utf8(cp, in.data(), int(in.size()), buf, sizeof buf, &len, 0);
    if (rc != 0)
        return std::nullopt;
    EXPECT_LT(len, sizeof buf);
    return std::string(buf, len);
}

std::string show(const std::optional<std::string>& s) {
    if (!s)
        return "(refused)";
    std::string h;
    char b[4];
    for (unsigned char c : *s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

class CodepageFile : public testing::TestWithParam<Spec> {
protected:
    void SetUp() override {
        cp_ = fat_codepage_load_file(shipped_path(GetParam()).c_str());
        ASSERT_NE(cp_, nullptr) << shipped_path(GetParam()) << ": " << fat_codepage_load_error();
        ASSERT_EQ(cp_->number, GetParam().number);
    }
    fat_codepage* cp_ = nullptr;
};

std::string spec_name(const testing::TestParamInfo<Spec>& info) {
    return "cp" + std::to_string(info.param.number);
}

}  // namespace

TEST_P(CodepageFile, MatchesPythonCodecsBothWays) {
    if (!have_python())
        GTEST_SKIP() << "python3 is not installed";
    const std::map<std::string, Ref> ref = python_reference(GetParam());
    ASSERT_FALSE(ref.empty()) << "python3 reference dump failed";
    size_t checked = 0, failures = 0;
    QuietStderr quiet;
    for (const std::string& in : inputs_of(GetParam())) {
        const Ref& r = ref.at(in);
        std::optional<std::string> got = ours(cp_, 0, in);
        if (got != r.utf8 && failures++ < 20)
            ADD_FAILURE() << "to UTF-8 of " << show(in) << ": ours " << show(got) << ", Python "
                          << show(r.utf8);
        if (r.utf8) {
            // A character with two encodings may go back into the other one
            // (cp932: the IBM rows, as Windows writes them).
            std::optional<std::string> back = ours(cp_, 1, *r.utf8);
            bool same = back == r.back ||
                        (back && r.back && ref.count(*back) && ref.at(*back).utf8 == r.utf8 &&
                         GetParam().number == 932 && uint8_t((*back)[0]) >= 0xFA);
            if (!same && failures++ < 20)
                ADD_FAILURE() << "from UTF-8 " << show(r.utf8) << ": ours " << show(back)
                              << ", Python " << show(r.back);
            checked++;
        }
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GE(checked, GetParam().dbcs ? 7000u : 128u);
}

// Bytes whose meaning glibc's tables and Python's (Microsoft's published
// tables) differ on: cp932 0x80, 0xA0, 0xFD-0xFF are vendor single bytes
// glibc refuses; glibc's cp950 has 0x80 and the ETEN rows 0xC6-0xC8. (The
// euro sign at cp936 0x80 agrees with glibc.)
std::string iconv_differs_on(uint32_t number) {
    switch (number) {
    case 932: return "\x80\xa0\xfd\xfe\xff";
    case 950: return "\x80\xc6\xc7\xc8";
    default: return "";
    }
}

// Every input glibc decodes as we do, apart from those holding one of the
// listed bytes, and goes back into the same bytes as glibc's.
TEST_P(CodepageFile, AgreesWithIconv) {
    const Spec& s = GetParam();
    if (!s.iconv)
        GTEST_SKIP() << "glibc iconv has no " << s.python;
    Iconv dec("UTF-8", s.iconv), enc(s.iconv, "UTF-8");
    if (!dec.ok() || !enc.ok())
        GTEST_SKIP() << "iconv does not know " << s.iconv;
    const std::string known = iconv_differs_on(s.number);
    size_t agree = 0, listed = 0, failures = 0;
    QuietStderr quiet;
    for (const std::string& in : inputs_of(s)) {
        std::optional<std::string> want = dec(in);
        std::optional<std::string> got = ours(cp_, 0, in);
        if (got != want) {
            if (in.find_first_of(known) != std::string::npos)
                listed++;
            else if (failures++ < 20)
                ADD_FAILURE() << "to UTF-8 of " << show(in) << ": ours " << show(got) << ", iconv "
                              << show(want);
            continue;
        }
        agree++;
        if (!want)
            continue;
        std::optional<std::string> back = ours(cp_, 1, *want);
        if (back != enc(*want) && failures++ < 20)
            ADD_FAILURE() << "from UTF-8 " << show(want) << ": ours " << show(back)
                          << ", iconv " << show(enc(*want));
    }
    std::printf("cp%u: %zu inputs agree with iconv, %zu differ on listed bytes\n", s.number,
                agree, listed);
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(agree, 20 * listed);
}

TEST_P(CodepageFile, GzipAndPlainFormsAreTheSame) {
    TempDir dir;
    std::string path = shipped_path(GetParam());
    std::vector<uint8_t> plain =
        path.ends_with(".gz") ? gunzip_file(path) : read_file(path);
    write_file(dir.path + "/p.codepage", plain);
    write_file(dir.path + "/g.codepage.gz", gzip(plain));
    auto load = [](const std::string& file) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        Codepage cp(fd >= 0 ? fat_codepage_read(fd) : nullptr);
        if (fd >= 0)
            close(fd);
        return cp;
    };
    Codepage p = load(dir.path + "/p.codepage");
    Codepage g = load(dir.path + "/g.codepage.gz");
    ASSERT_TRUE(p && g) << fat_codepage_load_error();
    EXPECT_EQ(p->image, g->image);
    EXPECT_EQ(p->image, cp_->image);
    QuietStderr quiet;
    for (const std::string& in : inputs_of(GetParam()))
        for (int policy : {0, 2})
            ASSERT_EQ(convert(g.get(), 0, in, policy), convert(p.get(), 0, in, policy)) << show(in);
}

TEST_P(CodepageFile, EscapesAndReplacements) {
    // U+20AC and U+FFFF are in none of the single-byte codepages but 874.
    if (GetParam().number == 850) {
        EXPECT_EQ(convert(cp_, 1, "\xe2\x82\xac", 2), (Result{0, "\\U20ac", 6}));
        EXPECT_EQ(convert(cp_, 1, "a\xe2\x82\xac", 1), (Result{0, "a?", 2}));
        EXPECT_EQ(convert(cp_, 1, "\xf0\x9f\x98\x80", 3), (Result{0, "_", 1}));
        EXPECT_EQ(convert(cp_, 0, "\x80", 0), (Result{0, "\xc3\x87", 2}));
    }
    // The FAT label form: upper-case ASCII round-trips in every codepage.
    const std::string label = "NO NAME 09_";
    EXPECT_EQ(convert(cp_, 1, label), (Result{0, label, uint32_t(label.size())}));
    EXPECT_EQ(convert(cp_, 0, label), (Result{0, label, uint32_t(label.size())}));
}

INSTANTIATE_TEST_SUITE_P(Shipped, CodepageFile, testing::ValuesIn(kCodepages), spec_name);

TEST(CodepageFiles, FolderLoadsEveryShippedCodepage) {
    std::string err;
    testing::internal::CaptureStderr();
    fat_codepage_load_directory((source_dir() + "/resources/codepages").c_str());
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    for (const Spec& s : kCodepages)
        EXPECT_NE(fat_codepage_find(s.number), nullptr) << s.number;
}

// The generator rebuilds the shipped files byte for byte, and its
// big-endian twins convert exactly like the native images.
TEST(CodepageFiles, GeneratorIsDeterministicAndBigEndianTwinsMatch) {
    if (!have_python())
        GTEST_SKIP() << "python3 is not installed";
    TempDir le, be;
    const std::string gen = "python3 " + source_dir() + "/tools/codepages/make_codepages.py";
    ASSERT_EQ(std::system((gen + " --plain --out " + le.path).c_str()), 0);
    ASSERT_EQ(std::system((gen + " --plain --big-endian --only 850,932,949 --out " + be.path).c_str()), 0);
    for (const Spec& s : kCodepages) {
        std::string shipped = shipped_path(s);
        std::vector<uint8_t> want = shipped.ends_with(".gz") ? gunzip_file(shipped) : read_file(shipped);
        std::string name = "/cp" + std::to_string(s.number) + ".codepage";
        EXPECT_EQ(read_file(le.path + name), want) << name << " differs from the generator's output";
        if (!std::filesystem::exists(be.path + name))
            continue;
        std::vector<uint8_t> big = read_file(be.path + name);
        ASSERT_EQ(std::memcmp(big.data(), "CPGE", 4), 0);
        Codepage twin = parse(big), native = parse(want);
        ASSERT_TRUE(twin && native) << fat_codepage_load_error();
        EXPECT_TRUE(twin->swapped);
        QuietStderr quiet;
        size_t ok = 0;
        for (const std::string& in : inputs_of(s)) {
            Result a = convert(twin.get(), 0, in, 2), b = convert(native.get(), 0, in, 2);
            ASSERT_EQ(a, b) << show(in);
            if (a.rc == 0) {
                ASSERT_EQ(convert(twin.get(), 1, a.out, 2), convert(native.get(), 1, a.out, 2))
                    << show(in);
                ok++;
            }
        }
        EXPECT_GE(ok, 256u);
    }
}
