/*
 * Collects diagnostic texts in memory, compresses each into a temporary file, and renders the same
 * report as plain text, HTML or a mail message. The report type must be set before gather(), which
 * reads it to choose the sources and then fills attachments_. The output methods only read that
 * list, so a report that was never gathered comes out without attachments. The temporary files
 * belong to the report until a successful send() sets handedOver_; after that, removeAttachments()
 * forgets their paths without deleting them.
 */
#include "base/HVBugReport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/HVReportFolder.h"
#include "base/HVTask.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "base/engine_log.h"

namespace {

const char* kAttachmentsText =
    "The files attached to this bug report are compressed to minimize storage requirements and for the "
    "convenience of users with low-bandwidth Internet connections.  If you wish to view them they can be "
    "easily expanded using functionality built in to Linux.";

void logLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// A regular file read whole; none when it is missing, unreadable or not a file.
std::optional<std::string> readFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file tested is the very
    // one read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is repeated. Any other error drops what was read so far, so callers
        // get the whole file or none, not a part of it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    ::close(fd);
    return bytes;
}

// An empty file counts as readable: it yields an empty string, not none, and ends the search.
std::optional<std::string> firstReadable(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (auto bytes = readFile(p)) return bytes;
    return std::nullopt;
}

// A system tool by its fixed place, never through PATH.
std::string findTool(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool writeAllGz(gzFile gz, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // gzwrite takes an unsigned length but answers an int, so the data goes in pieces of at
        // most 1 MiB, whose count fits both. For example, 2.5 MiB is written as 1048576, 1048576
        // and 524288 bytes.
        const unsigned chunk = unsigned(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (gzwrite(gz, bytes.data() + done, chunk) != int(chunk)) return false;
        done += chunk;
    }
    return true;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string HVBugReport::typeName(int type) {
    switch (type) {
        case FeatureRequest: return "Feature Request";
        case MinorBug: return "Minor Bug";
        case MajorBug: return "Major Bug";
        case CrasherBug: return "Crasher Bug";
        default: return "Unknown Bug Type";
    }
}

HVBugReport::Sources HVBugReport::defaultSources(const std::string& executable) {
    Sources s;
    // The user's log goes in front because firstReadable() stops at the first hit; the system-wide
    // one is used only when the user's is missing or unreadable.
    if (std::string user = hv_hfs_log_path(); !user.empty()) s.hfsLogs.push_back(user);
    s.hfsLogs.push_back("/var/log/Halvorn/hfs.log");
    s.crashLogs = hv_exception_log_paths(executable);
    const char* tmp = std::getenv("TMPDIR");
    // An empty or relative TMPDIR is passed over, since a relative folder would change meaning
    // with the working directory.
    s.temporaryFolder = tmp && tmp[0] == '/' ? tmp : "/tmp";
    s.systemProfile = hv_linux_system_profile;
    return s;
}

std::optional<std::string> HVBugReport::compress(const std::string& folder, const std::string& name,
                                                 const std::string& extension, const std::string& bytes) {
    const std::string suffix = "." + extension + ".gz";
    std::string path = folder + "/" + name + "-XXXXXX" + suffix;
    // mkostemps replaces the six X's inside path itself, so path holds the real name afterwards.
    // It needs the suffix length to find them: for "txt" the suffix is ".txt.gz", 7 characters.
    const int fd = ::mkostemps(path.data(), int(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and gzclose closes it; on failure it is still ours
    // to close.
    gzFile gz = gzdopen(fd, "wb9");
    if (!gz) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    const bool written = writeAllGz(gz, bytes);
    // gzclose runs even after a failed write, because it frees the stream and the descriptor. Its
    // result counts too: buffered data is flushed here, so a full disk may show up only at this
    // point.
    const bool closed = gzclose(gz) == Z_OK;
    if (!written || !closed) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

void HVBugReport::gather(const std::function<void(const std::string&)>& status) {
    auto say = [&](const char* text) {
        if (status) status(text);
    };
    // Everything from an earlier run goes first. Otherwise a report changed from a crasher to a
    // feature request would still carry the old logs.
    systemProfile_.reset();
    crashLog_.reset();
    hfsLog_.reset();
    removeAttachments();
    if (wantsDiagnostics(reportType_)) {
        say("Generating system profile");
        if (sources_.systemProfile) systemProfile_ = sources_.systemProfile();
        say("Fetching HFS error log");
        hfsLog_ = firstReadable(sources_.hfsLogs);
    }
    if (wantsCrashLog(reportType_)) {
        say("Fetching crash reporter log file");
        crashLog_ = firstReadable(sources_.crashLogs);
    }
    // Each entry refers to the member itself, so no log is copied. The order here fixes the order
    // of attachments(), and sources left empty above are skipped in the loop.
    const struct {
        const std::optional<std::string>& bytes;
        const char* name;
        const char* extension;
    } items[] = {{systemProfile_, "SystemProfile", "txt"}, {crashLog_, "CrashLog", "log"}, {hfsLog_, "HFSLog", "log"}};
    for (const auto& item : items) {
        if (!item.bytes) continue;
        say("Compressing");
        if (auto path = compress(sources_.temporaryFolder, item.name, item.extension, *item.bytes))
            attachments_.push_back({item.name, *path});
    }
    say("Finalizing");
}

HVBugReport::~HVBugReport() { removeAttachments(); }

// Deletes the files only while the report still owns them. The flag is cleared at the end so that
// files from the next gather() are owned again.
void HVBugReport::removeAttachments() {
    if (!handedOver_)
        for (const Attachment& a : attachments_) ::unlink(a.path.c_str());
    attachments_.clear();
    handedOver_ = false;
}

std::string HVBugReport::text() const {
    std::string s = "Product\n" + product_.line() + "\n\n";
    s += "Report Type\n" + typeName(reportType_) + "\n\n";
    s += "Short Description\n" + shortDescription_ + "\n\n";
    s += "Full Description\n" + fullDescription_ + "\n";
    if (!attachments_.empty()) {
        s += std::string("\nAttachments\n") + kAttachmentsText + "\n\n";
        for (const Attachment& a : attachments_) s += baseName(a.path) + "\n";
    }
    return s;
}

std::string HVBugReport::html() const {
    // The heading goes into the markup unescaped, so pass only fixed literals; values go through
    // hv_html_lines.
    auto section = [](const char* heading, const std::string& value) {
        return std::string("<p><b>") + heading + "</b><br>\n" + hv_html_lines(value) + "</p>\n";
    };
    std::string s =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Bug Report</title>\n</head>\n<body>\n";
    s += section("Product", product_.line());
    s += section("Report Type", typeName(reportType_));
    s += section("Short Description", shortDescription_);
    s += section("Full Description", fullDescription_);
    if (!attachments_.empty()) {
        s += section("Attachments", kAttachmentsText);
        s += "<p>\n";
        for (const Attachment& a : attachments_) {
            // The link holds only the file's base name, so it resolves relative to the document's
            // own folder.
            const std::string file = hv_html_escape(baseName(a.path));
            s += "<a href=\"" + file + "\">" + file + "</a><br>\n";
        }
        s += "</p>\n";
    }
    return s + "</body>\n</html>\n";
}

// Leaves handedOver_ alone: after saving, the temporary files are still the report's and are
// deleted with it.
bool HVBugReport::save(const std::string& path, HVError* error) const {
    std::vector<std::string> files;
    for (const Attachment& a : attachments_) files.push_back(a.path);
    return HVReportFolder::write(path, html(), files, error);
}

// With name "Disk Tool", short version "2.1" and version "210" the subject reads "Bug Report :
// Disk Tool : 2.1 (210)".
HVMailHeaders HVBugReport::mailHeaders(const std::string& recipient) const {
    return {{"To", recipient},
            {"Subject", "Bug Report : " + product_.name + " : " + product_.shortVersion + " (" + product_.version + ")"}};
}

bool HVBugReport::send(HVMailClient* client, const std::string& recipient) const {
    if (!client) return false;
    HVMailMessage message{text(), {}};
    for (const Attachment& a : attachments_) message.attachments.push_back(a.path);
    const HVMailHeaders headers = mailHeaders(recipient);
    // The client's abilities decide the call, not this report's contents: a report without
    // attachments also goes through constructMessage when the client supports them.
    const bool sent = client->supportsFeature(HVMailClient::kFeatureAttachments) ? client->constructMessage(message, headers)
                                                                                 : client->deliverMessage(message, headers);
    // The mail program reads the files after the hand-over.
    if (sent && !attachments_.empty()) handedOver_ = true;
    return sent;
}

std::optional<std::string> hv_linux_system_profile() {
    std::string profile;
    // Becomes true once a tool exits with 0 or an os-release file is read. If it stays false, the
    // caller gets none instead of a text made only of headings and failure notes.
    bool any = false;
    auto run = [&](const std::string& tool, const std::vector<std::string>& args) {
        // The heading is written before the tool is looked up, so a failure note also stands under
        // its command line.
        std::string heading = tool;
        for (const auto& a : args) heading += " " + a;
        profile += "== " + heading + " ==\n";
        const std::string path = findTool(tool);
        if (path.empty()) {
            logLine("Problem running " + tool + ": not installed");
            profile += "(not available: " + tool + " is not installed)\n\n";
            return;
        }
        const HVTask::Result r = HVTask::run(path, args);
        if (!r.launched) {
            logLine("Problem running " + tool + ": " + r.error.localizedDescription);
            profile += "(not available: " + r.error.localizedDescription + ")\n\n";
            return;
        }
        // A failing tool's error text is kept, and its standard output is still added below, but
        // the run does not count as a success for any.
        if (r.status != 0) {
            logLine("Problem reading data from " + tool + ": exit status " + std::to_string(r.status));
            profile += "(" + tool + " ended with status " + std::to_string(r.status) + ")\n" + r.standardError;
        }
        any = any || r.status == 0;
        profile += r.standardOutput + "\n";
    };
    run("uname", {"-a"});
    profile += "== os-release ==\n";
    if (auto release = firstReadable({"/etc/os-release", "/usr/lib/os-release"})) {
        any = true;
        profile += *release + "\n";
    } else {
        profile += "(not available)\n\n";
    }
    // JSON output, sizes in bytes, all columns.
    run("lsblk", {"-J", "-b", "-O"});
    run("findmnt", {"-J"});
    if (!any) return std::nullopt;
    return profile;
}
