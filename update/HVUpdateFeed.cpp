#include "update/HVUpdateFeed.h"

#include "update/HVCrypto.h"
#include "update/HVPropertyListBounds.h"
#include "update/HVUpdateAtomScanner.h"
#include "update/HVUpdateLog.h"
#include "update/HVUpdateRSSScanner.h"
#include "update/HVUpdateXMLIdentifier.h"
#include "update/HVXMLParser.h"

const char* const kHVUpdaterDownloadURL = "kHVUpdaterDownloadURL";
const char* const kHVUpdaterReleaseNotes = "kHVUpdaterReleaseNotes";
const char* const kHVUpdaterReleaseNotesURL = "kHVUpdaterReleaseNotesURL";
const char* const kHVUpdaterReleaseNotesBaseURL = "kHVUpdaterReleaseNotesBaseURL";
const char* const kHVUpdaterReleaseNotesTitle = "kHVUpdaterReleaseNotesTitle";
const char* const kHVUpdaterCriticalUpdate = "kHVUpdaterCriticalUpdate";

HVUpdateFeed::HVUpdateFeed(std::string bundleIdentifier, std::optional<HVVersion> runningVersion)
    : bundleIdentifier_(std::move(bundleIdentifier)), runningVersion_(std::move(runningVersion)) {}

void HVUpdateFeed::clear() {
    latestVersion_.reset();
    latestVersionInfo_.clear();
    signature_ = HVUpdateSignature();
}

// Pre-release offers are dropped when the setting is on and a final version runs.
bool HVUpdateFeed::pickPreRelease() const {
    return ignoresPreRelease_ && (!runningVersion_ || runningVersion_->isFinal());
}

bool HVUpdateFeed::processMacPADData(const std::vector<uint8_t>& data) {
    clear();
    std::string why;
    if (data.size() > HVXMLParser::kMaximumDocumentSize) {
        HVUpdateLog("Unreadable product description: the document is too large.");
        return false;
    }
    if (!HVPropertyListBounds::check(data.data(), data.size(), &why)) {
        HVUpdateLog("Unreadable product description: " + why);
        return false;
    }
    HVError error;
    std::optional<Value> plist = Value::fromPlist(data.data(), data.size(), &error);
    if (!plist || !plist->isDict()) {
        HVUpdateLog("Unreadable product description: " + (plist ? std::string("not a dictionary") : error.description()));
        return false;
    }
    const Value* downloads = plist->get("productDownloadURL");
    const Value* notesURL = plist->get("productReleaseNotesURL");
    const Value* notes = plist->get("productReleaseNotes");
    const Value* signature = plist->get("productSignature");
    // A key of the wrong type makes the whole description malformed.
    if ((downloads && !downloads->isArray()) || (notesURL && !notesURL->isString()) ||
        (notes && !notes->isString()) || (signature && !signature->isString()))
        return false;
    if (!downloads || downloads->array().empty() || (!notesURL && !notes)) return true;
    const std::string* url = downloads->array().front().stringIf();
    const Value* versionText = plist->get("productVersion");
    if (!url || !hv_is_https_url(*url) || !versionText || !versionText->isString()) return false;
    std::optional<HVVersion> version = HVVersion::versionFromString(versionText->string());
    if (!version) return false;
    if (notesURL && !hv_is_https_url(notesURL->string())) return false;
    if (pickPreRelease() && !version->isFinal()) return true;

    latestVersion_ = std::move(version);
    latestVersionInfo_[kHVUpdaterDownloadURL] = *url;
    if (notesURL) latestVersionInfo_[kHVUpdaterReleaseNotesURL] = notesURL->string();
    else latestVersionInfo_[kHVUpdaterReleaseNotes] = notes->string();
    if (signature)
        signature_ = HVUpdateSignature(HVCrypto::dataWithBase64(signature->string()), bundleIdentifier_,
                                       versionText->string());
    return true;
}

namespace {

template <class Scanner>
std::optional<HVUpdateScannerRecord> scan(const std::vector<uint8_t>& data, const std::string& bundleIdentifier,
                                          bool ignorePreRelease, bool& ok) {
    Scanner scanner(data);
    scanner.setIgnoresPreReleaseSoftware(ignorePreRelease);
    ok = scanner.scanForUpdatesForBundleWithIdentifier(bundleIdentifier);
    if (!ok) return std::nullopt;
    return scanner.mostRecentUpdate();
}

void takeCommonFacts(ValueDict& info, const HVUpdateScannerRecord& r) {
    info[kHVUpdaterDownloadURL] = *r.url;
    if (r.title && !r.title->empty()) info[kHVUpdaterReleaseNotesTitle] = *r.title;
    if (r.critical && *r.critical == "yes") info[kHVUpdaterCriticalUpdate] = true;
}

}  // namespace

bool HVUpdateFeed::processRSS(const std::vector<uint8_t>& data) {
    clear();
    bool ok = false;
    auto record = scan<HVUpdateRSSScanner>(data, bundleIdentifier_, pickPreRelease(), ok);
    if (!ok) return false;
    if (!record) return true;
    takeCommonFacts(latestVersionInfo_, *record);
    if (record->description) latestVersionInfo_[kHVUpdaterReleaseNotes] = *record->description;
    latestVersion_ = record->version;
    if (record->signature) signature_ = HVUpdateSignature(*record->signature, bundleIdentifier_, record->versionText);
    return true;
}

bool HVUpdateFeed::processAtom(const std::vector<uint8_t>& data) {
    clear();
    bool ok = false;
    auto record = scan<HVUpdateAtomScanner>(data, bundleIdentifier_, pickPreRelease(), ok);
    if (!ok) return false;
    if (!record) return true;
    takeCommonFacts(latestVersionInfo_, *record);
    if (record->content) latestVersionInfo_[kHVUpdaterReleaseNotes] = *record->content;
    else if (record->summary) latestVersionInfo_[kHVUpdaterReleaseNotes] = *record->summary;
    latestVersion_ = record->version;
    if (record->signature) signature_ = HVUpdateSignature(*record->signature, bundleIdentifier_, record->versionText);
    return true;
}

bool HVUpdateFeed::processData(const std::vector<uint8_t>& data) {
    switch (HVUpdateXMLIdentifier::identifier().kindOfData(data)) {
        case HVUpdateFeedPropertyList: return processMacPADData(data);
        case HVUpdateFeedRSS:
        case HVUpdateFeedRSS1: return processRSS(data);
        case HVUpdateFeedAtom: return processAtom(data);
        default: clear(); return false;
    }
}
