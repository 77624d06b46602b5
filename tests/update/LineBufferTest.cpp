#include <gtest/gtest.h>

#include <random>

#include "update/HVLineBuffer.h"

namespace {

TEST(HVLineBuffer, CutsLinesAsTheyArrive) {
    HVLineBuffer b;
    b.appendBytes("a\nb", 3);
    EXPECT_EQ(b.nextLine(), "a");
    EXPECT_EQ(b.nextLine(), std::nullopt);
    EXPECT_EQ(b.nextLine(), std::nullopt);
    b.appendBytes("cd", 2);
    EXPECT_EQ(b.nextLine(), std::nullopt);
    b.appendData({'e', '\r', '\n', '\n', 'f', '\n'});
    EXPECT_EQ(b.nextLine(), "bcde\r");
    EXPECT_EQ(b.nextLine(), "");
    EXPECT_EQ(b.nextLine(), "f");
    EXPECT_EQ(b.nextLine(), std::nullopt);
}

TEST(HVLineBuffer, InvalidUTF8LineIsRemovedAndAnsweredAsNone) {
    HVLineBuffer b;
    std::string input = "\xff\xfe\n\xc3\xa9t\xc3\xa9\n\xed\xa0\x80\n\xc0\xaf\nok\n";
    b.appendBytes(input.data(), input.size());
    EXPECT_EQ(b.nextLine(), std::nullopt);
    EXPECT_EQ(b.nextLine(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(b.nextLine(), std::nullopt);  // a surrogate
    EXPECT_EQ(b.nextLine(), std::nullopt);  // an overlong form
    EXPECT_EQ(b.nextLine(), "ok");
}

TEST(HVLineBuffer, TellsNoLineYetFromADroppedLine) {
    HVLineBuffer b;
    std::string input = "/dev/disk1\tApple_HFS\n\xff bad\n/dev/disk2s1\tApple_HFS\t/Volumes/Q\npart";
    b.appendBytes(input.data(), input.size());
    std::vector<std::string> lines;
    std::vector<HVLineBuffer::Status> seen;
    std::string line;
    for (HVLineBuffer::Status s; (s = b.readLine(line)) != HVLineBuffer::Status::NoLineYet;) {
        seen.push_back(s);
        if (s == HVLineBuffer::Status::Line) lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"/dev/disk1\tApple_HFS", "/dev/disk2s1\tApple_HFS\t/Volumes/Q"}));
    EXPECT_EQ(seen, (std::vector<HVLineBuffer::Status>{HVLineBuffer::Status::Line,
                                                       HVLineBuffer::Status::InvalidLineDropped,
                                                       HVLineBuffer::Status::Line}));
    EXPECT_EQ(b.pendingLength(), 4u);  // "part" waits for its newline
    b.appendBytes("\n", 1);
    EXPECT_EQ(b.readLine(line), HVLineBuffer::Status::Line);
    EXPECT_EQ(line, "part");
    EXPECT_EQ(b.readLine(line), HVLineBuffer::Status::NoLineYet);
    EXPECT_EQ(b.pendingLength(), 0u);
}

// Megabytes of lines arriving in pieces of random size, read between the
// pieces: every line comes out once, in order, and the taken bytes do not
// pile up in the buffer.
TEST(HVLineBuffer, PiecesOfAnyLengthGiveTheSameLines) {
    std::mt19937 rng(7);
    std::string text;
    std::vector<std::string> want;
    while (text.size() < (3u << 20)) {
        std::string l(rng() % (rng() % 8 == 0 ? 5000 : 40), 'a');
        for (char& c : l) c = char('a' + rng() % 26);
        if (rng() % 50 == 0) l += "\xc3\xa9\r";
        want.push_back(l);
        text += l + "\n";
    }
    text += "tail";
    HVLineBuffer b;
    std::vector<std::string> got;
    size_t largestPending = 0;
    for (size_t at = 0; at < text.size();) {
        size_t n = std::min<size_t>(text.size() - at, 1 + rng() % 9000);
        b.appendBytes(text.data() + at, n);
        at += n;
        largestPending = std::max(largestPending, b.pendingLength());
        while (auto line = b.nextLine()) got.push_back(*line);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(b.pendingLength(), 4u);
    EXPECT_LT(largestPending, 20000u);
}

}  // namespace
