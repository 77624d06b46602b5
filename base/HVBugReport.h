// A bug report: its type, the user's descriptions, the diagnostic files the
// type asks for (the system profile, the HFS engine's log, the program's
// exception log), each gzip-compressed into a private temporary file, and
// the report document that carries them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/HVError.h"
#include "base/HVExceptionReport.h"
#include "base/HVMailClient.h"

class HVBugReport {
public:
    enum Type { FeatureRequest = 0, MinorBug = 1, MajorBug = 2, CrasherBug = 3 };

    // "Feature Request", "Minor Bug", "Major Bug", "Crasher Bug", else "Unknown Bug Type".
    static std::string typeName(int type);
    // Every type but a feature request carries the profile and the HFS log;
    // a crasher (or an unknown type) also the exception log.
    static bool wantsDiagnostics(int type) { return type != FeatureRequest; }
    static bool wantsCrashLog(int type) { return type < 0 || type >= CrasherBug; }

    struct Sources {
        std::vector<std::string> hfsLogs;    // looked for in order; the first readable is taken
        std::vector<std::string> crashLogs;  // likewise
        std::string temporaryFolder;         // where the compressed files go
        // The system profile, or none when nothing could be gathered.
        std::function<std::optional<std::string>()> systemProfile;
    };
    // The user's and the system's logs, $TMPDIR (else /tmp), and the Linux
    // system profile.
    static Sources defaultSources(const std::string& executable);

    struct Attachment {
        std::string name;  // "SystemProfile", "CrashLog", "HFSLog"
        std::string path;  // the compressed file
    };

    HVBugReport(HVProductInfo product, Sources sources)
        : product_(std::move(product)), sources_(std::move(sources)) {}
    // The compressed files go with the report, but for those handed to a
    // mail client, which reads them after the hand-over.
    ~HVBugReport();
    HVBugReport(const HVBugReport&) = delete;
    HVBugReport& operator=(const HVBugReport&) = delete;

    void setReportType(int type) { reportType_ = type; }
    int reportType() const { return reportType_; }
    void setShortDescription(std::string text) { shortDescription_ = std::move(text); }
    void setFullDescription(std::string text) { fullDescription_ = std::move(text); }
    const std::string& shortDescription() const { return shortDescription_; }
    const std::string& fullDescription() const { return fullDescription_; }

    // Drops what an earlier report gathered, gathers what the type asks for
    // and compresses it; each step's status text goes to `status`. A source
    // that is missing or unreadable, or a failed compression, is left out.
    void gather(const std::function<void(const std::string& status)>& status = {});

    const std::optional<std::string>& systemProfile() const { return systemProfile_; }
    const std::optional<std::string>& crashLog() const { return crashLog_; }
    const std::optional<std::string>& hfsLog() const { return hfsLog_; }
    // In the order system profile, crash log, HFS log.
    const std::vector<Attachment>& attachments() const { return attachments_; }

    // The report: as plain text (a mail's body) and as an HTML document whose
    // attachments are links to the files beside it.
    std::string text() const;
    std::string html() const;

    // Saves the report as a folder holding the document and the compressed
    // files; false with the reason when it could not be saved.
    bool save(const std::string& path, HVError* error) const;

    // Hands the report to the mail client: with attachments the message is
    // made, else delivered. False without a client or when it refuses.
    bool send(HVMailClient* client, const std::string& recipient) const;
    HVMailHeaders mailHeaders(const std::string& recipient) const;

    // Writes bytes gzip-compressed to a new private file "FOLDER/NAME-XXXXXX.EXT.gz";
    // answers its path, or none when it could not be written.
    static std::optional<std::string> compress(const std::string& folder, const std::string& name,
                                               const std::string& extension, const std::string& bytes);

private:
    void removeAttachments();

    HVProductInfo product_;
    Sources sources_;
    int reportType_ = MinorBug;
    std::string shortDescription_, fullDescription_;
    std::optional<std::string> systemProfile_, crashLog_, hfsLog_;
    std::vector<Attachment> attachments_;
    mutable bool handedOver_ = false;
};

// The Linux system profile: the output of "uname -a", the os-release file,
// "lsblk -J -b -O" and "findmnt -J", each under its own heading; a tool that
// cannot run leaves its reason. None when nothing could be gathered.
std::optional<std::string> hv_linux_system_profile();
