/*
 * Checks conversions between UTF-16, UTF-8, length-prefixed strings and legacy encodings, first on
 * chosen edge cases, then against Python's codecs. The converters write into a buffer of a given
 * size and return the length without any terminator, so the tests put filler in the buffers to
 * show where writing stopped. The UTF-16 tables run in both byte orders. Python is started through
 * HVTask, and the comparisons are skipped when it gives no result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/HVTask.h"
#include "base/text_conv.h"

namespace {

// Comparing hex text instead of raw bytes makes a failed expectation readable: the byte C3 becomes
// "c3", high half first.
std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Takes two digits at a time, so "e282" gives E2 82; a leftover single digit at the end is
// ignored.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Units whose bytes are stored big- or little-endian.
std::vector<uint16_t> units(std::initializer_list<uint16_t> values, bool little) {
    // The bytes are laid down by hand and copied into the unit, so the result doesn't depend on
    // the host's byte order. 0x20AC is stored as 20 AC, or as AC 20 when little is set.
    std::vector<uint16_t> u;
    for (uint16_t v : values) {
        uint8_t b[2] = {uint8_t(little ? v : v >> 8), uint8_t(little ? v >> 8 : v)};
        uint16_t x;
        std::memcpy(&x, b, 2);
        u.push_back(x);
    }
    return u;
}

TEST(TextConv, Utf16ToUtf8Cases) {
    struct Case {
        const char* what;
        std::initializer_list<uint16_t> in;
        uint32_t outSize;
        std::string want;  // hex of the bytes before the terminator
    };
    // outSize includes the terminator, so 3 leaves two bytes for text. A character that doesn't
    // fit becomes '?' if a byte is left, and conversion goes on: the pair with outSize 4 needs
    // four bytes but has three, giving 3f, and the following A still fits as 41. A NUL unit
    // becomes C0 80, so no zero byte appears before the terminator.
    const Case cases[] = {
        {"plain", {0x0048, 0x0069}, 10, "4869"},
        {"lone high surrogate last", {0x0041, 0xD800}, 10, "413f"},
        {"high surrogate then A loses the A", {0xD800, 0x0041, 0x0042}, 10, "3f42"},
        {"NUL in the middle", {0x0041, 0x0000, 0x0042}, 10, "41c08042"},
        {"e-acute with one byte left", {0x00E9}, 2, "3f"},
        {"e-acute with room", {0x00E9}, 3, "c3a9"},
        {"three-byte character at the end", {0x0041, 0x20AC}, 3, "413f"},
        {"lone low surrogates", {0xDC00, 0xDC00}, 10, "3f3f"},
        {"low then high surrogate", {0xDFFF, 0xDBFF, 0xDFFF}, 10, "3ff48fbfbf"},
        {"pair", {0xD83D, 0xDE00}, 10, "f09f9880"},
        {"pair without room", {0xD83D, 0xDE00, 0x41}, 4, "3f41"},
        {"buffer full", {0x41, 0x42, 0x43}, 3, "4142"},
        {"empty", {}, 1, ""},
    };
    for (const auto& c : cases) {
        for (bool little : {false, true}) {
            auto u = units(c.in, little);
            // The four extra bytes keep the check at index outSize inside the vector; that byte
            // must still hold the filler.
            std::vector<char> out(c.outSize + 4, char(0x55));
            const uint32_t n = utf16_to_utf8(u.data(), uint32_t(u.size()), out.data(), c.outSize, little);
            EXPECT_EQ(hex(out.data(), n), c.want) << c.what;
            EXPECT_EQ(out[n], 0) << c.what;
            EXPECT_EQ(out[c.outSize], char(0x55)) << c.what << ": wrote past the buffer";
            // utf16be_utf8_length takes no buffer size, so it can match only where nothing was
            // cut. The cases with outSize 10 produce at most 5 bytes, well below the limit.
            if (!little && c.outSize == 10) {
                EXPECT_EQ(utf16be_utf8_length(u.data(), uint32_t(u.size())), n) << c.what;
            }
        }
    }
    // With a size of 1 there is room for the terminator alone, and it is written even when the
    // input is null with a count of 0.
    char one = 'x';
    EXPECT_EQ(utf16_to_utf8(nullptr, 0, &one, 1, 0), 0u);
    EXPECT_EQ(one, 0);
}

TEST(TextConv, Utf8ToUtf16Cases) {
    struct Case {
        const char* what;
        std::string in;
        uint32_t capacity;
        std::initializer_list<uint16_t> want;
        bool terminated;
    };
    // Capacity counts 16-bit units, and the terminator is written only if one is left over. The
    // emoji needs two units: capacity 1 gives a lone '?', 2 holds the pair unterminated, and 3
    // adds the zero. Callers must therefore rely on the returned count. A broken sequence yields
    // one '?', and the byte that broke it is read again, so E2 41 42 gives '?', A, B.
    const Case cases[] = {
        {"stray continuation byte", "\x41\x80\x42", 10, {0x41, '?', 0x42}, true},
        {"pair without room", "\xF0\x9F\x98\x80", 1, {'?'}, false},
        {"pair", "\xF0\x9F\x98\x80", 2, {0xD83D, 0xDE00}, false},
        {"pair and terminator", "\xF0\x9F\x98\x80", 3, {0xD83D, 0xDE00}, true},
        {"over-long slash", "\xC0\xAF", 10, {0x2F}, true},
        {"truncated at the end", "A\xE2\x82", 10, {0x41, '?'}, true},
        {"missing continuation resumes", "\xE2\x41\x42", 10, {'?', 0x41, 0x42}, true},
        {"FE and FF", "\xFE\xFF", 10, {'?', '?'}, true},
        {"five-byte form too large", "\xF8\x88\x80\x80\x80", 10, {'?'}, true},
        {"stops at a zero byte", std::string("AB\0C", 4), 10, {0x41, 0x42}, true},
        {"full output", "ABCD", 2, {0x41, 0x42}, false},
        {"e-acute", "\xC3\xA9", 10, {0xE9}, true},
    };
    for (const auto& c : cases) {
        for (bool little : {false, true}) {
            // 0x5555 reads the same in either byte order. Where no terminator is expected, the
            // unit after the text must still hold it.
            std::vector<uint16_t> out(c.capacity + 2, 0x5555);
            const uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(c.in.data()),
                                             uint32_t(c.in.size()), out.data(), c.capacity, little);
            auto want = units(c.want, little);
            ASSERT_EQ(n, want.size()) << c.what;
            EXPECT_EQ(hex(out.data(), n * 2), hex(want.data(), want.size() * 2)) << c.what;
            EXPECT_EQ(out[n], c.terminated ? 0 : 0x5555) << c.what;
            EXPECT_EQ(out[c.capacity], 0x5555) << c.what << ": wrote past the buffer";
        }
    }
    uint16_t u = 0x5555;
    // A null input counts as empty even with a length of 5, and the terminator is still written.
    EXPECT_EQ(utf8_to_utf16(nullptr, 5, &u, 1, 0), 0u);
    EXPECT_EQ(u, 0);
}

// The first byte holds the length, so s may have at most 255 characters; a longer length would
// lose its high bits in the cast. Ten characters make 11 bytes, the first being 10.
std::vector<uint8_t> pstr(const std::string& s) {
    std::vector<uint8_t> p(s.size() + 1);
    p[0] = uint8_t(s.size());
    for (size_t i = 0; i < s.size(); i++) p[i + 1] = uint8_t(s[i]);
    return p;
}

TEST(TextConv, PascalStrings) {
    char out[16];
    // Ten characters into ten bytes: nine kept and a terminator.
    auto ten = pstr("ABCDEFGHIJ");
    EXPECT_EQ(pstring_to_utf8(ten.data(), out, 10), 9u);
    EXPECT_STREQ(out, "ABCDEFGHI");
    EXPECT_EQ(pstring_to_utf8(ten.data(), out, 11), 10u);
    EXPECT_STREQ(out, "ABCDEFGHIJ");
    // A two-byte last character is dropped whole, never split.
    auto accented = pstr("ab\x8E");  // e-acute in MacRoman
    // The accented text takes four bytes plus the terminator. At size 4 only one byte remains for
    // the two-byte character, which is left out without a '?', unlike in utf16_to_utf8.
    EXPECT_EQ(pstring_to_utf8(accented.data(), out, 4), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(pstring_to_utf8(accented.data(), out, 5), 4u);
    EXPECT_STREQ(out, "ab\xC3\xA9");
    EXPECT_EQ(pstring_to_utf8(accented.data(), out, 1), 0u);
    EXPECT_STREQ(out, "");
    auto empty = pstr("");
    EXPECT_EQ(pstring_to_utf8(empty.data(), out, 16), 0u);
    EXPECT_STREQ(out, "");
    // Bytes that are not text in the encoding, or an encoding without a
    // converter: 0 and the buffer untouched.
    auto badSjis = pstr("\x81\x20");
    // An empty string and a refused one both return 0. The filler tells them apart, since the
    // empty string above did write a terminator.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(pstring_to_utf8_enc(badSjis.data(), out, 16, kHVTextEncodingMacJapanese), 0u);
    EXPECT_EQ(out[0], 'z');
    EXPECT_EQ(pstring_to_utf8_enc(ten.data(), out, 16, kHVTextEncodingMacArabic), 0u);
    EXPECT_EQ(out[0], 'z');
    // Other encodings.
    auto nihon = pstr("\x93\xFA\x96\x7B");  // Shift_JIS
    // Each of the two characters takes two bytes in Shift_JIS and three in UTF-8, hence 6.
    EXPECT_EQ(pstring_to_utf8_enc(nihon.data(), out, 16, kHVTextEncodingMacJapanese), 6u);
    EXPECT_STREQ(out, "\xE6\x97\xA5\xE6\x9C\xAC");
    auto cyr = pstr("\x80\xE0");  // MacCyrillic: capital A, small a
    EXPECT_EQ(pstring_to_utf8_enc(cyr.data(), out, 16, kHVTextEncodingMacCyrillic), 4u);
    EXPECT_STREQ(out, "\xD0\x90\xD0\xB0");
}

TEST(TextConv, Utf8ToLegacyEncodings) {
    uint8_t out[8];
    struct Case {
        const char* what;
        const char* in;
        uint32_t outSize;
        HVTextEncoding enc;
        std::string want;
    };
    // Here outSize is all text, with no terminator: "abcdef" at size 3 fills all three bytes. A
    // character the encoding lacks becomes '?', but invalid UTF-8 empties the whole result,
    // including the valid "ab" before the bad byte. In the Japanese case the second character
    // would need bytes 3 and 4, so size 3 yields only two bytes.
    const Case cases[] = {
        {"e-acute", "caf\xC3\xA9", 8, kHVTextEncodingMacRoman, "636166" "8e"},
        {"euro", "\xE2\x82\xAC", 8, kHVTextEncodingMacRoman, "db"},
        {"missing character", "a\xE4\xB8\xAD" "b", 8, kHVTextEncodingMacRoman, "613f62"},
        {"emoji", "\xF0\x9F\x98\x80", 8, kHVTextEncodingMacRoman, "3f"},
        {"cut at the size", "abcdef", 3, kHVTextEncodingMacRoman, "616263"},
        {"two-byte characters never split", "\xE6\x97\xA5\xE6\x9C\xAC", 3, kHVTextEncodingMacJapanese, "93fa"},
        {"invalid UTF-8", "ab\xC3", 8, kHVTextEncodingMacRoman, ""},
        {"encoded surrogate is invalid", "\xED\xA0\x80", 8, kHVTextEncodingMacRoman, ""},
        {"no converter", "abc", 8, kHVTextEncodingMacHebrew, ""},
        {"Greek alpha", "\xCE\xB1", 8, kHVTextEncodingMacGreek, "e1"},
        {"Turkish dotless i", "\xC4\xB1", 8, kHVTextEncodingMacTurkish, "dd"},
    };
    for (const auto& c : cases) {
        std::memset(out, 0x55, sizeof out);
        const uint32_t n = utf8_to_encoding(c.in, out, c.outSize, c.enc);
        EXPECT_EQ(hex(out, n), c.want) << c.what;
        // With outSize 8 the byte after the limit would lie outside the array, so only the shorter
        // cases are checked.
        if (c.outSize < sizeof out) {
            EXPECT_EQ(out[c.outSize], 0x55) << c.what;
        }
    }
    EXPECT_EQ(utf8_to_macroman(nullptr, out, 8), 0u);
}

// Runs python3 with a script; nullopt when python3 is not there.
std::optional<std::string> python(const std::string& script) {
    // env looks python3 up in PATH. If it is missing, env itself still launches and then exits
    // with an error, so the status has to be checked as well as launched.
    auto r = HVTask::run("/usr/bin/env", {"python3", "-c", script});
    if (!r.launched || r.status != 0) return std::nullopt;
    return r.standardOutput;
}

// Every byte of each Mac single-byte encoding decodes as Python's codec says,
// and encodes back to the same byte.
TEST(TextConv, MacEncodingsMatchPythonForAllBytes) {
    const std::pair<HVTextEncoding, const char*> codecs[] = {
        {kHVTextEncodingMacRoman, "mac_roman"},
        {kHVTextEncodingMacGreek, "mac_greek"},
        {kHVTextEncodingMacCyrillic, "mac_cyrillic"},
        {kHVTextEncodingMacCentralEurRoman, "mac_latin2"},
        {kHVTextEncodingMacTurkish, "mac_turkish"},
    };
    for (const auto& [enc, codec] : codecs) {
        // Line b of the output is the UTF-8 hex of byte b; for 8E in mac_roman that is "c3a9".
        auto table = python(std::string("for b in range(256):\n"
                                        "    print(bytes([b]).decode('") + codec +
                            "').encode('utf-8').hex())\n");
        if (!table) GTEST_SKIP() << "python3 not available";
        std::istringstream lines(*table);
        std::string want;
        for (int b = 0; b < 256; b++) {
            ASSERT_TRUE(std::getline(lines, want)) << codec << " " << b;
            // A one-character Pascal string. As the length is explicit, byte 0 can be decoded like
            // the others.
            const uint8_t p[2] = {1, uint8_t(b)};
            char out[8];
            const uint32_t n = pstring_to_utf8_enc(p, out, sizeof out, enc);
            EXPECT_EQ(hex(out, n), want) << codec << " byte " << b;
            if (b == 0) continue;  // a NUL ends the UTF-8 string
            const std::string utf8(out, n);
            uint8_t back[4];
            ASSERT_EQ(utf8_to_encoding(utf8.c_str(), back, sizeof back, enc), 1u) << codec << " byte " << b;
            EXPECT_EQ(back[0], b) << codec;
        }
    }
}

TEST(TextConv, Utf16MatchesPythonOnRandomStrings) {
    // The fixed seed repeats the same strings on each run. Code point 0 is left out because
    // utf8_to_utf16 stops there, and surrogates because Python refuses to encode them. An empty
    // string is printed as '-', since the stream extraction below skips blanks and would lose an
    // empty field.
    auto data = python(
        "import random\n"
        "r = random.Random(7)\n"
        "for i in range(400):\n"
        "    s = []\n"
        "    for j in range(r.randint(0, 40)):\n"
        "        k = r.random()\n"
        "        if k < 0.3: c = r.randint(1, 0x7f)\n"
        "        elif k < 0.5: c = r.randint(0x80, 0x7ff)\n"
        "        elif k < 0.75: c = r.choice([r.randint(0x800, 0xd7ff), r.randint(0xe000, 0xffff)])\n"
        "        else: c = r.randint(0x10000, 0x10ffff)\n"
        "        s.append(chr(c))\n"
        "    s = ''.join(s)\n"
        "    h = lambda b: b.hex() or '-'\n"
        "    print(h(s.encode('utf-8')), h(s.encode('utf-16-be')), h(s.encode('utf-16-le')))\n");
    if (!data) GTEST_SKIP() << "python3 not available";
    std::istringstream lines(*data);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string u8h, beh, leh;
        f >> u8h >> beh >> leh;
        if (beh == "-") beh.clear();
        if (leh == "-") leh.clear();
        const auto u8 = unhex(u8h == "-" ? "" : u8h);
        for (bool little : {false, true}) {
            const auto raw = unhex(little ? leh : beh);
            std::vector<uint16_t> u(raw.size() / 2);
            // Copying raw bytes keeps the stored order. The guard is needed because an empty
            // vector may return a null pointer, which memcpy doesn't allow even for zero bytes.
            if (!raw.empty()) std::memcpy(u.data(), raw.data(), raw.size());
            // Exactly the text plus its terminator, so this also proves that a buffer of just the
            // right size cuts nothing.
            std::vector<char> out(u8.size() + 1);
            const uint32_t n = utf16_to_utf8(u.data(), uint32_t(u.size()), out.data(), uint32_t(out.size()), little);
            ASSERT_EQ(hex(out.data(), n), hex(u8.data(), u8.size())) << line;
            if (!little) {
                ASSERT_EQ(utf16be_utf8_length(u.data(), uint32_t(u.size())), u8.size());
            }
            std::vector<uint16_t> back(u.size() + 1);
            const uint32_t m = utf8_to_utf16(u8.data(), uint32_t(u8.size()), back.data(), uint32_t(back.size()), little);
            ASSERT_EQ(hex(back.data(), m * 2), hex(raw.data(), raw.size())) << line;
        }
        count++;
    }
    // Without this count, a script that printed too few lines would pass with little or nothing
    // compared.
    EXPECT_EQ(count, 400);
}

}  // namespace
