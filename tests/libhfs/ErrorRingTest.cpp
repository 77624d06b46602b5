// The per-thread error ring, message formatting from 64-bit words, the log
// line of a recorded error, the debug switch and the assertion hooks.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/HVException.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

namespace {

std::string pointer_text(uint64_t p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(uintptr_t(p)));
    return buf;
}

// Captures the system-log lines of the HFS sink.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [this](const std::string& line) { lines.push_back(line); };
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~LogCapture() { hv_set_engine_log_hooks({}); }
};

struct FormatCase {
    uint32_t code;
    std::vector<uint64_t> words;
    std::string expected;
};

TEST(HfsErrorFormat, MessagesFillFromOneWordPerConversion) {
    const uint64_t big = 0x123456789ABCull;  // past 32 bits
    const uint64_t ptr = 0x7FFDDEADBEE8ull;  // a 64-bit address
    const std::vector<FormatCase> cases = {
        {0, {}, "No error"},
        {2, {uint64_t(int64_t(-12))}, "Unable to initialise mutex (errno -12)"},
        {4, {5, big, 512}, "Unable to read volume header (errno 5, offset 20015998343868, cklen 512)"},
        {5, {0x1234}, "Unrecognised volume header (drSigWord 1234)"},
        {6, {0x482B, 5}, "Unsupported HFS+ version (drSigWord 482b, version 5)"},
        {7, {1ull << 40, (1ull << 40) + 1},
         "Volume size smaller than computed size (size 1099511627776, computed 1099511627777)"},
        {13, {0xDEADBEEF, 0x1}, "The journal header is corrupt (checksum deadbeef, should be 00000001)"},
        {16, {28, big, ptr, 4096},
         "Unable to read data (errno 28, offset 20015998343868, buffer " + pointer_text(ptr) + ", bytes 4096)"},
        {20, {5, ptr}, "fsync() failed during journal header flush (errno 5, cache " + pointer_text(ptr) + ")"},
        {31, {30, 1024, ptr, 512},
         "Unable to write volume header (errno 30, offset 1024, buffer " + pointer_text(ptr) + ", bytes 512)"},
        {54, {0xFFFFFFFFFFull, 3, 7, 4096, 5},
         "Disk block move failed (from 1099511627775, to 3, blocks 7, size 4096, errno 5)"},
        {79, {0, 0}, "Unable to obtain hot file record from hot files btree (length 0, data " + pointer_text(0) + ")"},
        {125, {'x'}, "Bad mode specifier 'x'"},
        {156, {0x100000000ull, 2}, "Unable to truncate journal file (current block count 4294967296, we want 2)"},
        // A 32-bit conversion takes the low half of its word.
        {61, {0x100000007ull, 16, uint64_t(int64_t(-1))},
         "Unable to find the extent for block 7 of file with CNID 16 (iterator error -1)"},
    };
    for (const FormatCase& c : cases) {
        std::vector<uint64_t> words = c.words;
        words.resize(HFS_ERROR_MAX_ARGS);
        EXPECT_EQ(hfs_format_words(hfs_error_format(c.code), words.data(), HFS_ERROR_MAX_ARGS), c.expected)
            << "code " << c.code;
    }
}

TEST(HfsErrorFormat, UnknownCodesPrintAllSixteenWords) {
    const char* unknown = hfs_error_format(157);
    EXPECT_EQ(unknown, hfs_error_format(0xFFFFFFFFu));
    EXPECT_STREQ(unknown,
                 "Unknown error\n  %08x %08x %08x %08x\n  %08x %08x %08x %08x\n"
                 "  %08x %08x %08x %08x\n  %08x %08x %08x %08x\n");
    EXPECT_STREQ(hfs_error_format(156), "Unable to truncate journal file (current block count %llu, we want %llu)");
    uint64_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = 0xA0000000ull + uint64_t(i) + (uint64_t(i) << 36);
    EXPECT_EQ(hfs_format_words(unknown, words, 16),
              "Unknown error\n  a0000000 a0000001 a0000002 a0000003\n  a0000004 a0000005 a0000006 a0000007\n"
              "  a0000008 a0000009 a000000a a000000b\n  a000000c a000000d a000000e a000000f\n");
}

TEST(HfsErrorFormat, EveryCodeHasItsOwnMessageWithinSixteenWords) {
    std::set<std::string> seen;
    for (uint32_t code = 0; code < HFS_ERROR_MESSAGE_COUNT; ++code) {
        const char* f = hfs_error_format(code);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(std::string(f), std::string(hfs_error_format(157))) << code;
        seen.insert(f);
        int conversions = 0;
        for (const char* p = f; *p; ++p)
            if (*p == '%' && p[1] != '%') ++conversions;
        EXPECT_LE(conversions, 16) << code;
        // A message filled from zero words neither crashes nor keeps a conversion.
        const uint64_t zeros[16] = {};
        EXPECT_EQ(hfs_format_words(f, zeros, 16).find('%'), std::string::npos) << code;
    }
    EXPECT_EQ(seen.size(), size_t(HFS_ERROR_MESSAGE_COUNT));
}

TEST(HfsErrorFormat, PercentSignsAndMissingWords) {
    const uint64_t w[] = {7};
    EXPECT_EQ(hfs_format_words("100%% of %u, then %u", w, 1), "100% of 7, then 0");
    EXPECT_EQ(hfs_format_words("trailing %", w, 1), "trailing %");
    EXPECT_EQ(hfs_format_words("%-5u|%5x|%s", w, 1), "7    |    0|%s");
}

TEST(HfsErrorRing, FirstErrorLandsInSlotZeroAndTheSixtyFifthWrapsOntoIt) {
    LogCapture log;
    hfs_clear_errors();
    EXPECT_EQ(hfs_error_ring_index(), 63u);
    EXPECT_EQ(HFS_ERROR(21, 5), -1);
    EXPECT_EQ(hfs_error_ring_index(), 0u);
    EXPECT_EQ(hfs_error_ring()[0].code, 21u);
    for (uint32_t i = 1; i < 64; ++i) HFS_ERROR(22, i, 3);
    EXPECT_EQ(hfs_error_ring_index(), 63u);
    EXPECT_EQ(hfs_error_ring()[0].code, 21u);
    HFS_ERROR(97);
    EXPECT_EQ(hfs_error_ring_index(), 0u);
    EXPECT_EQ(hfs_error_ring()[0].code, 97u);
    EXPECT_EQ(hfs_last_error(), 97u);
    EXPECT_EQ(log.lines.size(), 65u);
}

// Walks back from the newest entry as the support object does: at most
// `limit` entries, stopping at a zeroed slot or after a full turn.
std::vector<uint32_t> walk_back(uint32_t limit) {
    std::vector<uint32_t> codes;
    const hfs_error_entry* ring = hfs_error_ring();
    uint32_t i = hfs_error_ring_index();
    for (uint32_t n = 0; n < limit && n < HFS_ERROR_RING_SIZE; ++n) {
        if (ring[i].code == 0) break;
        codes.push_back(ring[i].code);
        i = i == 0 ? HFS_ERROR_RING_SIZE - 1 : i - 1;
    }
    return codes;
}

TEST(HfsErrorRing, ReaderStopsAtTheZeroedSlotAndEntriesKeepSiteAndWords) {
    LogCapture log;
    hfs_clear_errors();
    HFS_ERROR(28);
    const uint32_t line = __LINE__ + 1;
    HFS_ERROR(17, 5, 0x1122334455ull, reinterpret_cast<void*>(uintptr_t(0xABCDEF012345ull)), 8192u);
    EXPECT_EQ(walk_back(4), (std::vector<uint32_t>{17, 28}));
    const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
    EXPECT_STREQ(e.file, "ErrorRingTest.cpp");
    EXPECT_EQ(e.line, line);
    EXPECT_EQ(e.args[1], 0x1122334455ull);
    EXPECT_EQ(e.args[2], 0xABCDEF012345ull);
    EXPECT_EQ(hfs_error_message(e),
              "Unable to write data (errno 5, offset 73588229205, buffer " + pointer_text(0xABCDEF012345ull) +
                  ", bytes 8192)");
    EXPECT_EQ(hfs_last_error_args()[3], 8192u);
    // The log line: site, caller, code, then the filled message.
    ASSERT_EQ(log.lines.size(), 2u);
    const std::string expected = "HFS error: ErrorRingTest.cpp:" + std::to_string(line) + " (from " +
                                 pointer_text(uint64_t(uintptr_t(e.caller))) + "): (17) " + hfs_error_message(e);
    EXPECT_EQ(log.lines[1], expected);

    // A full ring walks back 64 entries and no further.
    for (int i = 0; i < 70; ++i) HFS_ERROR(60, i, 1);
    EXPECT_EQ(walk_back(100).size(), 64u);
}

TEST(HfsErrorRing, WordsBeyondTheCountKeepTheSlotsOldValues) {
    LogCapture log;
    hfs_clear_errors();
    HFS_ERROR(6, 1, 2);
    for (uint32_t i = 1; i < 64; ++i) HFS_ERROR(21, 4);
    HFS_ERROR(5, 3);  // one word: slot 0's second word stays
    EXPECT_EQ(hfs_error_ring_index(), 0u);
    EXPECT_EQ(hfs_error_ring()[0].args[0], 3u);
    EXPECT_EQ(hfs_error_ring()[0].args[1], 2u);
    EXPECT_EQ(hfs_last_error_args()[0], 3u);
    EXPECT_EQ(hfs_last_error_args()[1], 2u);
    hfs_clear_errors();
    for (uint32_t w = 0; w < HFS_ERROR_MAX_ARGS; ++w) EXPECT_EQ(hfs_error_ring()[0].args[w], 0u);
}

TEST(HfsErrorRing, ClearingKeepsTheLastErrorAndThreadsAreApart) {
    LogCapture log;
    hfs_clear_errors();
    HFS_ERROR(32);
    hfs_clear_errors();
    EXPECT_EQ(hfs_last_error(), 32u);
    EXPECT_EQ(hfs_error_ring()[hfs_error_ring_index()].code, 0u);

    uint32_t other_before = 99, other_after = 99, other_index = 0;
    uint64_t other_word = 99;
    std::thread t([&] {
        other_before = hfs_last_error();
        other_word = hfs_last_error_args()[0];
        other_index = hfs_error_ring_index();
        HFS_ERROR(48);
        other_after = hfs_last_error();
    });
    t.join();
    EXPECT_EQ(other_before, 0u);
    EXPECT_EQ(other_word, 0u);
    EXPECT_EQ(other_index, 63u);
    EXPECT_EQ(other_after, 48u);
    EXPECT_EQ(hfs_last_error(), 32u);
}

TEST(HfsErrorRing, VariadicRecordingTakesWholeWords) {
    LogCapture log;
    hfs_clear_errors();
    EXPECT_EQ(hfs_error(7, 12, "/some/folder/file.cpp", nullptr, 2, uint64_t(1) << 33, uint64_t(3)), -1);
    const hfs_error_entry& e = hfs_error_ring()[0];
    EXPECT_STREQ(e.file, "file.cpp");
    EXPECT_EQ(hfs_error_message(e), "Volume size smaller than computed size (size 8589934592, computed 3)");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "HFS error: file.cpp:12 (from " + pointer_text(0) + "): (7) " + hfs_error_message(e));
}

TEST(HfsDebug, WritesNothingUntilItsBitIsSet) {
    LogCapture log;
    hfs_debug(HFSDF_EXTENTS, "extent %u moved", 4u);
    EXPECT_TRUE(log.lines.empty());
    hfs_set_debug_flags(HFSDF_EXTENTS);
    hfs_debug(1, "other bit %u", 1u);
    EXPECT_TRUE(log.lines.empty());
    hfs_debug(HFSDF_EXTENTS, "extent %u moved", 4u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "HFS error: extent 4 moved");
    hfs_set_debug_flags(0);
    EXPECT_EQ(hfs_debug_flags.load(), HFSDF_EXTENTS);  // bits are only ever added
}

TEST(HfsAssert, BrokenInvariantsRaiseThroughTheExceptionBase) {
    struct Case {
        void (*fail)();
        std::string reason;
    };
    const Case cases[] = {
        {[] { hfs_assert_failed("count > 0", "grow", 42, "hfs_file.cpp"); },
         "Assertion count > 0 failed in grow (hfs_file.cpp:42)"},
        {[] { bt_assert_failed("node != 0", "split", 7, "btree.cpp"); },
         "Assertion node != 0 failed in split (btree.cpp:7)"},
    };
    for (const Case& c : cases) {
        try {
            c.fail();
            ADD_FAILURE() << "no exception";
        } catch (const HVException& e) {
            EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
    int zero = 0;
    EXPECT_THROW(HFS_ASSERT(zero == 1), HVException);
    EXPECT_NO_THROW(HFS_ASSERT(zero == 0));
}

}  // namespace
