// Feeds near the 4 MiB limit through the updater's entry point: hostile ones
// (entity amplification, attribute defaults, deep or self-sharing property
// lists) must be refused in time proportional to their size, well under a
// second; a legitimate feed of the same size and the line buffer give the
// scale.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "update/BinaryPlist.h"
#include "update/HVLineBuffer.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateLog.h"
#include "update/HVXMLParser.h"

namespace {

constexpr size_t kNearLimit = HVXMLParser::kMaximumDocumentSize - 4096;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A DTD padded with a comment to near the size limit, ten levels of ten-fold
// entities, the last one used in two attributes of the root: about 400 MB
// once expanded.
std::vector<uint8_t> entityFeed() {
    std::string tail = "<!ENTITY l0 \"laughlaughlaughlaugh\">\n";
    for (int i = 1; i < 10; ++i) {
        tail += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) tail += "&l" + std::to_string(i - 1) + ";";
        tail += "\">\n";
    }
    tail += "]>\n<rss a=\"&l9;\" b=\"&l9;\"><channel/></rss>\n";
    std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!-- ";
    return bytes(head + std::string(kNearLimit - head.size() - tail.size() - 5, 'p') + " -->\n" + tail);
}

// A 1 MiB attribute default declared in the document's own document type,
// then "<x/>" up to near the limit: expat would hand every element a copy.
std::vector<uint8_t> attributeDefaultFeed() {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ATTLIST x v CDATA \"" + std::string(1u << 20, 'A') +
                    "\">]>\n<rss version=\"2.0\"><channel>";
    while (s.size() < kNearLimit - 64) s += "<x/>";
    return bytes(s + "</channel></rss>\n");
}

std::vector<uint8_t> legitimateFeed() {
    std::string s = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:hv=\"http://www.halvorn.com/2006/hvupdate\"><channel>\n";
    for (int i = 0; s.size() < kNearLimit - 400; ++i) {
        std::string v = "1." + std::to_string(i);
        s += "<item><title>Quorvane " + v + "</title><description>Fixes &amp; more for " + v +
             "</description><pubDate>Mon, 02 Jan 2006 10:00:00 GMT</pubDate><enclosure url=\"https://example.com/q-" +
             v + ".tgz\" hv:bundle=\"com.halvorn.quorvane\" hv:version=\"" + v + "\"/></item>\n";
    }
    return bytes(s + "</channel></rss>\n");
}

std::vector<uint8_t> deepPlist() {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    size_t depth = (kNearLimit - 64) / 15;
    for (size_t i = 0; i < depth; ++i) s += "<array>";
    for (size_t i = 0; i < depth; ++i) s += "</array>";
    return bytes(s + "</plist>");
}

std::vector<uint8_t> sharedBinaryPlist() {
    update_test::BinaryPlistWriter w;
    uint64_t first = w.next();
    for (int i = 0; i < 60; ++i) w.addArray({first + i + 1, first + i + 1});
    w.addTrue();
    return w.finish(first);
}

void runFeed(benchmark::State& state, const std::vector<uint8_t>& doc, bool wantOK) {
    hv_update_set_log_sink([](const std::string&) {});
    HVUpdateFeed feed("com.halvorn.quorvane", HVVersion::versionFromString("1.0"));
    for (auto _ : state) {
        bool ok = feed.processData(doc);
        if (ok != wantOK) state.SkipWithError("unexpected answer from processData");
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
    hv_update_set_log_sink({});
}

void BM_EntityExpansionFeed(benchmark::State& state) {
    static const auto doc = entityFeed();
    runFeed(state, doc, false);
}
BENCHMARK(BM_EntityExpansionFeed)->Unit(benchmark::kMillisecond);

void BM_AttributeDefaultFeed(benchmark::State& state) {
    static const auto doc = attributeDefaultFeed();
    runFeed(state, doc, false);
}
BENCHMARK(BM_AttributeDefaultFeed)->Unit(benchmark::kMillisecond);

void BM_LegitimateFeedOfTheSameSize(benchmark::State& state) {
    static const auto doc = legitimateFeed();
    runFeed(state, doc, true);
}
BENCHMARK(BM_LegitimateFeedOfTheSameSize)->Unit(benchmark::kMillisecond);

void BM_DeepXMLPropertyList(benchmark::State& state) {
    static const auto doc = deepPlist();
    runFeed(state, doc, false);
}
BENCHMARK(BM_DeepXMLPropertyList)->Unit(benchmark::kMillisecond);

void BM_SelfSharingBinaryPropertyList(benchmark::State& state) {
    static const auto doc = sharedBinaryPlist();
    runFeed(state, doc, false);
}
BENCHMARK(BM_SelfSharingBinaryPropertyList)->Unit(benchmark::kMicrosecond);

// 4 MiB of 13-byte lines, appended in 32 KiB pieces and read between them.
void BM_LineBuffer(benchmark::State& state) {
    std::string text;
    while (text.size() < (4u << 20)) text += "abcdefghijkl\n";
    size_t lines = 0;
    for (auto _ : state) {
        HVLineBuffer b;
        for (size_t at = 0; at < text.size(); at += 32768) {
            b.appendBytes(text.data() + at, std::min<size_t>(32768, text.size() - at));
            while (b.nextLine()) ++lines;
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LineBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
