// Turns one fetched feed document into at most one offered update: a
// version, a dictionary of facts about it, and what the feed said about the
// archive's signature. Reads property-list product descriptions, RSS and
// Atom feeds. The updater holds one of these for its latest check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "update/HVUpdateSignature.h"
#include "update/HVVersion.h"

// Keys of latestVersionInfo(); each value is its own name.
extern const char* const kHVUpdaterDownloadURL;          // string: the archive's URL
extern const char* const kHVUpdaterReleaseNotes;         // string: text or HTML
extern const char* const kHVUpdaterReleaseNotesURL;      // string: URL of a release-notes page
extern const char* const kHVUpdaterReleaseNotesBaseURL;  // string: base URL for notes HTML (no feed sets it)
extern const char* const kHVUpdaterReleaseNotesTitle;    // string
extern const char* const kHVUpdaterCriticalUpdate;       // Boolean true when critical

class HVUpdateFeed {
public:
    // `runningVersion` is the application's own version; none counts as a
    // final version.
    HVUpdateFeed(std::string bundleIdentifier, std::optional<HVVersion> runningVersion);

    void setIgnoresPreReleaseSoftware(bool ignores) { ignoresPreRelease_ = ignores; }
    bool ignoresPreReleaseSoftware() const { return ignoresPreRelease_; }

    // Each answers true when the document was read, also when it offers
    // nothing for this application, and false when it is malformed. Each
    // first drops the previous result, signature included.
    bool processMacPADData(const std::vector<uint8_t>& data);
    bool processRSS(const std::vector<uint8_t>& data);
    bool processAtom(const std::vector<uint8_t>& data);
    // Chooses the form by the document's kind; an unrecognised one is malformed.
    bool processData(const std::vector<uint8_t>& data);

    const std::optional<HVVersion>& latestVersion() const { return latestVersion_; }
    const ValueDict& latestVersionInfo() const { return latestVersionInfo_; }
    // The signature the offered entry carried for its archive, with the
    // offer it names (HVUpdateSignature.h); never a verdict on a download.
    const HVUpdateSignature& latestSignature() const { return signature_; }

private:
    void clear();
    bool pickPreRelease() const;

    std::string bundleIdentifier_;
    std::optional<HVVersion> runningVersion_;
    bool ignoresPreRelease_ = false;
    std::optional<HVVersion> latestVersion_;
    ValueDict latestVersionInfo_;
    HVUpdateSignature signature_;
};
