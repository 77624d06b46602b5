// Small update feeds of every form, for the feed tests and the fuzz corpus.
#pragma once

#include <string>
#include <vector>

namespace feed_fixtures {

inline const char* const kBundle = "com.halvorn.quorvane";

// RSS 2.0 without a namespace: items for us, for another bundle, a beta, and
// items without a qualifying enclosure.
inline const std::string kRSS2 = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:hv="http://www.halvorn.com/2006/hvupdate">
<channel><title>Quorvane</title>
<item><title>Quorvane 1.2</title><description>Older &amp; fine</description>
 <pubDate>Mon, 02 Jan 2006 10:00:00 GMT</pubDate>
 <enclosure url="https://example.com/q-1.2.tar.gz" hv:bundle="com.halvorn.quorvane" hv:version="1.2"/></item>
<item><title>Quorvane 1.3</title><description><![CDATA[<p>Newest</p>]]></description>
 <enclosure url="https://example.com/q-1.3.tar.gz" hv:bundle="com.halvorn.quorvane" hv:version="1.3" hv:critical="yes"/></item>
<item><title>Quorvane 1.3 again</title><description>Same version, later</description>
 <enclosure url="https://example.com/q-1.3-again.tar.gz" hv:bundle="com.halvorn.quorvane" hv:version="1.3"/></item>
<item><title>Other 9</title>
 <enclosure url="https://example.com/o.tar.gz" hv:bundle="com.example.other" hv:version="9.0"/></item>
<item><title>Quorvane 1.4 beta</title><description>Try it</description>
 <enclosure url="https://example.com/q-1.4b1.tar.gz" hv:bundle="com.halvorn.quorvane" hv:version="1.4b1"/></item>
<item><title>No enclosure 50</title></item>
<item><title>Bad version</title>
 <enclosure url="https://example.com/x" hv:bundle="com.halvorn.quorvane" hv:version="x9"/></item>
<item><title>Bad URL</title>
 <enclosure url="https://exa mple.com/x" hv:bundle="com.halvorn.quorvane" hv:version="99"/></item>
<item><title>Unprefixed own attributes</title>
 <enclosure url="https://example.com/y" bundle="com.halvorn.quorvane" version="98"/></item>
</channel></rss>
)";

// RSS 1.0 with Dublin Core, an own-namespace link and an RSS 1.0 enclosure.
inline const std::string kRSS1 = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
  xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:hv="http://www.halvorn.com/2006/hvupdate">
<channel rdf:about="https://example.com/"><title>Quorvane</title></channel>
<item rdf:about="https://example.com/2.0"><title>Quorvane 2.0</title>
 <dc:description>Dublin Core notes</dc:description><dc:date>2006-01-02T10:00:00Z</dc:date>
 <hv:link rel="enclosure" href="https://example.com/q-2.0.tgz" bundle="com.halvorn.quorvane" version="2.0"/></item>
<item rdf:about="https://example.com/1.9"><title>Quorvane 1.9</title><description>older</description>
 <enclosure url="https://example.com/q-1.9.tgz" hv:bundle="com.halvorn.quorvane" hv:version="1.9"/></item>
</rdf:RDF>
)";

// Atom; SIGNATURE is replaced by the entry's signature attribute (or nothing).
inline const std::string kAtomTemplate = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:hv="http://www.halvorn.com/2006/hvupdate">
<title>Quorvane</title><updated>2006-01-02T10:00:00Z</updated>
<entry><title>Quorvane 3.0</title><summary>The summary</summary>
 <content type="html">&lt;p&gt;The content&lt;/p&gt;</content><updated>2006-01-02T10:00:00Z</updated>
 <link rel="enclosure" href="https://example.com/q-3.0.tgz" hv:bundle="com.halvorn.quorvane" hv:version="3.0" SIGNATURE/></entry>
<entry><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Quorvane <b>2.5</b></div></title>
 <summary>Only a summary</summary>
 <link rel="enclosure" href="https://example.com/q-2.5.tgz" hv:bundle="com.halvorn.quorvane" hv:version="2.5"/></entry>
<entry><title>Alternate only</title>
 <link rel="alternate" href="https://example.com/" hv:bundle="com.halvorn.quorvane" hv:version="9.0"/></entry>
</feed>
)";

inline std::string atom(const std::string& signatureAttribute) {
    std::string s = kAtomTemplate;
    s.replace(s.find("SIGNATURE"), 9, signatureAttribute);
    return s;
}

// Atom whose only entry has XHTML content.
inline const std::string kAtomXHTML = R"(<feed xmlns="http://www.w3.org/2005/Atom"
  xmlns:hv="http://www.halvorn.com/2006/hvupdate" xmlns:h="http://www.w3.org/1999/xhtml">
<entry><title type="text">Quorvane 4.0</title>
 <content type="xhtml"><h:div><h:p class="x">Hi &amp; <h:b>bold</h:b></h:p><h:br/></h:div></content>
 <hv:link rel="enclosure" href="https://example.com/q-4.0.tgz" bundle="com.halvorn.quorvane" version="4.0"/></entry>
</feed>
)";

inline const std::string kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
 <key>productName</key><string>Quorvane</string>
 <key>productVersion</key><string>1.5</string>
 <key>productDownloadURL</key><array><string>https://example.com/q-1.5.tgz</string><string>https://mirror.example.com/q-1.5.tgz</string></array>
 <key>productReleaseNotes</key><string>Plist notes</string>
</dict></plist>
)";

inline std::vector<std::string> all() { return {kRSS2, kRSS1, atom("hv:signature=\"AAECAw==\""), kAtomXHTML, kPlist}; }

}  // namespace feed_fixtures
