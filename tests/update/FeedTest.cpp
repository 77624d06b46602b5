#include <gtest/gtest.h>

#include <map>

#include "update/FeedFixtures.h"
#include "update/HVCrypto.h"
#include "update/HVUpdateAtomScanner.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateNamespaces.h"
#include "update/HVUpdateRSSScanner.h"
#include "update/HVUpdateXMLIdentifier.h"
#include "update/TestSupport.h"

using namespace update_test;
using namespace feed_fixtures;

namespace {

// Keeps the framework's log out of the test output while a test runs.
struct QuietLog {
    std::vector<std::string> lines;
    HVUpdateLogSink previous;
    QuietLog() : previous(hv_update_set_log_sink([this](const std::string& l) { lines.push_back(l); })) {}
    ~QuietLog() { hv_update_set_log_sink(previous); }
};

HVUpdateFeed feedRunning(const char* version, bool ignorePreRelease = true) {
    HVUpdateFeed feed(kBundle, HVVersion::versionFromString(version));
    feed.setIgnoresPreReleaseSoftware(ignorePreRelease);
    return feed;
}

std::string info(const HVUpdateFeed& feed, const char* key) {
    auto it = feed.latestVersionInfo().find(key);
    if (it == feed.latestVersionInfo().end()) return "<none>";
    if (it->second.isString()) return it->second.string();
    return it->second.description();
}

std::string latest(const HVUpdateFeed& feed) {
    return feed.latestVersion() ? feed.latestVersion()->description() : "<none>";
}

TEST(HVUpdateXMLIdentifier, KindFromTheRootElement) {
    struct Case {
        std::string xml;
        int kind;
    } cases[] = {
        {kPlist, HVUpdateFeedPropertyList},
        {kRSS2, HVUpdateFeedRSS},
        {kRSS1, HVUpdateFeedRSS1},
        {atom(""), HVUpdateFeedAtom},
        {"<x:feed xmlns:x='http://www.w3.org/2005/Atom'/>", HVUpdateFeedAtom},
        {"<x:plist xmlns:x='urn:x'/>", HVUpdateFeedPropertyList},
        {"<feed/>", HVUpdateFeedUnknown},
        {"<feed xmlns='http://www.w3.org/2005/Atom/'/>", HVUpdateFeedUnknown},
        {"<RDF xmlns='http://purl.org/rss/0.9/'/>", HVUpdateFeedRSS1},
        {"<html><rss/></html>", HVUpdateFeedUnknown},
        {"<rss", HVUpdateFeedUnknown},
        {"not xml", HVUpdateFeedUnknown},
        {"", HVUpdateFeedUnknown},
        {"<?xml version='1.0'?><!-- c --><rss version='2.0'><channel>", HVUpdateFeedRSS},  // only the root is read
    };
    for (const auto& c : cases) EXPECT_EQ(HVUpdateXMLIdentifier::identifier().kindOfData(bytes(c.xml)), c.kind) << c.xml;
}

TEST(HVUpdateFeedRSS, PicksTheNewestEntryForThisApplication) {
    QuietLog quiet;
    struct Case {
        std::string feed;
        const char* running;
        bool ignorePreRelease;
        const char* version;
        const char* url;
        const char* notes;
        const char* title;
        const char* critical;
    } cases[] = {
        // Final running, betas ignored: the first of the two 1.3 items wins.
        {kRSS2, "1.0", true, "1.3", "https://example.com/q-1.3.tar.gz", "<p>Newest</p>", "Quorvane 1.3", "1"},
        // Betas offered: 1.4b1 is newer than 1.3.
        {kRSS2, "1.0", false, "1.4b1", "https://example.com/q-1.4b1.tar.gz", "Try it", "Quorvane 1.4 beta", "<none>"},
        // Running a beta, the setting does not hide betas.
        {kRSS2, "1.0b1", true, "1.4b1", "https://example.com/q-1.4b1.tar.gz", "Try it", "Quorvane 1.4 beta", "<none>"},
        // RSS 1.0 with an own-namespace link and Dublin Core notes.
        {kRSS1, "1.0", true, "2.0", "https://example.com/q-2.0.tgz", "Dublin Core notes", "Quorvane 2.0", "<none>"},
    };
    for (const auto& c : cases) {
        HVUpdateFeed feed = feedRunning(c.running, c.ignorePreRelease);
        ASSERT_TRUE(feed.processData(bytes(c.feed))) << c.version;
        EXPECT_EQ(latest(feed), c.version);
        EXPECT_EQ(info(feed, kHVUpdaterDownloadURL), c.url) << c.version;
        EXPECT_EQ(info(feed, kHVUpdaterReleaseNotes), c.notes) << c.version;
        EXPECT_EQ(info(feed, kHVUpdaterReleaseNotesTitle), c.title) << c.version;
        EXPECT_EQ(info(feed, kHVUpdaterCriticalUpdate), c.critical) << c.version;
        EXPECT_FALSE(feed.latestSignature().isPresent());  // these items carry no signature
    }
    // The scanner keeps the item's date.
    HVUpdateRSSScanner scanner(bytes(kRSS1));
    ASSERT_TRUE(scanner.scanForUpdatesForBundleWithIdentifier(kBundle));
    ASSERT_TRUE(scanner.mostRecentUpdate() && scanner.mostRecentUpdate()->date);
    EXPECT_EQ(scanner.mostRecentUpdate()->date->unix(), 1136196000.0);
}

TEST(HVUpdateFeedRSS, NothingForUsIsUpToDateAndBrokenFeedsAreMalformed) {
    QuietLog quiet;
    HVUpdateFeed other(std::string("com.example.nobody"), HVVersion::versionFromString("1.0"));
    EXPECT_TRUE(other.processData(bytes(kRSS2)));
    EXPECT_FALSE(other.latestVersion());
    EXPECT_TRUE(other.latestVersionInfo().empty());

    // Only a beta on offer, a final version running: nothing.
    std::string betaOnly = R"(<rss xmlns:hv="http://www.halvorn.com/2006/hvupdate"><channel><item>
      <enclosure url="https://e.com/b" hv:bundle="com.halvorn.quorvane" hv:version="2.0b1"/></item></channel></rss>)";
    HVUpdateFeed feed = feedRunning("1.0");
    EXPECT_TRUE(feed.processRSS(bytes(betaOnly)));
    EXPECT_FALSE(feed.latestVersion());

    // A parse error answers false and clears an earlier result.
    ASSERT_TRUE(feed.processRSS(bytes(kRSS2)));
    ASSERT_TRUE(feed.latestVersion());
    std::string truncated = kRSS2.substr(0, kRSS2.size() / 2);
    size_t logged = quiet.lines.size();
    EXPECT_FALSE(feed.processRSS(bytes(truncated)));
    EXPECT_FALSE(feed.latestVersion());
    EXPECT_TRUE(feed.latestVersionInfo().empty());
    EXPECT_GT(quiet.lines.size(), logged);  // the parser error is logged
    for (const char* bad : {"", "garbage", "<rss><channel><item></channel></rss>", "<html/>"})
        EXPECT_FALSE(feed.processData(bytes(bad))) << bad;
}

// One address in every feed form: RSS and Atom skip an entry whose address
// the updater may not fetch, a property list with one is malformed.
TEST(HVUpdateFeed, OnlyAbsoluteHTTPSAddressesAreOffered) {
    QuietLog quiet;
    struct Case {
        const char* url;
        bool offered;
    } cases[] = {
        {"https://example.com/q-9.tgz", true},
        {"HTTPS://Example.COM/q-9.tgz", true},
        {"https://example.com", true},
        {"https://dl.example.com:8443/a/q-9.tgz?x=1%20#f", true},
        {"https://192.0.2.7/q-9.tgz", true},
        {"https://[2001:db8::1]:443/q-9.tgz", true},
        {"http://example.com/q-9.tgz", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"../../../x.tgz", false},
        {"/q-9.tgz", false},
        {"//example.com/q-9.tgz", false},
        {"https:/example.com/q-9.tgz", false},
        {"https:///q-9.tgz", false},
        {"https://", false},
        {"https://user:pw@example.com/q-9.tgz", false},
        {"https://example.com:/q-9.tgz", false},
        {"https://example.com:99999x/q", false},
        {"https://[2001:db8::1/q", false},
        {"https://exa_mple.com/q", false},
        {"https://./q", false},
        {"https://-x.example.com/q", false},
        {"https://example.com./q", false},
        {"https://example.com/q 9.tgz", false},
        {"https://example.com/q%zz", false},
        {"ftp://example.com/q-9.tgz", false},
        {"data:application/gzip;base64,AAAA", false},
    };
    for (const auto& c : cases) {
        std::string rss = std::string(R"(<rss xmlns:hv="http://www.halvorn.com/2006/hvupdate"><channel><item>)") +
                          "<title>t</title><enclosure url=\"" + c.url +
                          "\" hv:bundle=\"com.halvorn.quorvane\" hv:version=\"9.0\"/></item></channel></rss>";
        std::string atomFeed = std::string(R"(<feed xmlns="http://www.w3.org/2005/Atom" )") +
                               R"(xmlns:hv="http://www.halvorn.com/2006/hvupdate"><entry><link rel="enclosure" href=")" +
                               c.url + R"(" hv:bundle="com.halvorn.quorvane" hv:version="9.0"/></entry></feed>)";
        for (const std::string& doc : {rss, atomFeed}) {
            HVUpdateFeed feed = feedRunning("1.0");
            ASSERT_TRUE(feed.processData(bytes(doc))) << c.url;
            EXPECT_EQ(latest(feed), c.offered ? "9.0" : "<none>") << c.url;
            if (c.offered) {
                EXPECT_EQ(info(feed, kHVUpdaterDownloadURL), c.url);
            }
        }
        // A property list: as the download address, and as the notes page.
        const std::string good = "https://example.com/ok";
        for (bool asNotes : {false, true}) {
            std::string plist = std::string("<plist version=\"1.0\"><dict><key>productVersion</key><string>9.0</string>") +
                                "<key>productDownloadURL</key><array><string>" + (asNotes ? good : c.url) +
                                "</string></array><key>productReleaseNotesURL</key><string>" +
                                (asNotes ? c.url : good) + "</string></dict></plist>";
            HVUpdateFeed feed = feedRunning("1.0");
            EXPECT_EQ(feed.processData(bytes(plist)), c.offered) << c.url << (asNotes ? " (notes)" : "");
            EXPECT_EQ(latest(feed), c.offered ? "9.0" : "<none>") << c.url;
        }
    }
}

TEST(HVUpdateFeedAtom, CarriesTheEntrySignatureAndNeverAVerdict) {
    QuietLog quiet;
    struct Case {
        std::string attribute;
        bool present;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"hv:signature=\"AAEC\r\nAw==\"", true, {0, 1, 2, 3}},
        {"hv:signature2=\"BAUG\"", true, {4, 5, 6}},
        {"hv:signature=\"AAEC\" hv:signature2=\"BAUG\"", true, {0, 1, 2}},
        {"hv:signature=\"!!! *\"", true, {}},  // present, decodes to nothing: never verifies
        {"signature=\"AAEC\"", false, {}},     // not in the own namespace
        {"", false, {}},
    };
    for (const auto& c : cases) {
        HVUpdateFeed feed = feedRunning("1.0");
        ASSERT_TRUE(feed.processData(bytes(atom(c.attribute)))) << c.attribute;
        EXPECT_EQ(latest(feed), "3.0");
        EXPECT_EQ(info(feed, kHVUpdaterDownloadURL), "https://example.com/q-3.0.tgz");
        EXPECT_EQ(info(feed, kHVUpdaterReleaseNotes), "<p>The content</p>");  // content beats summary
        EXPECT_EQ(info(feed, kHVUpdaterReleaseNotesTitle), "Quorvane 3.0");
        EXPECT_EQ(feed.latestSignature().isPresent(), c.present) << c.attribute;
        EXPECT_EQ(feed.latestSignature().bytes(), c.bytes) << c.attribute;
    }
    // A later check of another form drops the signature.
    HVUpdateFeed feed = feedRunning("1.0");
    ASSERT_TRUE(feed.processAtom(bytes(atom("hv:signature=\"AAEC\""))));
    ASSERT_TRUE(feed.latestSignature().isPresent());
    ASSERT_TRUE(feed.processRSS(bytes(kRSS2)));
    EXPECT_FALSE(feed.latestSignature().isPresent());

    // Literal XHTML content and title; summary when there is no content.
    ASSERT_TRUE(feed.processAtom(bytes(kAtomXHTML)));
    EXPECT_EQ(latest(feed), "4.0");
    EXPECT_EQ(info(feed, kHVUpdaterReleaseNotes), "<h:p class=\"x\">Hi &amp; <h:b>bold</h:b></h:p><h:br />");
    std::string feedWithout30 = atom("");
    feedWithout30.replace(feedWithout30.find("hv:version=\"3.0\""), 16, "hv:version=\"1.0a\"");
    ASSERT_TRUE(feed.processAtom(bytes(feedWithout30)));
    EXPECT_EQ(latest(feed), "2.5");
    EXPECT_EQ(info(feed, kHVUpdaterReleaseNotesTitle), "Quorvane <b>2.5</b>");
    EXPECT_EQ(info(feed, kHVUpdaterReleaseNotes), "Only a summary");
    EXPECT_FALSE(feed.latestSignature().isPresent());
}

TEST(HVUpdateSignature, OnlyAConfirmedSignatureVerifies) {
    if (!haveTool("openssl")) GTEST_SKIP() << "openssl is needed as the judge";
    QuietLog quiet;
    TempDir dir;
    std::string key = dir.file("key.pem"), pub = dir.file("pub.pem"), archive = dir.file("q.tgz");
    ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null"));
    ASSERT_TRUE(run("openssl pkey -in " + key + " -pubout -out " + pub));
    std::vector<uint8_t> payload(100000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    writeFile(archive, payload);
    // The signature covers the archive and the offer: bundle and version.
    std::vector<uint8_t> message = payload;
    for (char c : std::string("\n") + kBundle + "\n3.0") message.push_back(uint8_t(c));
    writeFile(dir.file("message"), message);
    ASSERT_TRUE(run("openssl dgst -sha256 -sign " + key + " -out " + dir.file("sig") + " " + dir.file("message")));
    std::string b64 = HVCrypto::base64(readFile(dir.file("sig")));
    auto pemBytes = readFile(pub);
    std::string pem(pemBytes.begin(), pemBytes.end());

    auto verdict = [&](const HVUpdateFeed& feed, const std::vector<uint8_t>& bytes, const std::string& k) {
        HVUpdateArchiveVerifier verifier;
        for (size_t at = 0; at < bytes.size(); at += 32768)
            verifier.update(bytes.data() + at, std::min<size_t>(32768, bytes.size() - at));
        return verifier.finish(feed.latestSignature(), k);
    };
    HVUpdateFeed signedFeed = feedRunning("1.0");
    ASSERT_TRUE(signedFeed.processAtom(bytes(atom("hv:signature=\"" + b64 + "\""))));
    EXPECT_EQ(verdict(signedFeed, payload, pem), HVUpdateVerdict::Verified);
    std::vector<uint8_t> tampered = payload;
    tampered[5000] ^= 1;
    EXPECT_EQ(verdict(signedFeed, tampered, pem), HVUpdateVerdict::Invalid);
    EXPECT_EQ(verdict(signedFeed, payload, "not a key"), HVUpdateVerdict::Invalid);
    EXPECT_EQ(verdict(signedFeed, payload, ""), HVUpdateVerdict::Invalid);

    // Text that is not Base64 decodes to some bytes, which do not verify.
    for (const char* text : {"!!!", "this is not base64", ""}) {
        HVUpdateFeed feed = feedRunning("1.0");
        ASSERT_TRUE(feed.processAtom(bytes(atom(std::string("hv:signature=\"") + text + "\""))));
        EXPECT_TRUE(feed.latestSignature().isPresent());
        EXPECT_EQ(verdict(feed, payload, pem), HVUpdateVerdict::Invalid) << text;
    }
    // Unsigned entries are never verified.
    for (const std::string& doc : {atom(""), kRSS2, kPlist}) {
        HVUpdateFeed feed = feedRunning("1.0");
        ASSERT_TRUE(feed.processData(bytes(doc)));
        ASSERT_TRUE(feed.latestVersion());
        EXPECT_EQ(verdict(feed, payload, pem), HVUpdateVerdict::Unsigned);
    }
    // The judge agrees with the verdict on our side.
    EXPECT_TRUE(run("openssl dgst -sha256 -verify " + pub + " -signature " + dir.file("sig") + " " +
                    dir.file("message") + " >/dev/null"));
}

// Every feed form carries a signature; the verdict is judged against
// openssl's over the same bytes, except where our policy is stricter.
TEST(HVUpdateSignature, PolicyRefusesOtherKeysShortKeysAndOtherOffers) {
    if (!haveTool("openssl")) GTEST_SKIP() << "openssl is needed as the judge";
    QuietLog quiet;
    TempDir dir;
    const std::map<std::string, std::string> keygen = {
        {"A", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"B", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"short", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    };
    std::map<std::string, std::string> pem;
    for (const auto& [name, args] : keygen) {
        ASSERT_TRUE(run("openssl genpkey " + args + " -out " + dir.file(name + ".key") + " 2>/dev/null")) << name;
        ASSERT_TRUE(run("openssl pkey -in " + dir.file(name + ".key") + " -pubout -out " + dir.file(name + ".pub")));
        auto b = readFile(dir.file(name + ".pub"));
        pem[name] = std::string(b.begin(), b.end());
    }
    // PKCS #1 form of key A's public half, too.
    ASSERT_TRUE(run("openssl rsa -in " + dir.file("A.key") + " -RSAPublicKey_out -out " + dir.file("A1.pub") +
                    " 2>/dev/null"));
    auto a1 = readFile(dir.file("A1.pub"));
    pem["A-pkcs1"] = std::string(a1.begin(), a1.end());

    std::vector<uint8_t> payload(70000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13 + 5);
    auto message = [&](const std::string& bundle, const std::string& version) {
        std::vector<uint8_t> m = payload;
        for (char c : "\n" + bundle + "\n" + version) m.push_back(uint8_t(c));
        return m;
    };
    auto feedFor = [](const std::string& form, const std::string& version, const std::string& b64) {
        if (form == "atom")
            return std::string(R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:hv="http://www.halvorn.com/2006/hvupdate">)") +
                   R"(<entry><link rel="enclosure" href="https://e.com/q.tgz" hv:bundle="com.halvorn.quorvane" hv:version=")" +
                   version + R"(" hv:signature=")" + b64 + R"("/></entry></feed>)";
        if (form == "rss")
            return std::string(R"(<rss xmlns:hv="http://www.halvorn.com/2006/hvupdate"><channel><item>)") +
                   R"(<enclosure url="https://e.com/q.tgz" hv:bundle="com.halvorn.quorvane" hv:version=")" + version +
                   R"(" hv:signature2=")" + b64 + R"("/></item></channel></rss>)";
        return std::string("<plist version=\"1.0\"><dict><key>productVersion</key><string>") + version +
               "</string><key>productDownloadURL</key><array><string>https://e.com/q.tgz</string></array>"
               "<key>productReleaseNotes</key><string>n</string><key>productSignature</key><string>" + b64 +
               "</string></dict></plist>";
    };
    struct Case {
        const char* what;
        const char* form;
        const char* signer;
        const char* digest;
        const char* signedBundle;
        const char* signedVersion;
        const char* offeredVersion;
        const char* verifyKey;
        HVUpdateVerdict want;
        bool judgeAccepts;  // openssl verifies the offered bytes with that key
    } cases[] = {
        {"atom, right key", "atom", "A", "sha256", kBundle, "3.0", "3.0", "A", HVUpdateVerdict::Verified, true},
        {"rss, right key", "rss", "A", "sha256", kBundle, "3.0", "3.0", "A", HVUpdateVerdict::Verified, true},
        {"plist, right key", "plist", "A", "sha256", kBundle, "3.0", "3.0", "A", HVUpdateVerdict::Verified, true},
        {"PKCS #1 public key", "atom", "A", "sha256", kBundle, "3.0", "3.0", "A-pkcs1", HVUpdateVerdict::Verified, true},
        {"another valid key", "atom", "A", "sha256", kBundle, "3.0", "3.0", "B", HVUpdateVerdict::Invalid, false},
        {"plist, another valid key", "plist", "B", "sha256", kBundle, "3.0", "3.0", "A", HVUpdateVerdict::Invalid, false},
        {"1024-bit key, its own signature", "atom", "short", "sha256", kBundle, "3.0", "3.0", "short",
         HVUpdateVerdict::Invalid, true},
        {"EC key", "atom", "ec", "sha256", kBundle, "3.0", "3.0", "ec", HVUpdateVerdict::Invalid, true},
        {"SHA-1 digest", "atom", "A", "sha1", kBundle, "3.0", "3.0", "A", HVUpdateVerdict::Invalid, false},
        {"old archive offered as newer", "atom", "A", "sha256", kBundle, "2.0", "3.0", "A", HVUpdateVerdict::Invalid,
         false},
        {"rss, old archive offered as newer", "rss", "A", "sha256", kBundle, "2.0", "3.0", "A",
         HVUpdateVerdict::Invalid, false},
        {"same version, other text", "plist", "A", "sha256", kBundle, "3.0", "3.00", "A", HVUpdateVerdict::Invalid,
         false},
        {"archive of another application", "atom", "A", "sha256", "com.example.other", "3.0", "3.0", "A",
         HVUpdateVerdict::Invalid, false},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("signed"), message(c.signedBundle, c.signedVersion));
        ASSERT_TRUE(run(std::string("openssl dgst -") + c.digest + " -sign " + dir.file(std::string(c.signer) + ".key") +
                        " -out " + dir.file("sig") + " " + dir.file("signed")))
            << c.what;
        std::string b64 = HVCrypto::base64(readFile(dir.file("sig")));
        HVUpdateFeed feed = feedRunning("1.0");
        ASSERT_TRUE(feed.processData(bytes(feedFor(c.form, c.offeredVersion, b64)))) << c.what;
        ASSERT_EQ(latest(feed), c.offeredVersion) << c.what;
        ASSERT_TRUE(feed.latestSignature().isPresent()) << c.what;
        HVUpdateArchiveVerifier verifier;
        verifier.update(payload.data(), 1000);
        verifier.update(payload.data() + 1000, payload.size() - 1000);
        HVUpdateVerdict verdict = verifier.finish(feed.latestSignature(), pem[c.verifyKey]);
        EXPECT_EQ(verdict, c.want) << c.what;
        EXPECT_EQ(hv_update_may_install(verdict), c.want == HVUpdateVerdict::Verified) << c.what;
        // The judge, over the bytes as offered.
        writeFile(dir.file("offered"), message(kBundle, c.offeredVersion));
        bool judged = run("openssl dgst -sha256 -verify " + dir.file(std::string(c.verifyKey) + ".pub") +
                          " -signature " + dir.file("sig") + " " + dir.file("offered") + " >/dev/null 2>&1")
                          .has_value();
        if (std::string(c.verifyKey) != "A-pkcs1") {
            EXPECT_EQ(judged, c.judgeAccepts) << c.what;
        }
    }
    // Signed the way the README tells the vendor to.
    writeFile(dir.file("q.tgz"), payload);
    auto documented = run("{ cat " + dir.file("q.tgz") + "; printf '\\n%s\\n%s' " + kBundle +
                          " 2.1; } | openssl dgst -sha256 -sign " + dir.file("A.key") + " | base64 -w0");
    ASSERT_TRUE(documented);
    HVUpdateFeed documentedFeed = feedRunning("1.0");
    ASSERT_TRUE(documentedFeed.processData(bytes(feedFor("rss", "2.1", *documented))));
    HVUpdateArchiveVerifier documentedVerifier;
    documentedVerifier.update(payload.data(), payload.size());
    EXPECT_EQ(documentedVerifier.finish(documentedFeed.latestSignature(), pem["A"]), HVUpdateVerdict::Verified);

    // A verdict never set refuses; only Verified installs.
    EXPECT_FALSE(hv_update_may_install(HVUpdateVerdict{}));
    EXPECT_FALSE(hv_update_may_install(HVUpdateVerdict::Unsigned));
    EXPECT_FALSE(hv_update_may_install(HVUpdateVerdict::Invalid));
    // A property-list signature of the wrong type makes the description malformed.
    std::string wrongType = feedFor("plist", "3.0", "x");
    wrongType.replace(wrongType.find("<string>x</string>"), 18, "<data>AAEC</data>");
    HVUpdateFeed feed = feedRunning("1.0");
    EXPECT_FALSE(feed.processData(bytes(wrongType)));
}

TEST(HVUpdateFeedMacPAD, XMLAndBinaryPropertyLists) {
    QuietLog quiet;
    HVUpdateFeed feed = feedRunning("1.0");
    ASSERT_TRUE(feed.processData(bytes(kPlist)));
    EXPECT_EQ(latest(feed), "1.5");
    EXPECT_EQ(info(feed, kHVUpdaterDownloadURL), "https://example.com/q-1.5.tgz");
    EXPECT_EQ(info(feed, kHVUpdaterReleaseNotes), "Plist notes");
    EXPECT_EQ(info(feed, kHVUpdaterReleaseNotesURL), "<none>");
    EXPECT_FALSE(feed.latestSignature().isPresent());

    if (!haveTool("plistutil")) GTEST_SKIP() << "plistutil (libplist-utils) is needed as the judge";
    TempDir dir;
    struct Case {
        std::string body;  // the dictionary's contents
        bool ok;
        const char* version;
        const char* notesKey;
        const char* notes;
    } cases[] = {
        {"<key>productVersion</key><string>2.0b3</string><key>productDownloadURL</key><array><string>https://e.com/a</string></array>"
         "<key>productReleaseNotesURL</key><string>https://e.com/notes</string>",
         true, "<none>", kHVUpdaterReleaseNotesURL, "<none>"},  // a beta, ignored while a final version runs
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><array><string>https://e.com/a</string></array>"
         "<key>productReleaseNotesURL</key><string>https://e.com/notes</string><key>productReleaseNotes</key><string>x</string>",
         true, "2.0", kHVUpdaterReleaseNotesURL, "https://e.com/notes"},
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><array><string>https://e.com/a</string></array>",
         true, "<none>", kHVUpdaterReleaseNotes, "<none>"},  // no release notes: nothing offered
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><array/><key>productReleaseNotes</key><string>x</string>",
         true, "<none>", kHVUpdaterReleaseNotes, "<none>"},
        // Wrong types and unreadable values are malformed.
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><string>https://e.com/a</string>"
         "<key>productReleaseNotes</key><string>x</string>",
         false, "<none>", kHVUpdaterReleaseNotes, "<none>"},
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><array><integer>7</integer></array>"
         "<key>productReleaseNotes</key><string>x</string>",
         false, "<none>", kHVUpdaterReleaseNotes, "<none>"},
        {"<key>productVersion</key><integer>2</integer><key>productDownloadURL</key><array><string>https://e.com/a</string></array>"
         "<key>productReleaseNotes</key><string>x</string>",
         false, "<none>", kHVUpdaterReleaseNotes, "<none>"},
        {"<key>productVersion</key><string>beta</string><key>productDownloadURL</key><array><string>https://e.com/a</string></array>"
         "<key>productReleaseNotes</key><string>x</string>",
         false, "<none>", kHVUpdaterReleaseNotes, "<none>"},
        {"<key>productVersion</key><string>2.0</string><key>productDownloadURL</key><array><string>https://e.com/a</string></array>"
         "<key>productReleaseNotes</key><dict/>",
         false, "<none>", kHVUpdaterReleaseNotes, "<none>"},
    };
    for (const auto& c : cases) {
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + c.body + "</dict></plist>";
        writeFile(dir.file("in.plist"), xml);
        ASSERT_TRUE(run("plistutil -i " + dir.file("in.plist") + " -o " + dir.file("out.bplist") + " -f bin"));
        std::vector<uint8_t> binary = readFile(dir.file("out.bplist"));
        ASSERT_EQ(std::string(binary.begin(), binary.begin() + 6), "bplist");
        for (const auto& doc : {bytes(xml), binary}) {
            HVUpdateFeed f = feedRunning("1.0");
            EXPECT_EQ(f.processMacPADData(doc), c.ok) << c.body;
            EXPECT_EQ(latest(f), c.version) << c.body;
            EXPECT_EQ(info(f, c.notesKey), c.notes) << c.body;
            // The updater's entry point recognises both forms.
            HVUpdateFeed viaKind = feedRunning("1.0");
            EXPECT_EQ(viaKind.processData(doc), c.ok) << c.body;
            EXPECT_EQ(latest(viaKind), c.version) << c.body;
            EXPECT_EQ(info(viaKind, c.notesKey), c.notes) << c.body;
        }
    }
    // Not a property list, or not a dictionary.
    for (const char* bad : {"", "<plist><dict>", "<plist version=\"1.0\"><array/></plist>", "bplist00\x01\x02"})
        EXPECT_FALSE(feed.processMacPADData(bytes(bad))) << bad;
}

}  // namespace
