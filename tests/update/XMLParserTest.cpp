#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/HVException.h"
#include "update/HVUpdateLog.h"
#include "update/HVXMLParser.h"
#include "update/HVXMLUtils.h"
#include "update/TestSupport.h"

using namespace update_test;

namespace {

std::string ns(const std::optional<std::string>& uri) { return uri ? *uri : "-"; }

// Records every event as one line; collects the content of elements named
// in `plain` or `literal`.
struct Recorder : HVXMLParserDelegate {
    std::vector<std::string> events;
    std::set<std::string> plain, literal;
    bool contentsOperation = true;
    std::function<void(HVXMLParser&, const HVXMLElementRef&)> onStart;

    void xmlParserDidStartDocument(HVXMLParser&) override { events.push_back("start-document"); }
    void xmlParserDidEndDocument(HVXMLParser&) override { events.push_back("end-document"); }
    void xmlParserDidStartElement(HVXMLParser& p, const HVXMLElementRef& e) override {
        std::string line = "start " + e->name() + " {" + ns(e->namespaceURI()) + "}";
        for (const auto& a : e->attributes()) line += " " + a.qualifiedName() + "{" + ns(a.namespaceURI()) + "}=" + a.value();
        events.push_back(line);
        if (plain.count(e->name())) p.accumulateContents();
        if (literal.count(e->name())) p.accumulateLiteralContents();
        if (onStart) onStart(p, e);
    }
    void xmlParserDidEndElement(HVXMLParser&, const HVXMLElementRef& e) override { events.push_back("end " + e->name()); }
    bool respondsToDidEndElementContents() const override { return contentsOperation; }
    void xmlParserDidEndElementContents(HVXMLParser&, const HVXMLElementRef& e, const std::string& c) override {
        events.push_back("end " + e->name() + " [" + c + "]");
    }
    void xmlParserFoundCharacters(HVXMLParser&, const std::string& s) override {
        if (!events.empty() && events.back().rfind("chars ", 0) == 0) events.back() += s;
        else events.push_back("chars " + s);
    }
    void xmlParserFoundCDATA(HVXMLParser&, const std::vector<uint8_t>& b) override {
        events.push_back("cdata " + std::string(b.begin(), b.end()));
    }
    void xmlParserFoundComment(HVXMLParser&, const std::string& s) override { events.push_back("comment " + s); }
    void xmlParserParseErrorOccurred(HVXMLParser&, const HVError& e) override {
        events.push_back("error " + std::to_string(e.code));
    }
};

bool parse(const std::string& xml, Recorder& r) {
    HVXMLParser p(bytes(xml));
    p.setDelegate(&r);
    return p.parse();
}

TEST(HVXMLParser, ResolvesNamespacesThroughScopes) {
    Recorder r;
    ASSERT_TRUE(parse("<root xmlns='urn:d' xmlns:a='urn:a' x='1' a:y='&amp;lt;'>"
                      "<a:child a:z='2' w='3'><inner xmlns='' v='4'/></a:child>"
                      "<b:late xmlns:b='urn:b'/><c xml:lang='en'/></root>",
                      r));
    std::vector<std::string> want = {
        "start-document",
        "start root {urn:d} x{urn:d}=1 a:y{urn:a}=<",  // prefixed values are unescaped once more
        "start child {urn:a} a:z{urn:a}=2 w{urn:a}=3",
        "start inner {-} v{-}=4",
        "end inner",
        "end child",
        "start late {urn:b}",
        "end late",
        "start c {urn:d} xml:lang{http://www.w3.org/XML/1998/namespace}=en",
        "end c",
        "end root",
        "end-document",
    };
    EXPECT_EQ(r.events, want);

    // A prefix is visible on its element and descendants, and gone after it ends.
    Recorder scope;
    scope.onStart = [](HVXMLParser& p, const HVXMLElementRef& e) {
        if (e->name() == "after") {
            EXPECT_EQ(p.namespaceURIForPrefix("p"), std::nullopt);
        }
        if (e->name() == "kid") {
            EXPECT_EQ(p.namespaceURIForPrefix("p"), "urn:p");
            EXPECT_EQ(p.currentElement(), e);
            ASSERT_TRUE(e->parent());
            EXPECT_EQ(e->parent()->name(), "x");
        }
    };
    ASSERT_TRUE(parse("<r><p:x xmlns:p='urn:p'><kid/></p:x><after/></r>", scope));
}

TEST(HVXMLParser, PlainAndLiteralCollection) {
    struct Case {
        const char* xml;
        const char* plain;
        const char* literal;
        std::vector<std::string> want;
    } cases[] = {
        {"<r><t>one <b>two</b><!-- c --> three<![CDATA[<x>]]></t><n/></r>", "t", "",
         {"start r {-}", "start t {-}", "end t [one two  three<x>]", "start n {-}", "end n", "end r"}},
        {"<r><d>a &lt; <e/><f k='&quot;'>t<g/></f><!--c&-->"
         "<![CDATA[z]]></d></r>",
         "", "d",
         {"start r {-}", "start d {-}", "end d [a &lt; <e /><f k=\"&quot;\">t<g /></f><!--c&amp;--><![CDATA[z]]>]",
          "end r"}},
        {"<r xmlns:q='urn:q'><d><q:e xmlns:z='urn:z' q:a='1'>x</q:e></d></r>", "", "d",
         {"start r {-}", "start d {-}", "end d [<q:e q:a=\"1\">x</q:e>]", "end r"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.plain = {c.plain};
        r.literal = {c.literal};
        ASSERT_TRUE(parse(c.xml, r)) << c.xml;
        std::vector<std::string> got(r.events.begin() + 1, r.events.end() - 1);
        EXPECT_EQ(got, c.want) << c.xml;
    }
    // A delegate without the contents operation gets the plain end.
    Recorder r;
    r.plain = {"t"};
    r.contentsOperation = false;
    ASSERT_TRUE(parse("<t>x<y/></t>", r));
    EXPECT_EQ(r.events[2], "end t");
}

TEST(HVXMLParser, CollectingTwiceRaises) {
    for (bool literalFirst : {false, true}) {
        Recorder r;
        r.onStart = [&](HVXMLParser& p, const HVXMLElementRef&) {
            if (literalFirst) p.accumulateLiteralContents();
            else p.accumulateContents();
            p.accumulateContents();
        };
        try {
            parse("<a>x</a>", r);
            ADD_FAILURE() << "no exception";
        } catch (const HVException& e) {
            EXPECT_EQ(e.name(), "HVXMLParserAlreadyAccumulatingContents");
            EXPECT_EQ(e.reason(), "Already accumulating contents; can't do so twice.");
        }
    }
    // Plain collection first does not forbid literal collection.
    Recorder r;
    r.onStart = [](HVXMLParser& p, const HVXMLElementRef&) {
        p.accumulateContents();
        EXPECT_NO_THROW(p.accumulateLiteralContents());
    };
    EXPECT_TRUE(parse("<a>x</a>", r));
}

TEST(HVXMLParser, BadInputEndsWithAnError) {
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<a>";
    std::string wide = "<r>" + std::string(HVXMLParser::kMaximumDocumentSize, ' ') + "</r>";
    const std::string cases[] = {
        "",
        "<a>",
        "<a></b>",
        "<a x='1' x='2'/>",
        "<a>&unknown;</a>",
        "<a/><b/>",
        "\xff\xfe<\0a",
        deep,
        wide,
        "<!DOCTYPE a [<!ENTITY ext SYSTEM 'file:///etc/passwd'>]><a>&ext;</a>",
        "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxx'><!ENTITY e1 '&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;'>"
        "<!ENTITY e2 '&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;'><!ENTITY e3 '&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;'>"
        "<!ENTITY e4 '&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;'><!ENTITY e5 '&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;'>"
        "<!ENTITY e6 '&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;'><!ENTITY e7 '&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;'>]>"
        "<a>&e7;</a>",
    };
    for (const auto& xml : cases) {
        Recorder r;
        HVXMLParser p(bytes(xml));
        p.setDelegate(&r);
        EXPECT_FALSE(p.parse()) << xml.substr(0, 60);
        ASSERT_TRUE(p.parserError()) << xml.substr(0, 60);
        EXPECT_EQ(r.events.back().rfind("error ", 0), 0u) << xml.substr(0, 60);
        for (const auto& e : r.events) EXPECT_EQ(e.find("root:"), std::string::npos);  // nothing of /etc/passwd
    }
    // The depth limit itself is allowed.
    for (size_t depth : {HVXMLParser::kMaximumDepth, HVXMLParser::kMaximumDepth + 1}) {
        std::string open, close;
        for (size_t i = 0; i < depth; ++i) open += "<a>", close += "</a>";
        Recorder r;
        EXPECT_EQ(parse(open + close, r), depth == HVXMLParser::kMaximumDepth) << depth;
    }
    // Literal collection escapes; its growth is bounded as well.
    {
        Recorder r;
        r.literal = {"d"};
        HVXMLParser p(bytes("<d>" + std::string(HVXMLParser::kMaximumContentSize / 6 + 1, '\'') + "</d>"));
        p.setDelegate(&r);
        EXPECT_FALSE(p.parse());
        ASSERT_TRUE(p.parserError());
        EXPECT_EQ(p.parserError()->code, HVXMLParserLimitExceededError);
    }
    // An external DTD is never read: its entities are skipped.
    {
        Recorder r;
        EXPECT_TRUE(parse("<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>[&ext;]</a>", r));
        EXPECT_EQ(r.events, (std::vector<std::string>{"start-document", "start a {-}", "chars []", "end a",
                                                      "end-document"}));
    }
    // The delegate may abort; parse then answers false.
    Recorder r;
    r.onStart = [](HVXMLParser& p, const HVXMLElementRef&) { p.abortParsing(); };
    HVXMLParser p(bytes("<a><b/></a>"));
    p.setDelegate(&r);
    EXPECT_FALSE(p.parse());
    EXPECT_EQ(p.parserError()->code, HVXMLParserAbortedError);
    EXPECT_EQ(r.events.size(), 2u);
    // Only local files are read.
    EXPECT_FALSE(HVXMLParser::parserForContentsOfURL("http://127.0.0.1/feed.xml"));
    TempDir dir;
    writeFile(dir.file("f.xml"), std::string("<ok/>"));
    auto local = HVXMLParser::parserForContentsOfURL("file://" + dir.file("f.xml"));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->parse());
}

TEST(HVXMLUtils, EscapesAndUnescapesEntities) {
    EXPECT_EQ(HVXMLUtils::stringByEscapingEntitiesForXML("a\"&'<>b"), "a&quot;&amp;&apos;&lt;&gt;b");
    std::vector<std::string> logged;
    auto previous = hv_update_set_log_sink([&](const std::string& l) { logged.push_back(l); });
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"one&lt;two", "one<two"},
        {"&#65;&#x41;&#X61;", "AAa"},
        {"&#65601;", "A"},  // kept to 16 bits
        {"&#xD800;&#0;", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"&#x20AC;", "\xe2\x82\xac"},
        {"x&nosuch;y", "x&nosuch;y"},
        {"&#6x;", "&#6x;"},
        {"a & b", "a  b"},
        {"&amp;amp;", "&amp;"},
    };
    for (const auto& c : cases) EXPECT_EQ(HVXMLUtils::stringByReplacingStandardXMLEntities(c.in), c.out) << c.in;
    hv_update_set_log_sink(previous);
    EXPECT_EQ(logged, (std::vector<std::string>{"Unknown or malformed entity \"&nosuch\";",
                                                "Unknown or malformed entity \"&#6x\";"}));
    EXPECT_EQ(HVXMLUtils::stringByReplacingXMLEntitiesFromDictionary("&me;!", {{"me", "you"}}), "you!");
}

TEST(HVScopedMap, InnermostScopeWins) {
    HVScopedMap m;
    m.setObject("outer", "k");
    m.pushScope();
    EXPECT_EQ(*m.objectForKey("k"), "outer");
    m.setObject("inner", "k");
    EXPECT_EQ(*m.objectForKey("k"), "inner");
    m.removeObjectForKey("k");
    EXPECT_EQ(*m.objectForKey("k"), "outer");
    m.setObject("inner", "k");
    m.popScope();
    EXPECT_EQ(*m.objectForKey("k"), "outer");
    m.popScope();
    EXPECT_EQ(m.objectForKey("k"), nullptr);
    EXPECT_EQ(m.scopeCount(), 1u);
    m.pushScope();
    m.popAllScopes();
    EXPECT_EQ(m.scopeCount(), 1u);
}

}  // namespace
