/*
 * Builds a report in a hidden temporary folder beside its destination and renames it into place,
 * with two helpers that make text fit for HTML. The write function drives the work: writeNewFile
 * and copyInto fill the temporary folder through its descriptor, reportFiles judges whether an
 * existing folder may be replaced, and removeReportFolder clears leftovers. writeNewFile and
 * copyInto report failure through errno, so write saves that value before any cleanup and hands it
 * to fail, which turns it into the HVError.
 */
#include "base/HVReportFolder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b becomes
// a&lt;b. The reserved size is only a lower bound, since each escape is longer than its character.
std::string hv_html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Escaping has to come first; done after the breaks were added, it would turn the br tags
// themselves into visible text.
std::string hv_html_lines(const std::string& text) {
    std::string out;
    for (char c : hv_html_escape(text)) {
        if (c == '\n') {
            out += "<br>\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The error number is a parameter rather than read from errno here, because cleanup between the
// failure and this call may overwrite errno.
bool fail(HVError* error, int err, const std::string& text) {
    return hv_set_error(error, HVPOSIXErrorDomain, err, text + ": " + std::strerror(err));
}

// A path that ends in a slash gives an empty name, which write refuses.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was accepted and
        // retries when a signal interrupts it.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Writes a new file in the folder `dirFd`, synced; false with errno set.
bool writeNewFile(int dirFd, const std::string& name, const char* data, size_t size) {
    // O_EXCL makes an existing name an error. Two attachments with the same file name, or one
    // called report.html, therefore fail the save with EEXIST instead of overwriting each other.
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, data, size) && ::fsync(fd) == 0;
    // Keeps the errno of a failed write or fsync across close. A close that fails after good
    // writes counts as a failure too, with its own errno.
    const int err = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = err;
    return ok;
}

bool copyInto(int dirFd, const std::string& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // The whole source is held in memory before the copy is created, so a read error leaves no
    // partial file behind.
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(in);
            errno = err;
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    ::close(in);
    return writeNewFile(dirFd, baseName(source), bytes.data(), bytes.size());
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The size test comes first because s.size() - n is unsigned and would wrap for a short name.
    // For "a.gz" and ".gz" it compares 3 characters from position 1.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The regular files of a folder, when it holds nothing but a report's files.
bool reportFiles(const std::string& folder, std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool only = true;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Entries are judged without following links, so a symbolic link named like an attachment
        // still marks the folder as foreign. On that result, names keeps the entries gathered
        // before the stop. An empty folder passes with no names.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            (name != HVReportFolder::kDocumentName && !endsWith(name, ".gz"))) {
            only = false;
            break;
        }
        names.push_back(name);
    }
    ::closedir(d);
    return only;
}

// Deletes only the names reportFiles accepted, and rmdir removes only an empty folder, so unknown
// content is not deleted.
void removeReportFolder(const std::string& folder) {
    std::vector<std::string> names;
    reportFiles(folder, names);
    for (const std::string& n : names) ::unlink((folder + "/" + n).c_str());
    ::rmdir(folder.c_str());
}

}  // namespace

namespace HVReportFolder {

bool write(const std::string& path, const std::string& html, const std::vector<std::string>& attachments,
           HVError* error) {
    const std::string name = baseName(path);
    if (name.empty() || name == "." || name == "..")
        return fail(error, EINVAL, "The report cannot be saved as \"" + path + "\"");
    const size_t slash = path.rfind('/');
    // For "out/r1" the parent is "out", for "r1" it is "." and for "/r1" it is "/".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

    // Sharing the parent keeps both folders on one file system, which rename needs. mkdtemp
    // replaces the X characters in place.
    std::string temporary = parent + "/." + name + ".XXXXXX";
    if (!::mkdtemp(temporary.data()))
        return fail(error, errno, "The report could not be saved in \"" + parent + "\"");
    const int dirFd = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dirFd >= 0 && writeNewFile(dirFd, kDocumentName, html.data(), html.size());
    std::string what = "The report could not be written";
    for (size_t i = 0; ok && i < attachments.size(); i++) {
        ok = copyInto(dirFd, attachments[i]);
        if (!ok) what = "The attachment \"" + baseName(attachments[i]) + "\" could not be saved";
    }
    // Syncs the folder's own entries; the fsync of each file covers only that file.
    if (ok) ok = ::fsync(dirFd) == 0;
    const int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    if (!ok) {
        removeReportFolder(temporary);
        return fail(error, err, what);
    }

    struct stat st;
    // lstat looks at the path itself, so a symbolic link to a folder is not taken for a folder and
    // is refused below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
        const int e = errno;
        removeReportFolder(temporary);
        return fail(error, e, "The report could not be saved as \"" + path + "\"");
    }
    std::vector<std::string> old;
    if (!S_ISDIR(st.st_mode) || !reportFiles(path, old)) {
        removeReportFolder(temporary);
        return fail(error, EEXIST, "\"" + path + "\" already exists and is not a report");
    }
    // Move the old report aside (onto an empty folder of our own), put the
    // new one in its place, then drop the old one.
    std::string aside = parent + "/." + name + ".old.XXXXXX";
    // Between this rename and the next nothing stands at the path, so no other work belongs in the
    // gap.
    if (!::mkdtemp(aside.data()) || ::rename(path.c_str(), aside.c_str()) != 0) {
        const int e = errno;
        ::rmdir(aside.c_str());
        removeReportFolder(temporary);
        return fail(error, e, "The report \"" + path + "\" could not be replaced");
    }
    // On failure the old report is moved back; errno is saved first because that rename may change
    // it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::rename(aside.c_str(), path.c_str());
        removeReportFolder(temporary);
        return fail(error, e, "The report \"" + path + "\" could not be replaced");
    }
    removeReportFolder(aside);
    return true;
}

}  // namespace HVReportFolder
