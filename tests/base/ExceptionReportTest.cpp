// Throw back-traces, their symbols, and the exception report's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/HVException.h"
#include "base/HVExceptionReport.h"
#include "base/HVSymbolizer.h"
#include "base/HVThrowRecorder.h"
#include "base/FakeMailClient.h"
#include "testkit/Tools.h"

// Throwers with names the back-traces must show.
namespace exceptiontest {

// Kept out of line so that the function has a frame of its own for the back-trace to name.
__attribute__((noinline)) int readPastTheEnd(const std::vector<int>& values, size_t index) {
    return values.at(index) + 1;
}

// The worker and round make each message distinct, while the back-trace shows the same function
// for every thread.
__attribute__((noinline)) void throwFromWorker(int worker, int round) {
    throw std::runtime_error("worker " + std::to_string(worker) + " round " + std::to_string(round));
}

// throwDeep(400) nests 401 calls before the throw, since depth 0 is a call too.
__attribute__((noinline)) int throwDeep(int depth) {
    if (depth == 0) throw std::runtime_error("deep");
    int r = throwDeep(depth - 1);
    asm volatile("" : "+r"(r));  // a real frame per call, also when optimised
    return r + 1;
}

__attribute__((noinline)) void throwNamed() { throw HVException("UnimplementedMethod", "no such method"); }

}  // namespace exceptiontest

// C linkage gives a symbol without C++ mangling, which the symbolizer must return as it stands.
extern "C" __attribute__((noinline)) int exceptiontest_c_function(int x) { return x * 3 + 1; }

namespace {

// Looks for a part of the text, because a symbol's text also carries its offset, module and source
// line.
bool anySymbolHas(const std::vector<std::string>& symbols, const std::string& text) {
    for (const auto& s : symbols)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

// The returned pointer keeps the exception alive after the handler ends, and with it the throw
// record. A thrower that returns normally gives null. Lambdas without captures convert to the
// plain function pointer.
std::exception_ptr caughtFrom(void (*thrower)()) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

// The standard library's own throw (vector::at) is recorded, and the
// report's info names the exception, its reason and the demangled thrower.
TEST(ThrowRecorder, RecordsTheStandardLibrarysThrowWithTheThrowingFunction) {
    std::vector<int> values{1, 2, 3};
    std::exception_ptr caught;
    try {
        exceptiontest::readPastTheEnd(values, 7);
    } catch (const std::out_of_range&) {
        // Holding the exception here keeps its record available after the handler; the record goes
        // when the exception is freed.
        caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    HVExceptionInfo info = HVExceptionInfo::fromException(caught);
    EXPECT_EQ(info.name, "std::out_of_range");
    // The wording belongs to the standard library, so only the index is looked for.
    EXPECT_NE(info.reason.find("7"), std::string::npos) << info.reason;
    ASSERT_TRUE(info.backtraceRecorded);
    // Turns the recorded addresses into texts, one per frame, which the size check below relies
    // on.
    info.symbolize();
    ASSERT_EQ(info.symbols.size(), info.backtrace.size());
    // The demangled name spells out the default allocator and shows size_t as unsigned long, so
    // the text depends on the platform's types.
    EXPECT_TRUE(anySymbolHas(info.symbols,
                             "exceptiontest::readPastTheEnd(std::vector<int, std::allocator<int> > const&, unsigned long)"))
        << info.description();
    // The innermost frame is the library's thrower, not the hook.
    EXPECT_NE(info.symbols[0].find("libstdc++"), std::string::npos) << info.symbols[0];
    EXPECT_TRUE(anySymbolHas(info.symbols, "ExceptionReportTest.cpp:")) << info.description();
}

TEST(ThrowRecorder, NamesProjectExceptionsAndForeignObjects) {
    HVExceptionInfo named = HVExceptionInfo::fromException(caughtFrom(exceptiontest::throwNamed));
    EXPECT_EQ(named.name, "UnimplementedMethod");
    EXPECT_EQ(named.reason, "no such method");
    EXPECT_TRUE(named.backtraceRecorded);

    // A thrown int has no what(), so the type gives the name and the reason stays empty.
    HVExceptionInfo number = HVExceptionInfo::fromException(caughtFrom([] { throw 42; }));
    EXPECT_EQ(number.name, "int");
    EXPECT_EQ(number.reason, "");
    EXPECT_TRUE(number.backtraceRecorded);

    // An exception made without a throw has no record, and says so.
    HVExceptionInfo made = HVExceptionInfo::fromException(std::make_exception_ptr(std::logic_error("made")));
    EXPECT_EQ(made.name, "std::logic_error");
    // make_exception_ptr may be implemented with a throw inside, which would leave a record, so
    // the text is checked only when there is none.
    if (!made.backtraceRecorded) {
        EXPECT_NE(made.description().find("no backtrace recorded"), std::string::npos);
    }
}

// A rethrow (throw;, rethrow_exception on another thread) keeps the record
// of the original throw, until the exception is freed.
TEST(ThrowRecorder, ARethrowKeepsTheOriginalThrowersRecord) {
    std::exception_ptr caught;
    try {
        try {
            exceptiontest::throwFromWorker(0, 0);
        } catch (...) {
            throw;
        }
    } catch (...) {
        caught = std::current_exception();
    }
    // Looked up after both handlers have ended; caught alone keeps the exception alive by now.
    const auto first = HVThrowRecorder::recordFor(caught);
    ASSERT_TRUE(first);
    std::optional<HVThrowRecorder::Record> again;
    // The rethrow runs on another thread to show that the record belongs to the exception and not
    // to the thread. The join makes it right to read again afterwards.
    std::thread([&] {
        try {
            std::rethrow_exception(caught);
        } catch (...) {
            again = HVThrowRecorder::recordFor(std::current_exception());
        }
    }).join();
    ASSERT_TRUE(again);
    // The same sequence number means that neither rethrow was recorded as a new throw.
    EXPECT_EQ(again->sequence, first->sequence);
    EXPECT_EQ(again->frames, first->frames);
    EXPECT_TRUE(anySymbolHas(hv_symbols_for_addresses(first->frames), "exceptiontest::throwFromWorker(int, int)"));
    // The record goes when the runtime frees the exception.
    const void* object = HVThrowRecorder::thrownObject(caught);
    // This drops the last reference, so the runtime frees the exception here and the record must
    // be gone on the next line.
    caught = nullptr;
    EXPECT_FALSE(HVThrowRecorder::recordFor(object));
}

// A deep stack keeps its innermost frames, the thrower first.
TEST(ThrowRecorder, DeepStacksKeepTheInnermostFrames) {
    std::optional<HVThrowRecorder::Record> record;
    try {
        exceptiontest::throwDeep(400);
    } catch (...) {
        // The record is kept in an optional outside the handler, so its frames can be examined
        // after the exception is freed.
        record = HVThrowRecorder::recordFor(std::current_exception());
    }
    ASSERT_TRUE(record);
    // The recursion is deeper than the limit, so the list is cut at exactly kMaxFrames. The first
    // and last kept frames are both in throwDeep, which shows that the cut drops the outer
    // callers.
    EXPECT_EQ(record->frames.size(), HVThrowRecorder::kMaxFrames);
    const auto symbols = hv_lookup_symbols(record->frames);
    // (An optimised build names the throwing part "... [clone .cold]".)
    EXPECT_EQ(symbols.front().function.rfind("exceptiontest::throwDeep(int)", 0), 0u) << symbols.front().function;
    EXPECT_EQ(symbols.back().function, "exceptiontest::throwDeep(int)");
}

// Threads throwing at the same time each find their own record: the table
// is shared and locked.
TEST(ThrowRecorder, ConcurrentThrowsKeepTheirOwnRecords) {
    constexpr int kThreads = 8, kRounds = 2000;
    std::atomic<int> mismatches{0}, missing{0};
    // The workers spin on this flag until all eight are started, so that their throws overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int r = 0; r < kRounds; r++) {
                try {
                    exceptiontest::throwFromWorker(t, r);
                } catch (const std::runtime_error& e) {
                    // The lookup happens inside the handler, while this thread's exception is
                    // certainly alive.
                    const auto record = HVThrowRecorder::recordFor(std::current_exception());
                    if (!record) {
                        missing++;
                    } else if (record->object != dynamic_cast<const void*>(&e) ||
                               record->thread != std::this_thread::get_id() || record->frames.empty() ||
                               *record->type != typeid(std::runtime_error)) {
                        mismatches++;
                    }
                }
            }
        });
    }
    // Read before the gate opens, so that every worker's throw falls after it; 8 threads times
    // 2000 rounds must add at least 16000.
    const uint64_t before = HVThrowRecorder::throwCount();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Caught exceptions are freed, so eight live ones never crowd a record out.
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GE(HVThrowRecorder::throwCount() - before, uint64_t(kThreads * kRounds));
}

TEST(Symbolizer, NamesFunctionsModulesAndLines) {
    // One function each with C linkage, with C++ linkage and from a shared library, to cover the
    // ways a name can be found.
    const auto cFunction = reinterpret_cast<uintptr_t>(&exceptiontest_c_function);
    const auto cxxFunction = reinterpret_cast<uintptr_t>(&exceptiontest::throwFromWorker);
    const auto libcFunction = reinterpret_cast<uintptr_t>(&::getpid);
    // A return address one byte into a function names that function.
    const auto symbols = hv_lookup_symbols({cFunction + 1, cxxFunction + 5, libcFunction + 1, 0});
    // Address 0 still gets an entry, so the results stay in step with the addresses passed in; its
    // text is empty.
    ASSERT_EQ(symbols.size(), 4u);
    EXPECT_EQ(symbols[0].function, "exceptiontest_c_function");
    EXPECT_EQ(symbols[0].offset, 1u);
    // This is the name of the test executable, so renaming the binary means changing this text and
    // the one below.
    EXPECT_EQ(symbols[0].module, "base_tests");
    EXPECT_EQ(symbols[0].file, "ExceptionReportTest.cpp");
    EXPECT_GT(symbols[0].line, 0u);
    EXPECT_EQ(symbols[1].function, "exceptiontest::throwFromWorker(int, int)");
    EXPECT_EQ(symbols[1].offset, 5u);
    // Only the start is compared, because the library's file name goes on with a version suffix.
    // The function must merely be non-empty, since a C library can have several names for one
    // address.
    EXPECT_EQ(symbols[2].module.rfind("libc.so", 0), 0u) << symbols[2].module;
    EXPECT_FALSE(symbols[2].function.empty());
    EXPECT_EQ(hv_symbol_text(symbols[3]), "");
    // The offset is printed in hexadecimal, and the line number is taken from the symbol so that
    // edits to this source do not break the check.
    EXPECT_EQ(hv_symbol_text(symbols[0]), "exceptiontest_c_function + 0x1 (in base_tests) (ExceptionReportTest.cpp:" +
                                              std::to_string(symbols[0].line) + ")");

    // In a mangled name St stands for std and 12 is the length of out_of_range. A name that is not
    // mangled comes back unchanged.
    EXPECT_EQ(hv_demangle("St12out_of_range"), "std::out_of_range");
    EXPECT_EQ(hv_demangle("main"), "main");
}

// The frame-number field is as wide as the last frame number.
TEST(ExceptionReport, FrameNumberWidth) {
    // Numbers start at 0, so 10 frames end at 9 and need one digit, while 11 end at 10 and need
    // two. No frames still give width 1. For 2^40 frames the last number has 13 digits, but the
    // width stops at 9.
    const struct {
        size_t frames;
        unsigned width;
    } cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {100, 2}, {101, 3}, {1001, 4}, {size_t(1) << 40, 9}};
    for (const auto& c : cases) EXPECT_EQ(HVExceptionReport::frameNumberWidth(c.frames), c.width) << c.frames;
}

namespace {

// Builds an info without throwing, so that addresses and symbols are the same on every run. Frame
// i lies at 0x401000 + 0x10 * i, which puts frame 10 at 0x4010a0.
HVExceptionInfo sampleInfo(size_t frames, bool withUserInfo) {
    HVExceptionInfo info;
    info.name = "std::out_of_range";
    // The angle brackets and quotes must come through unchanged in the plain-text forms.
    info.reason = "index 7 <past> the \"end\"";
    if (withUserInfo) info.userInfo = {{"Commit", "in progress"}, {"Disk", "/dev/sdb"}};
    for (size_t i = 0; i < frames; i++) info.backtrace.push_back(0x401000 + 0x10 * i);
    info.backtraceRecorded = true;
    // Stops one short, so the last frame has an address but no symbol; with 0 or 1 frames there
    // are no symbols at all.
    for (size_t i = 0; i + 1 < frames; i++) info.symbols.push_back("f" + std::to_string(i) + " (in Quorvane)");
    return info;
}

// Shown as "Quorvane 1.2 (120)" in the report and as "Quorvane : 1.2 (120)" in the mail subject.
const HVProductInfo kProduct{"Quorvane", "1.2", "120", "Quorvane"};

}  // namespace

TEST(ExceptionReport, TextSectionsAndFrameLines) {
    const time_t when = 1700000000;
    // Ten and eleven frames lie on either side of a change in number width: with eleven, frame 0
    // is padded to " 0". The two cases also cover a report with and without user information.
    const struct {
        size_t frames;
        bool userInfo;
        const char* firstFrame;
        const char* lastFrame;  // the last frame has no symbol
    } cases[] = {
        {10, false, "0: 0x0000000000401000 f0 (in Quorvane)", "9: 0x0000000000401090 "},
        {11, true, " 0: 0x0000000000401000 f0 (in Quorvane)", "10: 0x00000000004010a0 "},
    };
    for (const auto& c : cases) {
        const std::string text = HVExceptionReport::text(kProduct, sampleInfo(c.frames, c.userInfo), when);
        // The date comes from dateText itself, so the comparison holds in any time zone; its form
        // is checked separately below.
        const std::string expectedHead = "Product\nQuorvane 1.2 (120)\n\nDate/Time\n" +
                                         HVExceptionReport::dateText(when) +
                                         "\n\nException Name\nstd::out_of_range\n\nDescription\nindex 7 <past> the "
                                         "\"end\"\n\n";
        EXPECT_EQ(text.substr(0, expectedHead.size()), expectedHead);
        EXPECT_EQ(text.find("User Information\n") != std::string::npos, c.userInfo);
        if (c.userInfo) {
            EXPECT_NE(text.find("User Information\nCommit\tin progress\nDisk\t/dev/sdb\n\n"), std::string::npos);
        }
        // Cuts the text at the heading of the back-trace. If the heading were missing, find would
        // give npos and substr would throw, which fails the test.
        const auto lines = testkit::lines(text.substr(text.find("Backtrace (x86_64)\n")));
        // One heading and one line per frame, which also shows that nothing follows the
        // back-trace.
        ASSERT_EQ(lines.size(), c.frames + 1) << text;
        EXPECT_EQ(lines[1], c.firstFrame);
        // A frame without a symbol keeps the space after its address.
        EXPECT_EQ(lines.back(), c.lastFrame);
    }
    // The date is local time with its offset from UTC.
    EXPECT_TRUE(std::regex_match(HVExceptionReport::dateText(when),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")));
}

TEST(ExceptionReport, LogDescriptionLayout) {
    HVExceptionInfo info = sampleInfo(2, false);
    // Unlike the text report, the log form writes (null) for a missing symbol and for empty user
    // information.
    const std::string expected =
        "<HVException name: \"std::out_of_range\"\n"
        "             reason: index 7 <past> the \"end\"\n"
        "             userInfo: (null)\n"
        "             backtrace (x86_64):\n"
        "              0: 0x0000000000401000 f0 (in Quorvane),\n"
        "              1: 0x0000000000401010 (null),\n"
        "                 end>";
    EXPECT_EQ(info.description(), expected);
    // With an entry present, the (null) gives way to a block in braces with one indented line per
    // pair.
    info.userInfo = {{"Disk", "/dev/sdb"}};
    EXPECT_NE(info.description().find("userInfo: {\n    Disk = /dev/sdb;\n}\n"), std::string::npos);
}

// The HTML report is a valid document and carries every text escaped.
TEST(ExceptionReport, HtmlIsValidAndEscaped) {
    TESTKIT_REQUIRE_JUDGE("xmllint", "base.txt");
    testkit::TempDir dir("qv-exception-html");
    HVExceptionInfo info = sampleInfo(12, true);
    // Holds markup, an ampersand and a line break: the first two must be escaped, and the break
    // must become <br> followed by a newline.
    info.reason = "<script>alert(1)</script> & more\nsecond line";
    // Twelve frames give eleven symbols, so index 3 exists; its operator and reference need
    // escaping too.
    info.symbols[3] = "operator<<(std::ostream&, Foo const&) (in Quorvane)";
    const std::string html = HVExceptionReport::html(kProduct, info, 1700000000);
    std::ofstream(dir.file("r.html")) << html;
    const auto judged = testkit::run("xmllint --html --noout " + testkit::quote(dir.file("r.html")));
    EXPECT_EQ(judged.status, 0) << judged.out;
    // --noout suppresses the document itself, so any output is a message about the markup.
    EXPECT_EQ(judged.out, "");
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more<br>\nsecond line"), std::string::npos);
    EXPECT_NE(html.find("operator&lt;&lt;(std::ostream&amp;, Foo const&amp;)"), std::string::npos);
    for (const char* heading : {"Product", "Date/Time", "Exception Name", "Description", "User Information",
                                "Backtrace (x86_64)"})
        EXPECT_NE(html.find(std::string("<b>") + heading + "</b>"), std::string::npos) << heading;
    // Twelve frames need two-digit numbers, so frame 0 is padded. Frame 11, at 0x401000 + 0xb0, is
    // the one without a symbol.
    EXPECT_NE(html.find(" 0: </span>0x0000000000401000 "), std::string::npos);
    EXPECT_NE(html.find("11: </span>0x00000000004010b0 \n"), std::string::npos);
}

// Sending: a client that attaches files makes the message, then delivers it;
// the report counts as sent only when delivered.
TEST(ExceptionReport, SendingMakesThenDeliversTheMessage) {
    // The recipient helper joins name and address into the "Name <address>" form of a To header.
    const HVMailHeaders headers = HVExceptionReport::mailHeaders(kProduct, hv_mail_recipient("Bugs", "bugs@example.org"));
    EXPECT_EQ(headers, (HVMailHeaders{{"To", "Bugs <bugs@example.org>"},
                                      {"Subject", "Exception Report : Quorvane : 1.2 (120)"}}));
    // With attachments, construct must succeed before deliver is called, and a refusal ends the
    // sending. Without attachments, construct is skipped and deliver alone decides the result.
    const struct {
        bool attachments, constructs, delivers;
        std::vector<std::string> calls;
        bool sent;
    } cases[] = {
        {true, true, true, {"construct", "deliver"}, true},
        {true, false, true, {"construct"}, false},
        {true, true, false, {"construct", "deliver"}, false},
        {false, false, true, {"deliver"}, true},
        {false, false, false, {"deliver"}, false},
    };
    for (const auto& c : cases) {
        // A new client for each case, so its list of calls starts empty.
        FakeMailClient client(c.attachments, c.constructs, c.delivers);
        EXPECT_EQ(HVExceptionReport::send(&client, "the report", headers), c.sent);
        EXPECT_EQ(client.calls, c.calls);
        // The text and headers reach the client in every case, also when it refuses at the first
        // step.
        EXPECT_EQ(client.message.text, "the report");
        EXPECT_EQ(client.headers, headers);
    }
    // No client at all counts as not sent.
    EXPECT_FALSE(HVExceptionReport::send(nullptr, "the report", headers));
}
