// Mapping pairs and LZNT1 chunks against worked examples: the published
// LZNT1 example, hand-made chunks at the displacement/length split, and
// the NTFS mapping-pair encoding rules.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libntfs/compress.h"
#include "libntfs/runs.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string decompress(const Bytes& chunk, uint32_t want, int* rc) {
    std::string out(want, '\0');
    const uint8_t* next = nullptr;
    uint32_t produced = 0;
    *rc = ntfs_lznt1_decompress_chunk(chunk.data(), uint32_t(chunk.size()), reinterpret_cast<uint8_t*>(out.data()),
                                      want, &next, &produced);
    if (*rc == 0) out.resize(produced);
    return out;
}

Bytes chunk(const Bytes& body) {
    const uint16_t header = uint16_t(0xB000 | (body.size() + 2 - 3));
    Bytes c(body.size() + 2);
    c[0] = uint8_t(header);
    c[1] = uint8_t(header >> 8);
    std::copy(body.begin(), body.end(), c.begin() + 2);
    return c;
}

// Literals in groups of eight under zero flag bytes.
Bytes literals(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 8) {
        b.push_back(0);
        for (size_t j = i; j < s.size() && j < i + 8; ++j) b.push_back(uint8_t(s[j]));
    }
    return b;
}

TEST(Lznt1, PublishedExampleDecodes) {
    // Microsoft's published LZNT1 example (MS-XCA): 142 bytes of
    // text (with its NUL) in one 59-byte chunk.
    const Bytes packed = {0x38, 0xb0, 0x88, 0x46, 0x23, 0x20, 0x00, 0x20, 0x47, 0x20, 0x41, 0x00, 0x10, 0xa2, 0x47,
                          0x01, 0xa0, 0x45, 0x20, 0x44, 0x00, 0x08, 0x45, 0x01, 0x50, 0x79, 0x00, 0xc0, 0x45, 0x20,
                          0x05, 0x24, 0x13, 0x88, 0x05, 0xb4, 0x02, 0x4a, 0x44, 0xef, 0x03, 0x58, 0x02, 0x8c, 0x09,
                          0x16, 0x01, 0x48, 0x45, 0x00, 0xbe, 0x00, 0x9e, 0x00, 0x04, 0x01, 0x18, 0x90, 0x00};
    const std::string text = std::string(
                                 "F# F# G A A G F# E D D E F# F# E E F# F# G A A G F# E D D E F# E D D E E F# D E F# "
                                 "G F# D E F# G F# E D E A F# F# G A A G F# E D D E F# E D D") +
                             std::string(1, '\0');
    ASSERT_EQ(text.size(), 142u);
    int rc = 0;
    EXPECT_EQ(decompress(packed, 4096, &rc), text);
    EXPECT_EQ(rc, 0);

    // Inside a compression unit the rest of the unit reads as zeros.
    std::vector<uint8_t> unit(8192, 0xEE);
    Bytes data = packed;
    data.push_back(0);
    data.push_back(0);
    ASSERT_EQ(ntfs_lznt1_decompress_unit(data.data(), uint32_t(data.size()), unit.data(), 8192), 0);
    EXPECT_EQ(std::string(unit.begin(), unit.begin() + 142), text);
    EXPECT_TRUE(std::all_of(unit.begin() + 142, unit.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Lznt1, BackReferenceSplitFollowsTheOutputPosition) {
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const struct {
        const char* what;
        size_t before;      // literals before the reference
        uint16_t token;
        std::string want;   // bytes the reference adds
    } cases[] = {
        // 16 bytes out: 4 displacement bits, 12 length bits.
        {"at 16, back 16, 3 bytes", 16, uint16_t((15 << 12) | 0), "ABC"},
        {"at 16, back 1, 5 bytes (overlapping)", 16, uint16_t((0 << 12) | 2), "PPPPP"},
        // 17 bytes out: 5 displacement bits, 11 length bits.
        {"at 17, back 17, 3 bytes", 17, uint16_t((16 << 11) | 0), "ABC"},
        {"at 17, back 2, 4 bytes", 17, uint16_t((1 << 11) | 1), "PQPQ"},
        // 33 bytes out: 6 displacement bits.
        {"at 33, back 33, 3 bytes", 33, uint16_t((32 << 10) | 0), "ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string prefix;
        while (prefix.size() < c.before) prefix += abc;
        prefix.resize(c.before);
        Bytes body = literals(prefix.substr(0, c.before - c.before % 8));
        const std::string tail = prefix.substr(c.before - c.before % 8);
        body.push_back(uint8_t(1u << tail.size()));
        for (char ch : tail) body.push_back(uint8_t(ch));
        body.push_back(uint8_t(c.token));
        body.push_back(uint8_t(c.token >> 8));
        int rc = -1;
        EXPECT_EQ(decompress(chunk(body), 4096, &rc), prefix + c.want);
        EXPECT_EQ(rc, 0);
    }
}

TEST(Lznt1, MalformedChunksAreRefused) {
    Bytes stored = {0xFF, 0x3F};
    for (int i = 0; i < 4096; ++i) stored.push_back(uint8_t(i * 7));
    int rc = -1;
    EXPECT_EQ(decompress(stored, 4096, &rc).size(), 4096u);
    EXPECT_EQ(rc, 0);

    Bytes short_stored = stored;
    short_stored.resize(3000);
    Bytes stored_wrong_size = stored;
    stored_wrong_size[0] = 0xFE;
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"reference before any output", chunk({0x01, 0x00, 0x00})},
        {"reference further back than the output", chunk({0x02, 'A', 0x00, 0x10})},
        {"token cut off", chunk({0x02, 'A', 0x00})},
        {"chunk longer than the data", Bytes{0x20, 0xB0, 0x00, 'A'}},
        {"header only", Bytes{0x05}},
        {"stored chunk cut short", short_stored},
        {"stored chunk of another size", stored_wrong_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decompress(c.bytes, 4096, &rc);
        EXPECT_EQ(rc, -1);
    }
    std::vector<uint8_t> unit(4096);
    Bytes bad = chunk({0x01, 0x00, 0x00});
    EXPECT_EQ(ntfs_lznt1_decompress_unit(bad.data(), uint32_t(bad.size()), unit.data(), 4096), -1);
}

TEST(MappingPairs, EncodeAndDecodeByTheMinimalSignedRule) {
    const struct {
        const char* what;
        ntfs_run run;       // absolute LCN
        uint64_t previous;  // running LCN before it
        Bytes bytes;
    } cases[] = {
        {"first run at 100", {100, 8}, 0, {0x11, 0x08, 0x64}},
        {"back to 50", {50, 16}, 100, {0x11, 0x10, 0xCE}},
        {"128 clusters on to 150", {150, 128}, 50, {0x12, 0x80, 0x00, 0x64}},
        {"sparse", {kNTFSSparseLCN, 5}, 150, {0x01, 0x05}},
        {"+150 after the sparse run", {300, 1}, 150, {0x21, 0x01, 0x96, 0x00}},
        {"-200 needs 0xFF", {100, 1}, 300, {0x21, 0x01, 0x38, 0xFF}},
        {"-128 fits one byte", {172, 1}, 300, {0x11, 0x01, 0x80}},
        {"a 32-bit count", {1ull << 33, 0x12345678}, 0, {0x54, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x02}},
    };
    Bytes all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[32];
        const int n = ntfs_run_encode(&c.run, buf, sizeof buf, c.previous);
        ASSERT_GT(n, 0);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        EXPECT_EQ(ntfs_run_encode(&c.run, buf, uint32_t(n - 1), c.previous), -1);
        ntfs_run back{};
        ASSERT_EQ(ntfs_run_decode(c.bytes.data(), uint32_t(c.bytes.size()), &back), n);
        EXPECT_EQ(back.count, c.run.count);
        EXPECT_EQ(back.lcn == kNTFSSparseLCN ? back.lcn : c.previous + back.lcn, c.run.lcn);
    }
    const struct {
        const char* what;
        Bytes bytes;
        int result;
    } damaged[] = {
        {"nine LCN bytes", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
        {"nine count bytes", {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
        {"pair running past its attribute", {0x31, 0x05, 0x10}, -1},
        {"count of zero ends the list", {0x11, 0x00, 0x10}, 0},
        {"end marker", {0x00}, 0},
        {"no room at all", {}, 0},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        ntfs_run run{};
        EXPECT_EQ(ntfs_run_decode(d.bytes.data(), uint32_t(d.bytes.size()), &run), d.result);
    }
}

}  // namespace
