#include "update/FeedFuzzEntry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "update/HVCrypto.h"
#include "update/HVLineBuffer.h"
#include "update/HVPropertyListBounds.h"
#include "update/HVUpdateDownloadName.h"
#include "update/HVUpdateExpander.h"
#include "update/HVUpdateFeed.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateXMLIdentifier.h"
#include "update/HVVersion.h"
#include "update/HVXMLParser.h"
#include "update/HVXMLUtils.h"

namespace {

// A public key to check the feeds' signatures against (nothing signs with it).
const char* const kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA7E4ywZ11N1YRQKmvbtCJ\n"
    "uz20POras+u7QmVIW3mFvo6eJDm7JPs0DO8iu36dyWr11IYCD0AzreW7xmOQ7hgw\n"
    "frDzRB1QtAEi55wl50r9gmPBFGozB8g/VizoTcIR7krcypcMxb6SC5uDp5Lbqtdq\n"
    "1Z+rGRiFc1ieuAkHkijRwAxQv6CkeLCjQwxPWBrblbHINIpyBlX0ZgyPTjeAf6td\n"
    "XfR51B8VaUaK1Kxz3b5Ek2nIYAk+wotd5SPZSWJtsAHFvjPDUGnbND4C7XlWfzvm\n"
    "fTLicXNC1CMLjm+EpPQegK8Damv3ssvrGptuAQbzc9HTMu2bRAbM5UZ8tVRiL2Cr\n"
    "bwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// Collects the content of some elements, plainly or literally, by name.
struct Collector : HVXMLParserDelegate {
    void xmlParserDidStartElement(HVXMLParser& p, const HVXMLElementRef& e) override {
        if (e->name().empty()) return;
        char c = e->name()[0];
        if (c == 'c' || c == 't') p.accumulateContents();
        else if (c == 'd') p.accumulateLiteralContents();
        (void)e->description();
        (void)p.currentNamespaceURI();
    }
    bool respondsToDidEndElementContents() const override { return true; }
};

}  // namespace

bool update_fuzz_one_input(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        hv_update_set_log_sink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    std::vector<uint8_t> bytes(data, data + size);
    std::string text(bytes.begin(), bytes.end());

    (void)HVUpdateXMLIdentifier::identifier().kindOfData(bytes);
    HVUpdateFeed feed("com.halvorn.quorvane", HVVersion::versionFromString("1.0"));
    feed.setIgnoresPreReleaseSoftware(size % 2 == 0);
    bool offered = feed.processData(bytes) && feed.latestVersion();
    if (feed.latestSignature().isPresent()) {
        // Whatever a feed carries, nothing it can say verifies.
        HVUpdateArchiveVerifier verifier;
        verifier.update(data, size);
        if (hv_update_may_install(verifier.finish(feed.latestSignature(), kPublicKey))) std::abort();
    }
    (void)feed.processRSS(bytes);
    (void)feed.processAtom(bytes);
    (void)feed.processMacPADData(bytes);

    Collector collector;
    HVXMLParser parser(bytes);
    parser.setDelegate(&collector);
    (void)parser.parse();

    if (auto v = HVVersion::versionFromString(text)) {
        (void)v->description();
        (void)v->compare(*v);
    }
    (void)HVCrypto::dataWithBase64(text);
    (void)HVXMLUtils::stringByReplacingStandardXMLEntities(text);
    HVLineBuffer lines;
    lines.appendData(bytes);
    std::string line;
    while (lines.readLine(line) != HVLineBuffer::Status::NoLineYet) {
    }
    (void)HVPropertyListBounds::check(data, size);

    // A server's suggested name: whatever comes back names no other folder.
    size_t cut = text.find('\n');
    auto name = hv_update_suggested_name(text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1));
    if (name && (name->find('/') != std::string::npos || *name == ".." || *name == "." || name->empty())) std::abort();
    if (name) (void)hv_update_archive_kind(*name);

    // An input that begins like a gzip, xz or zip archive is expanded into a
    // folder of its own, inside a folder that must stay empty besides.
    HVUpdateArchiveKind kind = HVUpdateArchiveKind::None;
    if (size >= 4 && data[0] == 0x1f && data[1] == 0x8b) kind = HVUpdateArchiveKind::TarGzip;
    if (size >= 4 && data[0] == 0xfd && data[1] == '7' && data[2] == 'z' && data[3] == 'X')
        kind = HVUpdateArchiveKind::TarXz;
    if (size >= 4 && data[0] == 'P' && data[1] == 'K') kind = HVUpdateArchiveKind::Zip;
    if (kind != HVUpdateArchiveKind::None && size < 65536) {
        std::string outer = (std::filesystem::temp_directory_path() / "hvupdate-fuzz-XXXXXX").string();
        if (::mkdtemp(outer.data())) {
            std::string archive = outer + "/archive", folder = outer + "/inner";
            std::filesystem::create_directory(folder);
            std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
            HVUpdateExpanderLimits limits;
            limits.maxEntries = 64;
            limits.maxExpandedBytes = 1 << 20;
            std::string why;
            (void)HVUpdateExpander::expand(archive, kind, folder, {}, &why, limits);
            size_t entries = 0;
            for (auto it = std::filesystem::directory_iterator(outer); it != std::filesystem::directory_iterator(); ++it)
                ++entries;
            if (entries != 2) std::abort();  // something was written beside the folder
            std::error_code ec;
            std::filesystem::remove_all(outer, ec);
        }
    }
    return offered;
}
