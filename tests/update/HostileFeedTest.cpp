// Feeds built to crash or stall a reader: entity declarations, nesting and
// expansion beyond what the property-list library survives, and encodings
// expat does not know by itself.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "update/BinaryPlist.h"
#include "update/FeedFixtures.h"
#include "update/HVPropertyListBounds.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateXMLIdentifier.h"
#include "update/HVXMLParser.h"
#include "update/TestSupport.h"

using namespace update_test;
using namespace feed_fixtures;

namespace {

struct QuietLog {
    HVUpdateLogSink previous;
    QuietLog() : previous(hv_update_set_log_sink([](const std::string&) {})) {}
    ~QuietLog() { hv_update_set_log_sink(previous); }
};

HVUpdateFeed newFeed() { return HVUpdateFeed(kBundle, HVVersion::versionFromString("1.0")); }

std::string latest(const HVUpdateFeed& feed) {
    return feed.latestVersion() ? feed.latestVersion()->description() : "<none>";
}

// Runs `f` on a thread with a 1 MiB stack, the size of a worker thread's.
void onSmallStack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1u << 20);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// An entity-amplification feed, scaled: a DTD padded with a
// comment, ten levels of ten-fold entities, and the last one used in two
// attributes of the root.
std::string entityBomb(size_t padding) {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!-- " + std::string(padding, 'p') + " -->\n";
    s += "<!ENTITY l0 \"laughlaughlaughlaugh\">\n";
    for (int i = 1; i < 10; ++i) {
        s += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
        s += "\">\n";
    }
    return s + "]>\n<rss a=\"&l9;\" b=\"&l9;\"><channel/></rss>\n";
}

TEST(HVExpat, EntityDeclarationsAreRefusedByEveryReader) {
    QuietLog quiet;
    const std::string cases[] = {
        "<!DOCTYPE rss [<!ENTITY x 'y'>]><rss version='2.0'><channel>&x;</channel></rss>",
        "<!DOCTYPE rss [<!ENTITY % p 'y'>]><rss version='2.0'/>",
        "<!DOCTYPE rss [<!ENTITY ext SYSTEM 'file:///etc/passwd'>]><rss version='2.0'>&ext;</rss>",
        "<!DOCTYPE rss [<!NOTATION n SYSTEM 'x'><!ENTITY u SYSTEM 'x' NDATA n>]><rss version='2.0'/>",
        "<!DOCTYPE feed [<!ENTITY v '3.0'>]><feed xmlns='http://www.w3.org/2005/Atom'/>",
        "<?xml version='1.0'?><!DOCTYPE plist [<!ENTITY v '1.5'>]><plist version='1.0'><dict>"
        "<key>productVersion</key><string>&v;</string></dict></plist>",
        entityBomb(1000),
    };
    for (const std::string& xml : cases) {
        HVXMLParser parser(bytes(xml));
        EXPECT_FALSE(parser.parse()) << xml;
        ASSERT_TRUE(parser.parserError()) << xml;
        // Entities live in a document type of the document's own, which is refused as a whole.
        EXPECT_EQ(parser.parserError()->code, HVXMLParserDocumentTypeDeclarationError) << xml;
        EXPECT_EQ(HVUpdateXMLIdentifier::identifier().kindOfData(bytes(xml)), HVUpdateFeedUnknown) << xml;
        HVUpdateFeed feed = newFeed();
        EXPECT_FALSE(feed.processData(bytes(xml))) << xml;
        EXPECT_FALSE(feed.processRSS(bytes(xml))) << xml;
        EXPECT_FALSE(feed.processAtom(bytes(xml))) << xml;
        EXPECT_FALSE(feed.processMacPADData(bytes(xml))) << xml;
    }
}

// A feed at the size limit: a document type of its own giving an attribute
// a 1 MiB default value, then `<x/>` until the limit; expat would copy the
// default into every element.
std::string attributeDefaultFeed(const std::string& attribute) {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ATTLIST x " + attribute + " CDATA \"" +
                    std::string(1u << 20, 'A') + "\">]>\n<rss version=\"2.0\" "
                    "xmlns:hv=\"http://www.halvorn.com/2006/hvupdate\"><channel>";
    const std::string end = "</channel></rss>\n";
    while (s.size() + 4 + end.size() <= HVXMLParser::kMaximumDocumentSize) s += "<x/>";
    return s + end;
}

// Counts the elements a parser reports.
struct ElementCounter : HVXMLParserDelegate {
    int elements = 0;
    void xmlParserDidStartElement(HVXMLParser&, const HVXMLElementRef&) override { ++elements; }
};

// Every reader refuses a document that carries a document type of its own
// (an internal subset), whatever it declares, before the first element;
// an external or public identifier alone is never loaded and still read.
TEST(HVExpat, InternalDocumentTypesAreRefusedByEveryReader) {
    QuietLog quiet;
    std::string withElements = kRSS2;
    withElements.insert(withElements.find("<rss"),
                        "<!DOCTYPE rss [<!ELEMENT rss ANY><!ATTLIST rss version CDATA #IMPLIED>]>\n");
    std::string injectedSignature = kRSS2;
    injectedSignature.insert(injectedSignature.find("<rss"),
                             "<!DOCTYPE rss [<!ATTLIST enclosure hv:signature CDATA \"AAAA\">]>\n");
    std::string emptySubset = kRSS2;
    emptySubset.insert(emptySubset.find("<rss"), "<!DOCTYPE rss []>\n");
    std::string plistSubset = kPlist;
    const std::string dtd = ".dtd\">";
    plistSubset.replace(plistSubset.find(dtd), dtd.size(), ".dtd\" [<!ATTLIST string a CDATA \"b\">]>");
    const std::pair<const char*, std::string> refused[] = {
        {"a 1 MiB attribute default at the size limit", attributeDefaultFeed("v")},
        {"a prefixed attribute default at the size limit", attributeDefaultFeed("hv:v")},
        {"a default that hands every enclosure a signature", injectedSignature},
        {"element and attribute declarations", withElements},
        {"an empty subset", emptySubset},
        {"a property list with a subset", plistSubset},
    };
    for (const auto& [what, doc] : refused) {
        SCOPED_TRACE(what);
        HVXMLParser parser(bytes(doc));
        ElementCounter counter;
        parser.setDelegate(&counter);
        EXPECT_FALSE(parser.parse());
        ASSERT_TRUE(parser.parserError());
        EXPECT_EQ(parser.parserError()->code, HVXMLParserDocumentTypeDeclarationError);
        EXPECT_EQ(counter.elements, 0) << "refused before any element";
        EXPECT_EQ(HVUpdateXMLIdentifier::identifier().kindOfData(bytes(doc)), HVUpdateFeedUnknown);
        HVUpdateFeed feed = newFeed();
        EXPECT_FALSE(feed.processData(bytes(doc)));
        EXPECT_FALSE(feed.processRSS(bytes(doc)));
        EXPECT_FALSE(feed.processMacPADData(bytes(doc)));
        EXPECT_EQ(latest(feed), "<none>");
    }
    // A document type that only names an external one (never loaded), and a
    // plist's public one (kPlist declares it), are read.
    std::string external = kRSS2;
    external.insert(external.find("<rss"), "<!DOCTYPE rss SYSTEM \"file:///dev/zero\">\n");
    for (const std::string& doc : {external, kPlist}) {
        HVUpdateFeed feed = newFeed();
        EXPECT_TRUE(feed.processData(bytes(doc))) << doc;
        EXPECT_TRUE(feed.latestVersion()) << doc;
    }
}

// The feed's text in UTF-8 is turned into the declared encoding by iconv, the
// judge; the title must come back as it started.
TEST(HVExpat, ReadsWindows1252AndLatin9Feeds) {
    if (!haveTool("iconv")) GTEST_SKIP() << "iconv (libc-bin) is needed as the judge";
    QuietLog quiet;
    struct Case {
        const char* declared;
        const char* iconvName;
        const char* title;
    } cases[] = {
        {"windows-1252", "CP1252", "€ ‚ ƒ „ … † ‡ ˆ ‰ Š ‹ Œ Ž ‘ ’ “ ” • – — ˜ ™ š › œ ž Ÿ ¤ é ÿ"},
        {"Windows-1252", "CP1252", "Ça coûte 5 € — œuvre"},
        {"ISO-8859-15", "ISO-8859-15", "€ Š š Ž ž Œ œ Ÿ é ü ß ±"},
        {"latin-9", "ISO-8859-15", "Œuvre à 9 €"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string utf8 = std::string("<?xml version=\"1.0\" encoding=\"") + c.declared + "\"?>\n" +
                           "<rss version=\"2.0\" xmlns:hv=\"http://www.halvorn.com/2006/hvupdate\"><channel>"
                           "<item><title>" + c.title + "</title><enclosure url=\"https://example.com/q.tgz\" "
                           "hv:bundle=\"com.halvorn.quorvane\" hv:version=\"2.0\"/></item></channel></rss>\n";
        writeFile(dir.file("utf8.xml"), utf8);
        ASSERT_TRUE(run(std::string("iconv -f UTF-8 -t ") + c.iconvName + " " + dir.file("utf8.xml") + " > " +
                        dir.file("feed.xml")))
            << c.declared;
        std::vector<uint8_t> feedBytes = readFile(dir.file("feed.xml"));
        ASSERT_NE(feedBytes, bytes(utf8)) << c.declared;  // the judge did re-encode it
        HVUpdateFeed feed = newFeed();
        ASSERT_TRUE(feed.processData(feedBytes)) << c.declared;
        EXPECT_EQ(latest(feed), "2.0");
        auto it = feed.latestVersionInfo().find(kHVUpdaterReleaseNotesTitle);
        ASSERT_NE(it, feed.latestVersionInfo().end()) << c.declared;
        EXPECT_EQ(it->second.string(), c.title) << c.declared;
    }
    // A byte windows-1252 leaves undefined is malformed, for iconv as for us.
    std::string bad = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>\x81</title></channel></rss>";
    writeFile(dir.file("bad.xml"), bad);
    EXPECT_FALSE(run("iconv -f CP1252 -t UTF-8 " + dir.file("bad.xml") + " 2>/dev/null"));
    HVUpdateFeed feed = newFeed();
    EXPECT_FALSE(feed.processData(bytes(bad)));
    // Encodings nobody taught expat stay unreadable.
    EXPECT_FALSE(feed.processData(bytes("<?xml version=\"1.0\" encoding=\"koi8-r\"?><rss/>")));
}

// A product description whose "extra" key holds a value built by `nest`.
std::vector<uint8_t> binaryProduct(const std::function<uint64_t(BinaryPlistWriter&)>& nest) {
    BinaryPlistWriter w;
    uint64_t kVersion = w.addString("productVersion"), version = w.addString("1.5");
    uint64_t kURL = w.addString("productDownloadURL"), url = w.addString("https://example.com/q-1.5.tgz");
    uint64_t urls = w.addArray({url});
    uint64_t kNotes = w.addString("productReleaseNotes"), notes = w.addString("Plist notes");
    uint64_t kExtra = w.addString("extra");
    uint64_t extra = nest(w);
    uint64_t top = w.addDict({{kVersion, version}, {kURL, urls}, {kNotes, notes}, {kExtra, extra}});
    return w.finish(top);
}

// A chain of `depth` arrays, each holding the next `fanOut` times, ending in true.
uint64_t chain(BinaryPlistWriter& w, size_t depth, size_t fanOut) {
    uint64_t first = w.next();
    for (size_t i = 0; i < depth; ++i) w.addArray(std::vector<uint64_t>(fanOut, first + i + 1));
    w.addTrue();
    return first;
}

std::string xmlProduct(size_t depth) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) open += "<array>", close += "</array>";
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>productVersion</key><string>1.5</string>"
           "<key>productDownloadURL</key><array><string>https://example.com/q-1.5.tgz</string></array>"
           "<key>productReleaseNotes</key><string>Plist notes</string>"
           "<key>extra</key>" + open + "<true/>" + close + "</dict></plist>";
}

TEST(HVUpdateFeedMacPAD, NestingAndExpansionAreBoundedBeforeThePropertyListLibrary) {
    if (!haveTool("plistutil")) GTEST_SKIP() << "plistutil (libplist-utils) is needed as the judge";
    QuietLog quiet;
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<uint8_t> doc;
        bool accepted;
        bool judgeReads;  // plistutil reads it as a property list (at a sane size)
    } cases[] = {
        {"xml, depth 100", bytes(xmlProduct(100)), true, true},
        {"xml, depth 200", bytes(xmlProduct(200)), false, true},
        {"xml, depth 200000", bytes(xmlProduct(200000)), false, false},
        {"binary, depth 100", binaryProduct([](auto& w) { return chain(w, 100, 1); }), true, true},
        {"binary, depth 200", binaryProduct([](auto& w) { return chain(w, 200, 1); }), false, true},
        {"binary, depth 300000", binaryProduct([](auto& w) { return chain(w, 300000, 1); }), false, false},
        // Shared references expand: 2^17 values pass, 2^19 do not.
        {"binary, 2^17 shared", binaryProduct([](auto& w) { return chain(w, 16, 2); }), true, true},
        {"binary, 2^19 shared", binaryProduct([](auto& w) { return chain(w, 18, 2); }), false, true},
        {"binary, 2^60 shared", binaryProduct([](auto& w) { return chain(w, 60, 2); }), false, false},
        {"binary, one string 300000 times", binaryProduct([](auto& w) {
             uint64_t s = w.addString("s");
             return w.addArray(std::vector<uint64_t>(300000, s));
         }), false, true},
        // Shared strings expand too: 10 MB pass, 100 MB do not.
        {"binary, a 100 KiB string 100 times", binaryProduct([](auto& w) {
             uint64_t s = w.addString(std::string(100 << 10, 's'));
             return w.addArray(std::vector<uint64_t>(100, s));
         }), true, true},
        {"binary, a 100 KiB string 1000 times", binaryProduct([](auto& w) {
             uint64_t s = w.addString(std::string(100 << 10, 's'));
             return w.addArray(std::vector<uint64_t>(1000, s));
         }), false, false},
        // The library asserts on zero characters in strings, and needs string keys.
        {"binary, a key holding a zero byte", binaryProduct([](auto& w) {
             return w.addDict({{w.addString(std::string("k\0ey", 4)), w.addTrue()}});
         }), false, false},
        {"binary, a string holding a zero byte",
         binaryProduct([](auto& w) { return w.addString(std::string("a\0b", 3)); }), false, false},
        {"binary, a UTF-16 key holding a zero unit", binaryProduct([](auto& w) {
             return w.addDict({{w.addUTF16(std::u16string(u"k\0\u00e9", 3)), w.addTrue()}});
         }), false, false},
        {"binary, a UTF-16 key", binaryProduct([](auto& w) {
             return w.addDict({{w.addUTF16(u"cl\u00e9"), w.addTrue()}});
         }), true, true},
        {"binary, an integer as a key", binaryProduct([](auto& w) {
             return w.addDict({{w.addInteger(7), w.addTrue()}});
         }), false, false},
        {"binary, a cycle", binaryProduct([](auto& w) { return w.addArray({w.next()}); }), false, false},
        {"binary, a missing object", binaryProduct([](auto& w) { return w.addArray({9999}); }), false, false},
    };
    for (const auto& c : cases) {
        HVUpdateFeed feed = newFeed();
        bool ok = false;
        onSmallStack([&] { ok = feed.processData(c.doc); });
        EXPECT_EQ(ok, c.accepted) << c.what;
        EXPECT_EQ(latest(feed), c.accepted ? "1.5" : "<none>") << c.what;
        if (c.judgeReads) {
            writeFile(dir.file("in.plist"), c.doc);
            EXPECT_TRUE(run("plistutil -i " + dir.file("in.plist") + " -o /dev/null -f xml")) << c.what;
        }
    }
    // Broken trailers and offset tables are refused before the library sees them.
    std::vector<uint8_t> good = binaryProduct([](auto& w) { return w.addTrue(); });
    ASSERT_TRUE(HVPropertyListBounds::check(good.data(), good.size()));
    const size_t t = good.size() - 32;
    struct Damage {
        const char* what;
        size_t at;
        uint8_t value;
    } damages[] = {
        {"offset size 0", t + 6, 0},          {"offset size 9", t + 6, 9},
        {"reference size 0", t + 7, 0},       {"object count 0", t + 15, 0},
        {"top object past the end", t + 23, 200}, {"table past the trailer", t + 30, 0xFF},
        {"table inside the header", t + 31, 2}, {"an offset past the table", t - 1, 0xFF},
    };
    for (const auto& d : damages) {
        std::vector<uint8_t> doc = good;
        if (d.at == t + 31) doc[t + 30] = 0;  // offset-table position 2
        doc[d.at] = d.value;
        std::string why;
        EXPECT_FALSE(HVPropertyListBounds::check(doc.data(), doc.size(), &why)) << d.what;
        EXPECT_FALSE(why.empty()) << d.what;
        HVUpdateFeed feed = newFeed();
        EXPECT_FALSE(feed.processData(doc)) << d.what;
    }
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 30);
    EXPECT_FALSE(HVPropertyListBounds::check(truncated.data(), truncated.size()));
}

// The size limit holds through the entry point for every form: a document of
// exactly the limit is read, one byte more is malformed.
TEST(HVUpdateFeed, DocumentsAboveTheSizeLimitAreMalformed) {
    QuietLog quiet;
    const size_t limit = HVXMLParser::kMaximumDocumentSize;
    auto padXML = [](std::string doc, size_t size, const std::string& before) {
        std::string comment = "<!--  -->";
        comment.insert(5, size - doc.size() - comment.size(), 'p');
        doc.insert(doc.rfind(before), comment);
        return bytes(doc);
    };
    auto padBinary = [](size_t size) {
        auto build = [](size_t length) {
            return binaryProduct([length](auto& w) { return w.addString(std::string(length, 'x')); });
        };
        size_t first = build(1000).size();
        return build(1000 + size - first);
    };
    for (size_t size : {limit, limit + 1}) {
        std::vector<uint8_t> docs[] = {padXML(kRSS2, size, "</rss>"), padXML(atom(""), size, "</feed>"),
                                       padXML(kPlist, size, "</plist>"), padBinary(size)};
        for (const auto& doc : docs) {
            ASSERT_EQ(doc.size(), size);
            HVUpdateFeed feed = newFeed();
            EXPECT_EQ(feed.processData(doc), size == limit) << std::string(doc.begin(), doc.begin() + 40);
            EXPECT_EQ(feed.latestVersion().has_value(), size == limit);
        }
    }
}

}  // namespace
