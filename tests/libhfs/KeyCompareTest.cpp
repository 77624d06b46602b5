// Catalog and extents key orders: the folding tables against a table built
// here from ICU's Unicode data, the orders' edge cases, names clamped to
// their keys, and the catalogs of hformat and xorriso volumes, whose leaf
// keys must come out strictly increasing.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsTestSupport.h"
#include "libhfs/hfs.h"

using namespace hfstest;

namespace {

// ---- The folding tables, rebuilt from Unicode data ----------------------

bool born_by_2_1(UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    return u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) != U_UNASSIGNED &&
           (age[0] < 2 || (age[0] == 2 && age[1] <= 1));
}

bool canonically_decomposes(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString d;
    return U_SUCCESS(status) && nfd->getDecomposition(c, d);
}

// HFS+ names fold as Unicode 2.1 had it: a character of that version whose
// simple lowercase (of that version too) exists and that has no canonical
// decomposition (names are stored decomposed) folds to its lowercase; a
// format character is ignored. Unicode data changed since in a few places
// the frozen table keeps.
uint16_t expected_fold(UChar32 c) {
    if (c == 0) return 0xFFFF;
    // Georgian capitals lowered to Mkhedruli in Unicode 2.1.
    if (c >= 0x10A0 && c <= 0x10C5) return uint16_t(c + 0x30);
    // Lowercase pairs the frozen table never had.
    if (c == 0x01A6 || c == 0x04D4 || c == 0x04D8 || c == 0x04E0 || c == 0x04E8 || (c >= 0x24B6 && c <= 0x24CF))
        return uint16_t(c);
    // A space and an enclosing mark in Unicode 2.1, format characters now.
    if (c == 0x200B || c == 0x06DD) return uint16_t(c);
    if (!born_by_2_1(c)) return uint16_t(c);
    if (c >= 0x100 && u_charType(c) == U_FORMAT_CHAR) return 0;
    const UChar32 lower = u_tolower(c);
    if (lower != c && born_by_2_1(lower) && !canonically_decomposes(c)) return uint16_t(lower);
    return uint16_t(c);
}

TEST(HfsFoldTable, GeneratedTablesEqualOnesBuiltFromUnicodeData) {
    for (UChar32 c = 0; c < 0x100; ++c)
        EXPECT_EQ(hfs_fold_table_latin[c], expected_fold(c)) << std::hex << "U+" << c;

    std::vector<uint32_t> blocks;
    for (uint32_t high = 1; high < 256; ++high) {
        bool folds = false;
        for (uint32_t low = 0; low < 256; ++low) folds |= expected_fold(UChar32(high << 8 | low)) != (high << 8 | low);
        if (folds) blocks.push_back(high);
    }
    EXPECT_EQ(blocks, (std::vector<uint32_t>{0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF}));
    EXPECT_EQ(hfs_fold_table_size, 256u * (1 + blocks.size()));
    EXPECT_EQ(hfs_fold_table[0], 0u);
    for (uint32_t high = 1; high < 256; ++high) {
        const uint16_t start = hfs_fold_table[high];
        const bool listed = std::find(blocks.begin(), blocks.end(), high) != blocks.end();
        if (!listed) {
            EXPECT_EQ(start, 0u) << std::hex << "block " << high;
            continue;
        }
        ASSERT_NE(start, 0u) << std::hex << "block " << high;
        ASSERT_LE(start + 256u, hfs_fold_table_size);
        for (uint32_t low = 0; low < 256; ++low) {
            const UChar32 c = UChar32(high << 8 | low);
            EXPECT_EQ(hfs_fold_table[start + low], expected_fold(c)) << std::hex << "U+" << c;
        }
    }
    // Sub-tables follow the index in the order of their blocks.
    for (size_t k = 0; k < blocks.size(); ++k) EXPECT_EQ(hfs_fold_table[blocks[k]], 0x100 * (k + 1));
}

// ---- Keys made here -----------------------------------------------------

std::vector<uint16_t> utf16(const std::u16string& s) { return std::vector<uint16_t>(s.begin(), s.end()); }

// HFS+ catalog key without its length field: parent, unit count, units (BE).
std::vector<uint8_t> plus_key(uint32_t parent, const std::vector<uint16_t>& name, int claimed = -1) {
    std::vector<uint8_t> k = {uint8_t(parent >> 24), uint8_t(parent >> 16), uint8_t(parent >> 8), uint8_t(parent)};
    const uint32_t n = claimed < 0 ? uint32_t(name.size()) : uint32_t(claimed);
    k.push_back(uint8_t(n >> 8));
    k.push_back(uint8_t(n));
    for (uint16_t u : name) {
        k.push_back(uint8_t(u >> 8));
        k.push_back(uint8_t(u));
    }
    return k;
}

std::vector<uint8_t> hfs_key(uint32_t parent, const std::string& name, int claimed = -1) {
    std::vector<uint8_t> k = {0, uint8_t(parent >> 24), uint8_t(parent >> 16), uint8_t(parent >> 8), uint8_t(parent)};
    k.push_back(uint8_t(claimed < 0 ? name.size() : size_t(claimed)));
    k.insert(k.end(), name.begin(), name.end());
    return k;
}

// Compares keys held in buffers of exactly their size, so a read past a key
// is a sanitizer report.
int compare(hfs_key_compare_fn fn, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::unique_ptr<uint8_t[]> pa(new uint8_t[a.size()]), pb(new uint8_t[b.size()]);
    std::memcpy(pa.get(), a.data(), a.size());
    std::memcpy(pb.get(), b.data(), b.size());
    const int r = fn(pa.get(), uint32_t(a.size()), pb.get(), uint32_t(b.size()), nullptr);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

struct OrderCase {
    const char* what;
    hfs_key_compare_fn fn;
    std::vector<uint8_t> a, b;
    int expected;
};

TEST(HfsKeyCompare, OrdersOfCatalogAndExtentsKeys) {
    const auto P = hfs_cat_key_compare_hfsplus;
    const auto X = hfs_cat_key_compare_hfsx;
    const auto H = hfs_cat_key_compare_hfs;
    const std::vector<OrderCase> cases = {
        {"HFS: case does not count", H, hfs_key(2, "abc"), hfs_key(2, "ABC"), 0},
        {"HFS: a prefix first", H, hfs_key(2, "ab"), hfs_key(2, "abc"), -1},
        {"HFS: e acute after e", H, hfs_key(2, "\x8e"), hfs_key(2, "e"), 1},
        {"HFS: e acute before f", H, hfs_key(2, "\x8e"), hfs_key(2, "f"), -1},
        {"HFS: A diaeresis equals a diaeresis", H, hfs_key(2, "\x80"), hfs_key(2, "\x8a"), 0},
        {"HFS: no-break space weighs as a space", H, hfs_key(2, "a\xca" "b"), hfs_key(2, "a b"), 0},
        {"HFS: curly quote after the straight one", H, hfs_key(2, "\xd2"), hfs_key(2, "\""), 1},
        {"HFS: sharp s between S and T", H, hfs_key(2, "\xa7"), hfs_key(2, "t"), -1},
        {"HFS: parent decides first", H, hfs_key(3, "a"), hfs_key(2, "zzz"), 1},
        {"HFS+: case does not count", P, plus_key(2, utf16(u"ABC")), plus_key(2, utf16(u"abc")), 0},
        {"HFS+: U+200C ignored", P, plus_key(2, utf16(u"a\u200Cbc")), plus_key(2, utf16(u"abc")), 0},
        {"HFS+: U+FEFF ignored", P, plus_key(2, utf16(u"\uFEFFabc")), plus_key(2, utf16(u"abc")), 0},
        {"HFS+: U+200B not ignored", P, plus_key(2, utf16(u"a\u200Bbc")), plus_key(2, utf16(u"abc")), 1},
        {"HFS+: combining accent after e alone", P, plus_key(2, utf16(u"e\u0301")), plus_key(2, utf16(u"e")), 1},
        {"HFS+: combining accent before f", P, plus_key(2, utf16(u"e\u0301")), plus_key(2, utf16(u"f")), -1},
        {"HFS+: U+0000 after any other unit", P, plus_key(2, utf16(std::u16string(u"a\0b", 3))),
         plus_key(2, utf16(u"a\uFFFDb")), 1},
        {"HFS+: Greek capitals fold", P, plus_key(2, utf16(u"\u03A3")), plus_key(2, utf16(u"\u03C3")), 0},
        {"HFS+: Cyrillic capitals fold", P, plus_key(2, utf16(u"\u0416")), plus_key(2, utf16(u"\u0436")), 0},
        {"HFS+: fullwidth capitals fold", P, plus_key(2, utf16(u"\uFF21")), plus_key(2, utf16(u"\uFF41")), 0},
        {"HFS+: accented Latin-1 capitals do not", P, plus_key(2, utf16(u"\u00C9")), plus_key(2, utf16(u"\u00E9")), -1},
        {"HFS+: parent decides first", P, plus_key(16, utf16(u"a")), plus_key(2, utf16(u"zzz")), 1},
        {"HFS+: thread key before its children", P, plus_key(2, {}), plus_key(2, utf16(u"a")), -1},
        {"HFSX: ABC before abc", X, plus_key(2, utf16(u"ABC")), plus_key(2, utf16(u"abc")), -1},
        {"HFSX: abc before abcd", X, plus_key(2, utf16(u"abc")), plus_key(2, utf16(u"abcd")), -1},
        {"HFSX: units compare as unsigned", X, plus_key(2, utf16(u"\u0100")), plus_key(2, utf16(u"\u00FF")), 1},
        {"HFSX: ignorables count", X, plus_key(2, utf16(u"a\u200Cb")), plus_key(2, utf16(u"ab")), 1},
        {"HFSX: equal", X, plus_key(2, utf16(u"Ab")), plus_key(2, utf16(u"Ab")), 0},
        {"HFS extents: file first", hfs_ext_key_compare_hfs, {0xFF, 0, 0, 0, 5, 0, 0}, {0, 0, 0, 0, 6, 0, 0}, -1},
        {"HFS extents: data fork before resource", hfs_ext_key_compare_hfs, {0, 0, 0, 0, 5, 0xFF, 0},
         {0xFF, 0, 0, 0, 5, 0, 0}, -1},
        {"HFS extents: then start block", hfs_ext_key_compare_hfs, {0, 0, 0, 0, 5, 1, 0}, {0, 0, 0, 0, 5, 0, 0xFF}, 1},
        {"HFS+ extents: file first", hfs_ext_key_compare_hfsplus, {0xFF, 0, 0, 0, 0, 5, 0, 0, 0, 9},
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, -1},
        {"HFS+ extents: data fork before resource", hfs_ext_key_compare_hfsplus, {0, 0, 0, 0, 0, 5, 0xFF, 0, 0, 0},
         {0xFF, 0, 0, 0, 0, 5, 0, 0, 0, 0}, -1},
        {"HFS+ extents: start blocks unsigned", hfs_ext_key_compare_hfsplus, {0, 0, 0, 0, 0, 5, 0x80, 0, 0, 0},
         {0, 0, 0, 0, 0, 5, 0x7F, 0, 0, 0}, 1},
        {"HFS+ extents: equal", hfs_ext_key_compare_hfsplus, {0, 0, 0, 0, 0, 5, 0, 0, 1, 0},
         {0, 9, 0, 0, 0, 5, 0, 0, 1, 0}, 0},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compare(c.fn, c.a, c.b), c.expected);
        EXPECT_EQ(compare(c.fn, c.b, c.a), -c.expected);
    }
}

TEST(HfsKeyCompare, NameLengthsAreClampedToTheirKeys) {
    struct Case {
        const char* what;
        hfs_key_compare_fn fn;
        std::vector<uint8_t> a, b;
        int expected;
    };
    std::vector<uint16_t> long_name(300, u'x');
    const std::vector<Case> cases = {
        // Claims 200 units but holds 3: compares as the 3 it holds.
        {"HFS+ length past the key", hfs_cat_key_compare_hfsplus, plus_key(2, utf16(u"abc"), 200),
         plus_key(2, utf16(u"abc")), 0},
        {"HFSX length past the key", hfs_cat_key_compare_hfsx, plus_key(2, utf16(u"abc"), 0xFFFF),
         plus_key(2, utf16(u"abc")), 0},
        // Holds 300 units: only the first 255 count.
        {"HFS+ past 255 units", hfs_cat_key_compare_hfsplus, plus_key(2, long_name),
         plus_key(2, std::vector<uint16_t>(255, u'x')), 0},
        {"HFSX past 255 units", hfs_cat_key_compare_hfsx, plus_key(2, long_name),
         plus_key(2, std::vector<uint16_t>(255, u'x')), 0},
        {"HFS length past the key", hfs_cat_key_compare_hfs, hfs_key(2, "abc", 31), hfs_key(2, "abc"), 0},
        {"HFS past 31 bytes", hfs_cat_key_compare_hfs, hfs_key(2, std::string(40, 'q'), 40),
         hfs_key(2, std::string(31, 'q')), 0},
        {"HFS+ key cut inside the parent", hfs_cat_key_compare_hfsplus, {0, 0}, plus_key(0, {}), 0},
        {"HFS key cut inside the parent", hfs_cat_key_compare_hfs, {0}, hfs_key(0, ""), 0},
        {"HFS+ extents key cut short", hfs_ext_key_compare_hfsplus, {0, 0, 0, 0, 0, 5},
         {0, 0, 0, 0, 0, 5, 0, 0, 0, 0}, 0},
        {"HFS extents key cut short", hfs_ext_key_compare_hfs, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compare(c.fn, c.a, c.b), c.expected);
    }
    EXPECT_EQ(hfs_unicode_compare(nullptr, 5, nullptr, 0), 0);
}

// ---- Catalogs of the independent producers ---------------------------------

void expect_strictly_increasing(const LeafKeys& walk, hfs_key_compare_fn fn, const char* what) {
    ASSERT_TRUE(walk.problem.empty()) << walk.problem;
    EXPECT_EQ(walk.keys.size(), walk.leafRecords) << what;
    ASSERT_GT(walk.keys.size(), 10u);
    for (size_t i = 1; i < walk.keys.size(); ++i) {
        const std::vector<uint8_t>& a = walk.keys[i - 1];
        const std::vector<uint8_t>& b = walk.keys[i];
        EXPECT_LT(compare(fn, a, b), 0) << what << ": keys " << i - 1 << " and " << i << " out of order";
    }
}

size_t out_of_order(const LeafKeys& walk, hfs_key_compare_fn fn) {
    size_t n = 0;
    for (size_t i = 1; i < walk.keys.size(); ++i) n += compare(fn, walk.keys[i - 1], walk.keys[i]) >= 0;
    return n;
}

TEST(HfsKeyCompare, XorrisoCatalogIsStrictlyIncreasing) {
    TempDir dir;
    const std::string img = dir.file("x.iso");
    // Names that differ only in case, accents (precomposed and combining) and
    // ignorable characters; xorriso makes colliding names unique.
    const std::vector<std::string> names = {
        "abc", "ABC", "Abd", "e", "e\xcc\x81", "\xc3\xa9", "f", "a\xe2\x80\x8c" "b", "ab", "a\xe2\x80\x8b" "b",
        "Zed", "zed", "\xc3\x84rger", "Arger", "\xce\xa3igma", "\xcf\x83igma", "\xef\xbc\xa1" "full",
        "\xd0\x96uk", "\xd0\xb6uk", "dir/Inner", "dir/inner2", "DIR2/x", "\xe2\x85\xa0" "roman",
        "\xe2\x85\xb0" "roman", "caf\xc3\xa9", "cafe", "cafz", "a\xef\xbb\xbf" "b2", "dir/sub/\xc3\x85ngstr\xc3\xb6m",
    };
    const Extent part = make_xorriso_image(dir, img, "XORDER", names);
    ASSERT_GE(part.start, 0);
    const LeafKeys walk = catalog_leaf_keys(read_file(img), uint64_t(part.start) * 512);
    expect_strictly_increasing(walk, hfs_cat_key_compare_hfsplus, "xorriso");
    // The binary order of HFSX does not fit this catalog: the walk judges.
    EXPECT_GT(out_of_order(walk, hfs_cat_key_compare_hfsx), 0u);
}

TEST(HfsKeyCompare, HformatCatalogIsStrictlyIncreasing) {
    TempDir dir;
    const std::string img = dir.file("h.img");
    // MacRoman names: case, accents (0x8E e acute, 0x80 A diaeresis), sharp s,
    // curly quotes and the no-break space.
    const std::vector<std::string> names = {
        "abc", "ABD", "Abe", "caf\x8e", "cafe", "cafz", "\x80rger", "Arger", "Zeta", "a b", "\xa7s", "ss",
        "st", "\xd2q\xd3", "\"q\"", "\x87t", "at", "aU", "Sub:", "Sub:Inner", "Sub:inner2", "Sub:\x8e", "Sub:E",
        "\xcbvi", "Avi", "\x96" "ada", "Nada", "x\xcay",
    };
    ASSERT_TRUE(make_hformat_image(dir, img, 4ull << 20, "Order", names));
    const LeafKeys walk = catalog_leaf_keys(read_file(img), 0);
    expect_strictly_increasing(walk, hfs_cat_key_compare_hfs, "hformat");
    EXPECT_GT(out_of_order(walk, [](const void* a, uint32_t la, const void* b, uint32_t lb, void*) {
                  const std::string sa(static_cast<const char*>(a), la), sb(static_cast<const char*>(b), lb);
                  return sa.compare(sb);
              }),
              0u);
}

// ---- Printers -------------------------------------------------------------

std::string printed(void (*fn)(const void*, uint32_t), const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
    testing::internal::CaptureStdout();
    fn(p.get(), uint32_t(bytes.size()));
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

void be(std::vector<uint8_t>& r, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) r[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

TEST(HfsPrinters, KeysAndExtentRecords) {
    struct Case {
        void (*fn)(const void*, uint32_t);
        std::vector<uint8_t> bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {hfs_cat_key_print_hfs, hfs_key(2, "Read Me"), "{ parent 2, name \"Read Me\" }"},
        {hfs_cat_key_print_hfs, hfs_key(0x01020304, "x", 30), "{ parent 16909060, name \"x\" }"},
        {hfs_cat_key_print_hfsplus, plus_key(19, utf16(u"caf\u00E9 \u03A3")), "{ parent 19, name \"caf\xc3\xa9 \xce\xa3\" }"},
        {hfs_cat_key_print_hfsplus, plus_key(1, {}), "{ parent 1, name \"\" }"},
        {hfs_cat_key_print_hfsplus, plus_key(2, utf16(u"ab"), 9000), "{ parent 2, name \"ab\" }"},
        {hfs_ext_key_print_hfs, {0xFF, 0, 0, 0, 3, 0x01, 0x00}, "{ forkType 0xff, fileID 3, startBlock 256 }"},
        {hfs_ext_key_print_hfsplus, {0, 0, 0, 0, 0, 4, 0, 1, 0, 0}, "{ forkType 0x0, fileID 4, startBlock 65536 }"},
        {hfs_ext_record_print_hfs, {0, 1, 0, 2, 0, 3, 0, 4, 0xFF, 0xFF, 0, 0}, "{ <1, 2> <3, 4> <65535, 0> }"},
        {hfs_ext_record_print_hfsplus,
         {0, 0, 0, 5, 0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         "{ <5, 6> <4294967295, 1> <0, 0> <0, 0> <0, 0> <0, 0> <0, 0> <0, 7> }"},
        {hfs_cat_record_print, {0, 9, 0xAB, 0xCD}, "<type    9> { 00 09 ab cd }"},
        // Too short for its layout: shown as bytes.
        {hfs_cat_record_print, {0, 1, 0, 0, 0, 5}, "<type    1> { 00 01 00 00 00 05 }"},
        {hfs_cat_record_print, {0, 3, 0xFF, 0xFE, 0, 0, 0, 2, 0, 2, 0, u'a', 0, u'b'},
         "kHFSPlusFolderThreadRecord {\n\treserved -2\n\tparentID 2\n\tnodeName \"ab\" }"},
        {hfs_cat_record_print, {0, 4, 0, 0, 0, 0, 0, 9, 0, 0},
         "kHFSPlusFileThreadRecord {\n\treserved 0\n\tparentID 9\n\tnodeName \"\" }"},
        {hfs_cat_record_print, {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 3, 'V', 'o', 'l'},
         "kHFSFolderThreadRecord {\n\treserved { 00000001 00000002 }\n\tparentID 2\n\tnodeName \"Vol\" }"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.fn, c.bytes), c.expected);
}

TEST(HfsPrinters, FolderAndFileRecords) {
    std::vector<uint8_t> folder(88, 0);
    be(folder, 0, 1, 2);
    be(folder, 2, 0x0012, 2);
    be(folder, 4, 7, 4);
    be(folder, 8, 16, 4);
    be(folder, 12, 3000000000u, 4);
    be(folder, 28, 5, 4);
    be(folder, 32, 501, 4);
    be(folder, 36, 20, 4);
    folder[40] = 0x12;
    folder[41] = 0x34;
    be(folder, 42, 0x41ED, 2);
    be(folder, 44, 9, 4);
    be(folder, 48, 1, 2);
    be(folder, 54, 4, 2);
    be(folder, 56, 0x4000, 2);
    be(folder, 62, 0xBEEF, 2);
    folder[64] = 0xA1;
    folder[79] = 0x0F;
    be(folder, 80, 0x7E, 4);
    be(folder, 84, 3, 4);
    EXPECT_EQ(printed(hfs_cat_record_print, folder),
              "kHFSPlusFolderRecord {\n\tflags 0x0012\n\tvalence 7\n\tfolderID 16\n\tcreateDate 3000000000\n"
              "\tcontentModDate 0\n\tattributeModDate 0\n\taccessDate 0\n\tbackupDate 5\n\tbsdInfo {\n"
              "\t  ownerID 501\n\t  groupID 20\n\t  adminFlags 12\n\t  ownerFlags 34\n\t  fileMode 41ed\n"
              "\t  special 9 }\n\tuserInfo {\n\t  frRect { top 1, left 0, bottom 0, right 4}\n\t  frFlags 16384\n"
              "\t  frLocation { v 0, h 0 }\n\t  opaque 0xbeef }\n\tfinderInfo { a1 00 00 00\n"
              "\t             00 00 00 00\n\t             00 00 00 00\n\t             00 00 00 0f }\n"
              "\ttextEncoding 0000007e\n\tfolderCount 3 }");

    std::vector<uint8_t> file(248, 0);
    be(file, 0, 2, 2);
    be(file, 8, 42, 4);
    be(file, 48, 0x54455854, 4);  // TEXT
    be(file, 88, 0x100000001ull, 8);
    be(file, 96, 4096, 4);
    be(file, 100, 2, 4);
    be(file, 104, 77, 4);
    be(file, 108, 2, 4);
    be(file, 168 + 16 + 56, 0xFFFFFFFF, 4);
    const std::string text = printed(hfs_cat_record_print, file);
    EXPECT_EQ(text.rfind("kHFSPlusFileRecord {\n\tflags 0000\n\treserved1 00000000\n\tfileID 42\n", 0), 0u) << text;
    EXPECT_NE(text.find("\tuserInfo {\n\t  fdType 54455854\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tdataFork {\n\t  logicalSize 4294967297\n\t  clumpSize 4096\n\t  totalBlocks 2\n"
                        "\t  extents { <77, 2>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t            <4294967295, 0> }}}"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');

    std::vector<uint8_t> hfile(102, 0);
    be(hfile, 0, 0x0200, 2);
    hfile[2] = 0x80;
    be(hfile, 4, 0x41504C54, 4);
    be(hfile, 20, 99, 4);
    be(hfile, 26, 1234, 4);
    be(hfile, 74, 0x00100003, 4);
    be(hfile, 98, 0xCAFE, 4);
    const std::string htext = printed(hfs_cat_record_print, hfile);
    EXPECT_EQ(htext.rfind("kHFSFileRecord {\n\tflags 0x0080\n\tfileType 00\n\tuserInfo {\n\t  fdType 41504c54\n", 0), 0u)
        << htext;
    EXPECT_NE(htext.find("\tfileID 99\n\tdataStartBlock 0\n\tdataLogicalSize 1234\n"), std::string::npos) << htext;
    EXPECT_NE(htext.find("\tdataExtents { <16, 3> <0, 0> <0, 0> }\n"), std::string::npos) << htext;
    EXPECT_NE(htext.find("\treserved 0000cafe }"), std::string::npos) << htext;

    std::vector<uint8_t> hfolder(70, 0);
    be(hfolder, 0, 0x0100, 2);
    be(hfolder, 4, 3, 2);
    be(hfolder, 6, 2, 4);
    be(hfolder, 66, 0xDD, 4);
    const std::string ftext = printed(hfs_cat_record_print, hfolder);
    EXPECT_EQ(ftext.rfind("kHFSFolderRecord {\n\tflags 0x0000\n\tvalence 3\n\tfolderID 2\n", 0), 0u) << ftext;
    EXPECT_NE(ftext.find("\treserved { 00000000 00000000 00000000 000000dd }}"), std::string::npos) << ftext;
    hfolder.pop_back();
    EXPECT_EQ(printed(hfs_cat_record_print, hfolder).rfind("<type  100> { 01 00 ", 0), 0u);
}

}  // namespace
