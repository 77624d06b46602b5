// The codepage interpreter and loader on small hand-assembled images.
#include "CodepageTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using namespace cptest;

namespace {

// An image whose program 0 is `program` and whose program 1 emits A.
Codepage micro(std::vector<Unit> program, std::vector<Table> tables = {}) {
    // The program must pass the loader before it can run. A refusal is recorded with EXPECT
    // because ASSERT returns without a value and cannot be used here, so a null Codepage still
    // reaches the caller.
    ImageBuilder b;
    b.to_utf8 = std::move(program);
    b.from_utf8 = {W(0x7000)};
    b.tables = std::move(tables);
    Codepage cp = parse(b.build());
    EXPECT_TRUE(cp) << fat_codepage_load_error();
    return cp;
}

// Runs f with stderr redirected and returns what it wrote. gtest allows only one stderr capture at
// a time, so f must not call stderr_of itself; other results leave f through variables captured by
// reference.
std::string stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CodepageEngine, ToyConvertsBothWaysInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian image" : "little-endian image");
        Codepage cp = parse(toy().build(big));
        ASSERT_TRUE(cp) << fat_codepage_load_error();
        // This holds on a little-endian host, where the big-endian image is the one that needs
        // swapping.
        EXPECT_EQ(cp->swapped, big);
        EXPECT_EQ(cp->number, 7001u);
        // The stored image keeps the magic bytes of its own byte order even when the codepage is
        // marked as swapped.
        EXPECT_EQ(std::memcmp(cp->image.data(), big ? "CPGE" : "EGPC", 4), 0);
        EXPECT_EQ(convert(cp.get(), 0, kToyBytes), (Result{0, kToyUtf8, uint32_t(kToyUtf8.size())}));
        EXPECT_EQ(convert(cp.get(), 1, kToyUtf8), (Result{0, kToyBytes, uint32_t(kToyBytes.size())}));
        // Every single byte and lead pair agrees with the native twin.
        Codepage native = parse(toy().build(false));
        // Policy 2 writes an unconvertible character as an escape holding its code, so equal
        // results also mean that both images refuse the same characters. 0x90 is a lead byte of
        // the toy, and the pairs run through all 256 possible trail bytes.
        for (int b = 0; b < 256; b++) {
            std::string one(1, char(b));
            ASSERT_EQ(convert(cp.get(), 0, one, 2), convert(native.get(), 0, one, 2)) << b;
            std::string pair = {char(0x90), char(b)};
            ASSERT_EQ(convert(cp.get(), 0, pair, 2), convert(native.get(), 0, pair, 2)) << b;
        }
    }
}

// Direction 0 turns codepage bytes into UTF-8, direction 1 the reverse. Policy 0 fails the call, 1
// writes U+FFFD or, into a codepage, a question mark, 2 writes an escape, 3 writes an underscore
// and 4 drops the character. The row with 77 shows that an unlisted policy drops it too.
TEST(CodepageEngine, UnconvertiblePolicies) {
    Codepage cp = parse(toy().build());
    ASSERT_TRUE(cp);
    struct Case {
        int direction;
        std::string in;
        int policy;
        Result want;
    };
    // Escapes grow by two digits at a time. Towards UTF-8, 0x83 takes two digits and the pair 90
    // 50 takes four. Towards a codepage the least is four: U+00E9 gives 00e9, U+1F601 gives 01f601
    // and U+10FFFF gives 0010ffff. The last field of a Result is the output length in bytes, so a,
    // a four-character escape and z make 6.
    const Case cases[] = {
        {0, "a\x83z", 0, {-1, "", 0}},
        {0, "a\x83z", 1, {0, "a\xef\xbf\xbdz", 5}},
        {0, "a\x83z", 2, {0, "a\\x83z", 6}},
        {0, "a\x83z", 3, {0, "a_z", 3}},
        {0, "a\x83z", 4, {0, "az", 2}},
        {0, "a\x83z", 77, {0, "az", 2}},
        {0, "\x90\x50", 2, {0, "\\x9050", 6}},         // a pair: four digits
        {1, "a\xc3\xa9z", 0, {-1, "", 0}},
        {1, "a\xc3\xa9z", 1, {0, "a?z", 3}},
        {1, "a\xc3\xa9z", 2, {0, "a\\U00e9z", 8}},
        {1, "\xe4\xb8\x82", 2, {0, "\\U4e02", 6}},
        {1, "\xf0\x9f\x98\x81", 2, {0, "\\U01f601", 8}},
        {1, "\xf4\x8f\xbf\xbf", 2, {0, "\\U0010ffff", 10}},
        {1, "a\xc3\xa9z", 3, {0, "a_z", 3}},
        {1, "a\xc3\xa9z", 4, {0, "az", 2}},
        // A lead byte at the end of the input has no trail: unconvertible.
        {0, "A\x90", 0, {-1, "", 0}},
        {0, "A\x90", 1, {0, "A\xef\xbf\xbd", 4}},
        {0, "A\x90", 2, {0, "A\\x90", 5}},
        {0, "A\x90", 3, {0, "A_", 2}},
        {0, "A\x90", 4, {0, "A", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " policy " + std::to_string(c.policy));
        Result got;
        std::string err = stderr_of([&] { got = convert(cp.get(), c.direction, c.in, c.policy); });
        EXPECT_EQ(got.rc, c.want.rc);
        // A failed call is compared by its return code alone; the text it prints under policy 0 is
        // checked after the loop.
        if (c.want.rc == 0) {
            EXPECT_EQ(got.out, c.want.out);
            EXPECT_EQ(got.length, c.want.length);
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_EQ(stderr_of([&] { convert(cp.get(), 0, "a\x83", 0); }),
              "error: unable to convert character 0x0083.\n");
    // The message gives the decoded character rather than its UTF-8 bytes: E2 82 AD is 2 << 12 | 2
    // << 6 | 0x2D, which is 0x20AD.
    EXPECT_EQ(stderr_of([&] { convert(cp.get(), 1, "\xe2\x82\xad", 0); }),
              "error: unable to convert character 0x20ad.\n");
    // A program that takes '_' for a lead byte: a dangling lead byte under
    // policy 3 is refused rather than retried forever.
    Codepage lead_ = micro({W(0x7200)});
    {
        QuietStderr quiet;
        // The underscore goes through the program in place of the failed character and fails in
        // the same way, so the substitute must not be substituted again. Policy 1 succeeds with
        // this same program, so its U+FFFD does not depend on what the program can convert.
        EXPECT_EQ(convert(lead_.get(), 0, "a", 3).rc, -1);
        EXPECT_EQ(convert(lead_.get(), 0, "a", 1), (Result{0, "\xef\xbf\xbd", 3}));
    }
    // '_' itself unconvertible under policy 3: refused, not retried forever.
    Codepage never = micro({W(0x7100)});
    // The message names the input character a, 0x61, and not the underscore, 0x5F, that failed in
    // its place.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(convert(never.get(), 0, "a", 3).rc, -1); }),
              "error: unable to convert character 0x0061.\n");
}

TEST(CodepageEngine, OutputStoresWholePiecesAndCountsAll) {
    Codepage cp = parse(toy().build());
    ASSERT_TRUE(cp);
    char buf[8];
    uint32_t len = 0;
    // Filling the buffer with X means that a terminator found later was written by the call and
    // was not there before.
    std::memset(buf, 'X', sizeof buf);
    // Four bytes hold three characters and the NUL. The length counts the whole output without the
    // NUL, so a result of 4 tells the caller that 5 bytes are needed.
    ASSERT_EQ(fat_codepage_to_utf8(cp.get(), "ABCD", 4, buf, 4, &len, 0), 0);
    EXPECT_STREQ(buf, "ABC");
    EXPECT_EQ(len, 4u);
    // A two-byte character that does not fit whole is left out, and the NUL
    // follows the stored bytes.
    std::memset(buf, 'X', sizeof buf);
    // 0x80 becomes the two bytes C3 87, but after AB only one byte is free before the NUL. The
    // length still counts both, 2 + 2 = 4.
    ASSERT_EQ(fat_codepage_to_utf8(cp.get(), "AB\x80", 3, buf, 4, &len, 0), 0);
    EXPECT_STREQ(buf, "AB");
    EXPECT_EQ(len, 4u);
    // Nothing after a piece that did not fit is stored.
    std::memset(buf, 'X', sizeof buf);
    // The z would fit in the byte left free, but storing it would give ABz, a text with a hole in
    // it. Stopping at the first piece that does not fit keeps the buffer a prefix of the full
    // output, while counting goes on to 2 + 2 + 1 = 5.
    ASSERT_EQ(fat_codepage_to_utf8(cp.get(), "AB\x80z", 4, buf, 4, &len, 0), 0);
    EXPECT_STREQ(buf, "AB");
    EXPECT_EQ(len, 5u);
    // Size 0 only counts.
    ASSERT_EQ(fat_codepage_to_utf8(cp.get(), "AB\x80", 3, nullptr, 0, &len, 0), 0);
    EXPECT_EQ(len, 4u);
    // Size 1 holds only the NUL.
    ASSERT_EQ(fat_codepage_to_utf8(cp.get(), "AB", 2, buf, 1, &len, 0), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(len, 2u);
    // Length 0: the input ends at its NUL.
    ASSERT_EQ(fat_codepage_from_utf8(cp.get(), "A\xc3\x87", 0, buf, sizeof buf, &len, 0), 0);
    EXPECT_STREQ(buf, "A\x80");
    // Only 0 asks for the input to be measured up to its NUL; a negative length is an error.
    EXPECT_EQ(fat_codepage_to_utf8(cp.get(), "A", -1, buf, sizeof buf, &len, 0), -1);
}

TEST(CodepageEngine, MalformedUtf8IsRefused) {
    Codepage cp = parse(toy().build());
    ASSERT_TRUE(cp);
    const char* bad[] = {
        "\xc0\x80",          // overlong NUL
        "\xe0\x80\x80",      // overlong
        "\xf0\x80\x80\x80",  // overlong
        "\xed\xa0\x80",      // surrogate
        "\xed\xbf\xbf",      // surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\xc3\x41",          // not a continuation byte
        "\xe2\x82",          // too short
        "\x80",              // stray continuation
        "\xf8\x88\x80\x80\x80",  // five-byte form
        "\xff",
    };
    // Policy 1 would replace a well-formed character that has no mapping, so -1 shows that
    // malformed input is not treated as merely unconvertible.
    for (const char* s : bad)
        EXPECT_EQ(convert(cp.get(), 1, s, 1).rc, -1) << testing::PrintToString(std::string(s));
    EXPECT_EQ(convert(cp.get(), 1, "\xc2\x80", 1).rc, 0);  // least two-byte value
}

// W is one 16-bit program word and D a 32-bit operand that takes up two. Several instructions keep
// a small operand in their low bits, where zero means that the operand is in the next word: 0x4041
// loads 0x41, while 0x4000 followed by 0x20AC loads 0x20AC. A return code of -2 stands for an
// error in the program itself, -1 for a character that could not be converted.
TEST(CodepageEngine, Instructions) {
    struct Case {
        const char* what;
        std::vector<Unit> program;
        std::string in;
        Result want;
    };
    // A relative branch counts from the word after the instruction, with a signed low byte. In the
    // backward branch, 0x3002 at word 0 goes to 1 + 2 = 3, which loads X, and 0x30FC at word 4
    // goes to 5 - 4 = 1, which emits it. The endless loop is 0x30FF, going from 1 - 1 back to 0.
    // In the comparison rows 0x7010 emits A only on equality; otherwise X is loaded and emitted,
    // so the output shows which path ran.
    const Case cases[] = {
        {"A = imm12", {W(0x4041), W(0x7000)}, "x", {0, "A", 1}},
        {"A = next word", {W(0x4000), W(0x20AC), W(0x7000)}, "x", {0, "\xe2\x82\xac", 3}},
        {"A = u32", {W(0x5000), D(0x1F600), W(0x7000)}, "x", {0, "\xf0\x9f\x98\x80", 4}},
        {"add imm12", {W(0x9001), W(0x7000)}, "A", {0, "B", 1}},
        {"add next word", {W(0x9000), W(0x0100), W(0x7000)}, "A", {0, "\xc5\x81", 2}},
        {"subtract", {W(0x8001), W(0x7000)}, "B", {0, "A", 1}},
        {"cmp imm12 equal", {W(0x1041), W(0x7010), W(0x4058), W(0x7000)}, "A", {0, "A", 1}},
        {"cmp imm12 above", {W(0x1041), W(0x7010), W(0x4058), W(0x7000)}, "B", {0, "X", 1}},
        {"cmp next word", {W(0x1000), W(0x0042), W(0x7010), W(0x4058), W(0x7000)}, "B", {0, "B", 1}},
        {"cmp u32", {W(0x2000), D(0x42), W(0x7010), W(0x4058), W(0x7000)}, "B", {0, "B", 1}},
        {"within", {W(0xA000), W(0x41), W(0x43), W(0x7010), W(0x4058), W(0x7000)}, "C", {0, "C", 1}},
        {"not within", {W(0xA000), W(0x41), W(0x43), W(0x7010), W(0x4058), W(0x7000)}, "D", {0, "X", 1}},
        {"within u32", {W(0xA100), D(0x41), D(0x43), W(0x7010), W(0x4058), W(0x7000)}, "A", {0, "A", 1}},
        {"absolute branch", {W(0x3803), W(0x4058), W(0x7000), W(0x7000)}, "q", {0, "q", 1}},
        {"absolute branch, next word", {W(0x3800), W(0x0004), W(0x4058), W(0x7000), W(0x7000)}, "q", {0, "q", 1}},
        {"relative branch, next word", {W(0x3000), W(0x0001), W(0x4058), W(0x7000)}, "q", {0, "q", 1}},
        {"backward branch", {W(0x3002), W(0x7000), W(0x0000), W(0x4058), W(0x30FC)}, "q", {0, "X", 1}},
        {"byte table", {W(0x8041), W(0x6001), W(0x7000)}, "B", {0, "Z", 1}},
        {"table sets C", {W(0x8041), W(0x6001), W(0x7010), W(0x4058), W(0x7000)}, "A", {0, "\x00", 1}},
        {"other table kind leaves A", {W(0x6301), W(0x7020), W(0x4058), W(0x7000)}, "q", {0, "q", 1}},
        {"table number in next word", {W(0x8041), W(0x6000), W(0x0001), W(0x7000)}, "B", {0, "Z", 1}},
        {"no-effect words", {W(0x0123), W(0xB000), W(0xF0FF), W(0x7300), W(0x7F00), W(0x7000)}, "A", {0, "A", 1}},
        {"table number beyond the offsets", {W(0x6105), W(0x7000)}, "A", {-1, "", 0}},
        {"table index beyond the table", {W(0x6101), W(0x7000)}, "\x02", {-2, "", 0}},
        {"subtract underflow", {W(0x8042), W(0x7000)}, "A", {-2, "", 0}},
        {"addition overflow", {W(0x5000), D(0xFFFFFFFF), W(0x9001), W(0x7000)}, "A", {-2, "", 0}},
        {"surrogate", {W(0x4000), W(0xD800), W(0x7000)}, "A", {-2, "", 0}},
        {"beyond Unicode", {W(0x5000), D(0x110000), W(0x7000)}, "A", {-2, "", 0}},
        {"branch out of range", {W(0x3005), W(0x7000)}, "A", {-2, "", 0}},
        {"branch before start", {W(0x30F0), W(0x7000)}, "A", {-2, "", 0}},
        {"unknown branch", {W(0x3701), W(0x7000), W(0x7000)}, "A", {-2, "", 0}},
        {"endless loop", {W(0x30FF)}, "A", {-2, "", 0}},
        {"runs past its end", {W(0x4041)}, "A", {-2, "", 0}},
        {"operand past its end", {W(0x0000), W(0x4000)}, "A", {-2, "", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Table> tables = {{0, {'Z', 'Z', 0}}};
        // The table ends up as 0, Z, 0. Programs reach it as table 1, since a zero in the number
        // field means that the number is in the next word. Subtracting 0x41 first turns the input
        // A into index 0 and B into index 1.
        tables[0].values[0] = 0;
        tables[0].values[1] = 'Z';
        Codepage cp = micro(c.program, tables);
        ASSERT_TRUE(cp);
        Result got;
        std::string err = stderr_of([&] { got = convert(cp.get(), 0, c.in, 0); });
        EXPECT_EQ(got.rc, c.want.rc);
        if (c.want.rc == 0) {
            EXPECT_EQ(got.out, c.want.out);
            // For the row that emits a NUL, the expected text is an empty string, because its
            // literal ends at once; the length of 1 is what shows that a character came out.
            EXPECT_EQ(got.length, c.want.length);
        }
        if (c.want.rc == -2) {
            EXPECT_TRUE(err.starts_with("error: ")) << err;
        }
    }
}

TEST(CodepageEngine, ConditionCodes) {
    // Branch conditions 0..6 and emit conditions 0x10..0x60 against C from
    // comparing the input with 'B'.
    struct Cond {
        unsigned branch, cc;
        bool lt, eq, gt;
    };
    const Cond conds[] = {
        {0, 0x00, true, true, true},   {1, 0x10, false, true, false},
        {2, 0x20, true, false, true},  {3, 0x30, true, true, false},
        {4, 0x40, true, false, false}, {5, 0x50, false, true, true},
        {6, 0x60, false, false, true},
    };
    // Both programs compare the input with B, 0x42. In the first, a branch taken skips the load of
    // X; in the second, a condition that holds emits before that load. Either way the input comes
    // out unchanged if the condition holds and as X if not: for condition 1, equal, the inputs A,
    // B, C give X, B, X.
    for (const Cond& k : conds) {
        Codepage br = micro({W(0x1042), W(0x3001 | k.branch << 8), W(0x4058), W(0x7000)});
        Codepage em = micro({W(0x1042), W(0x7000 | k.cc), W(0x4058), W(0x7000)});
        ASSERT_TRUE(br && em);
        const char* in[] = {"A", "B", "C"};
        const bool holds[] = {k.lt, k.eq, k.gt};
        for (int i = 0; i < 3; i++) {
            std::string want = holds[i] ? in[i] : "X";
            EXPECT_EQ(convert(br.get(), 0, in[i]).out, want) << "branch " << k.branch << " " << in[i];
            EXPECT_EQ(convert(em.get(), 0, in[i]).out, want) << "cc " << k.cc << " " << in[i];
        }
    }
    // Any other cc value holds always.
    Codepage other = micro({W(0x1042), W(0x7077), W(0x4058), W(0x7000)});
    // A is below B, so the comparison is neither equal nor above, and the input still comes out.
    EXPECT_EQ(convert(other.get(), 0, "A").out, "A");
}

TEST(CodepageEngine, EmitIntoCodepage) {
    ImageBuilder b;
    b.to_utf8 = {W(0x7000)};
    // Towards a codepage, a value above 0xFF is written as two bytes, high byte first: 0x8140
    // gives 81 40.
    b.from_utf8 = {W(0x4000), W(0x8140), W(0x7000)};
    Codepage two = parse(b.build());
    ASSERT_TRUE(two);
    EXPECT_EQ(convert(two.get(), 1, "a"), (Result{0, "\x81\x40", 2}));
    // 0x10000 needs more than two bytes. The load takes word 0 and its operand words 1 and 2, so
    // the failing emit is at pc 3.
    b.from_utf8 = {W(0x5000), D(0x10000), W(0x7000)};
    Codepage wide = parse(b.build());
    ASSERT_TRUE(wide);
    std::string err = stderr_of([&] { EXPECT_EQ(convert(wide.get(), 1, "a").rc, -2); });
    EXPECT_EQ(err, "error: bad character returned by program at pc 0003\n");
}

TEST(CodepageEngine, ProgramErrorMessages) {
    struct Case {
        std::vector<Unit> program;
        const char* message;
    };
    // The position reported is that of the failing instruction, counted in words. Some rows begin
    // with the no-effect word 0x0000 so that the right answer is 1 rather than 0; after a load
    // with a 32-bit operand the next instruction is at 3.
    const Case cases[] = {
        {{W(0x0000), W(0x8042), W(0x7000)}, "error: subtract underflow at pc 0001\n"},
        {{W(0x5000), D(0xFFFFFFFF), W(0x9001), W(0x7000)}, "error: addition overflow at pc 0003\n"},
        {{W(0x0000), W(0x3010), W(0x7000)}, "error: out-of-range branch instruction at 0001\n"},
        {{W(0x3701), W(0x7000), W(0x7000)}, "error: unknown branch instruction at 0000\n"},
        {{W(0x4000), W(0xDFFF), W(0x7000)}, "error: Unicode surrogate returned by program at pc 0002\n"},
        {{W(0x5000), D(0x110000), W(0x7000)}, "error: out of range Unicode returned by program at pc 0003\n"},
    };
    for (const Case& c : cases) {
        Codepage cp = micro(c.program);
        ASSERT_TRUE(cp);
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(convert(cp.get(), 0, "A").rc, -2); }), c.message);
    }
}

TEST(CodepageEngine, MalformedImagesAreRefused) {
    const std::vector<uint8_t> good = toy().build();
    // Each call damages a fresh copy of the good image in one field, so a refusal can only come
    // from that field. The value is stored in host byte order.
    auto with32 = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> img = good;
        std::memcpy(&img[at], &v, 4);
        return img;
    };
    auto with16 = [&](size_t at, uint16_t v) {
        std::vector<uint8_t> img = good;
        std::memcpy(&img[at], &v, 2);
        return img;
    };
    uint32_t prog0;
    // The offset array starts at byte 148, right after the header, and its first entry locates
    // program 0. The 16-bit word count patched below lies 4 bytes into that program's entry.
    std::memcpy(&prog0, &good[148], 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
    };
    const Case cases[] = {
        {"empty", {}},
        {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 147)},
        {"offsets cut off", std::vector<uint8_t>(good.begin(), good.begin() + 150)},
        {"wrong magic", with32(0, 0x12345678)},
        {"number zero", with32(8, 0)},
        {"offset count 0", with16(146, 0)},
        {"offset count 1", with16(146, 1)},
        {"offset array past the end", with16(146, 0xFFFF)},
        {"offset beyond the end", with32(148 + 8, uint32_t(good.size()))},
        {"program beyond the end", with32(148, 0xFFFFFFF0)},
        {"program in the header", with32(148, 4)},
        {"table in the offset array", with32(148 + 8, 148)},
        {"program word count past its entry", with16(prog0 + 4, 0xFFFF)},
        {"program header cut off", with32(148, uint32_t(good.size() - 3))},
    };
    for (const Case& c : cases) {
        // A raw pointer is used here, so an image accepted by mistake is still freed: EXPECT does
        // not leave the loop.
        fat_codepage* cp = fat_codepage_parse(c.image);
        EXPECT_EQ(cp, nullptr) << c.what;
        EXPECT_NE(fat_codepage_load_error(), "") << c.what;
        fat_codepage_free(cp);
    }
    // Oversized images, plain or as a small gzip stream, are refused before
    // they are read whole.
    std::vector<uint8_t> huge = good;
    // The image is valid apart from its size, one byte over the limit, so the size is the only
    // ground for refusing it.
    huge.resize(FAT_CODEPAGE_MAX_IMAGE + 1);
    EXPECT_EQ(read_memory(huge.data(), huge.size()), nullptr);
    EXPECT_EQ(fat_codepage_load_error(), "image too large");
    // Zeros compress to a tiny fraction of their length, so the limit has to apply to the inflated
    // bytes and not only to the size of the file.
    std::vector<uint8_t> bomb = gzip(std::vector<uint8_t>(4 * FAT_CODEPAGE_MAX_IMAGE));
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(read_memory(bomb.data(), bomb.size()), nullptr);
    EXPECT_EQ(fat_codepage_load_error(), "image too large");

    // A big-endian image whose last instruction lacks its operand cannot be
    // converted and is refused.
    ImageBuilder b = toy();
    // 0x4000 takes its operand from the next word, and here the program ends first. Swapping has
    // to tell 16-bit words from 32-bit operands, so a foreign image is walked instruction by
    // instruction at load time.
    b.to_utf8.push_back(W(0x4000));
    EXPECT_EQ(parse(b.build(true)), nullptr);
    EXPECT_EQ(fat_codepage_load_error(), "instruction operand past the end of its program");
    EXPECT_NE(parse(b.build(false)), nullptr);  // native: caught when run
}

TEST(CodepageEngine, LoadsPlainAndGzipFilesAndFolders) {
    TempDir dir;
    ImageBuilder b = toy();
    b.number = 7101;
    const std::vector<uint8_t> le = b.build(false);
    write_file(dir.path + "/a.codepage", le);
    b.number = 7102;
    write_file(dir.path + "/b.codepage.gz", gzip(b.build(true)));
    b.number = 7103;
    write_file(dir.path + "/x.codepage.gz", gzip(b.build(false)));
    write_file(dir.path + "/ignored.txt", le);
    write_file(dir.path + "/.codepage", le);  // too short a name
    b.number = 7104;
    write_file(dir.path + "/c.codepage", b.build(false));
    b.number = 7105;
    write_file(dir.path + "/d.codepage", b.build(false));  // same number, loaded later
    b.number = 7104;
    // This repeats the number of c.codepage in the other byte order, so the swapped flag tells
    // which of the two was found.
    write_file(dir.path + "/e.codepage.gz", gzip(b.build(true)));
    write_file(dir.path + "/bad.codepage", {'E', 'G', 'P', 'C', 0});
    std::vector<uint8_t> cut = gzip(le);
    cut.resize(cut.size() / 2);
    write_file(dir.path + "/cut.codepage.gz", cut);
    std::filesystem::create_directory(dir.path + "/dir.codepage");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a loader
    // that did not check the file type could hang.
    mkfifo((dir.path + "/fifo.codepage").c_str(), 0600);
    std::filesystem::create_symlink(dir.path + "/a.codepage", dir.path + "/link.codepage");

    // The exact text also shows that the directory, the FIFO and the names that do not match are
    // passed over without a message, and that a bad file does not stop the ones after it from
    // loading.
    std::string err = stderr_of([&] { fat_codepage_load_directory(dir.path.c_str()); });
    EXPECT_EQ(err, "unable to load codepage '" + dir.path + "/bad.codepage'\n"
                   "unable to load codepage '" + dir.path + "/cut.codepage.gz'\n");
    for (uint32_t n : {7101u, 7102u, 7103u, 7104u, 7105u}) {
        fat_codepage* cp = fat_codepage_find(n);
        ASSERT_NE(cp, nullptr) << n;
        EXPECT_EQ(convert(cp, 0, kToyBytes).out, kToyUtf8) << n;
        EXPECT_EQ(convert(cp, 1, kToyUtf8).out, kToyBytes) << n;
    }
    EXPECT_TRUE(fat_codepage_find(7102)->swapped);
    // Files load in name order and the most recently loaded image of a
    // number wins: e.codepage.gz (big-endian) over c.codepage.
    fat_codepage* e = fat_codepage_find(7104);
    EXPECT_TRUE(e->swapped);
    // New images go to the front of the list, so the next entry is the image loaded just before,
    // from d.codepage; dir.codepage sorts between the two but added nothing.
    EXPECT_EQ(e->next->number, 7105u);
    EXPECT_EQ(fat_codepage_find(7101)->image, le);  // through link.codepage
    EXPECT_EQ(fat_codepage_find(9999), nullptr);

    // Loading a single file; failures leave the list unchanged.
    fat_codepage* head = fat_codepage_find(7103);
    EXPECT_EQ(fat_codepage_load_file((dir.path + "/missing.codepage").c_str()), nullptr);
    EXPECT_EQ(fat_codepage_load_file((dir.path + "/fifo.codepage").c_str()), nullptr);
    EXPECT_EQ(fat_codepage_load_error(), "not a regular file");
    EXPECT_EQ(fat_codepage_load_file((dir.path + "/dir.codepage").c_str()), nullptr);
    EXPECT_EQ(fat_codepage_find(7103), head);
    fat_codepage* again = fat_codepage_load_file((dir.path + "/a.codepage").c_str());
    ASSERT_NE(again, nullptr);
    // The list now holds several images numbered 7101, and the lookup has to return the one just
    // loaded. The list keeps that image, so the test does not free it.
    EXPECT_EQ(fat_codepage_find(7101), again);
}
