/*
 * Composes a small shell script of two program lines and puts it on disk as an executable file.
 * contents filters the languages, turns the rest into one array and quotes each word; write then
 * creates the file relative to its opened folder. Every step in write after that works on the
 * folder's or the file's descriptor, so the path is resolved only once. The first failure supplies
 * the reason, and an incomplete file is removed.
 */
#include "gui/app/QVDunmoorHandOver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Format.h"

namespace QVDunmoorHandOver {

namespace {

constexpr size_t kMaximumLanguageLength = 64;

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The folder's descriptor and the name inside it.
int openParent(const std::string& path, std::string* name) {
    const size_t slash = path.rfind('/');
    // "/run/next" splits into "/run" and "next", "/next" into "/" and "next", and a bare "next" is
    // looked up in the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool isAcceptableLanguage(const std::string& language) {
    if (language.empty() || language.size() > kMaximumLanguageLength) return false;
    // The ranges are spelled out so the locale has no say; bytes outside ASCII, as in "français",
    // fail them all.
    for (char c : language) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '@' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string languageArray(const std::vector<std::string>& languages) {
    if (languages.empty()) return {};
    // The accepted characters need no escaping in XML.
    std::string text = "<array>";
    for (const std::string& l : languages) text += "<string>" + l + "</string>";
    return text + "</array>";
}

std::string contents(const std::string& dunmoorPath, const std::string& programPath,
                     const std::vector<std::string>& languages, std::vector<std::string>* refused) {
    std::vector<std::string> kept;
    for (const std::string& l : languages) {
        if (isAcceptableLanguage(l))
            kept.push_back(l);
        else if (refused)
            refused->push_back(l);
    }
    const std::string array = languageArray(kept);
    std::string out;
    for (const std::string& program : {dunmoorPath, programPath}) {
        out += hv_shell_quote(program);
        // With no language kept the option is left out altogether and the line is just the quoted
        // program.
        if (!array.empty()) out += " -AppleLanguages " + hv_shell_quote(array);
        out += '\n';
    }
    return out;
}

bool write(const std::string& path, const std::string& text, std::string* error) {
    std::string ignored;
    std::string& why = error ? *error : ignored;
    std::string name;
    const int folder = openParent(path, &name);
    if (folder < 0) {
        why = failure("the folder cannot be opened", errno);
        return false;
    }
    int fd = -1;
    // The first pass may find an old file and remove it, the second creates the new one. If the
    // name is taken again by then, the loop gives up with EEXIST.
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        // O_EXCL makes the call fail rather than open something already there, so the descriptor
        // belongs to a file made here.
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd >= 0 || errno != EEXIST || attempt > 0) break;
        // A hand-over of our own left from before is replaced; nothing else.
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        // The link itself was examined, not its target, so a symbolic link fails the regular file
        // test. A second hard link would mean the file is also known by another name.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
            // The checks above leave errno undefined for this case; EEXIST selects the matching
            // message below.
            errno = EEXIST;
            break;
        }
        if (::unlinkat(folder, name.c_str(), 0) != 0) break;
    }
    if (fd < 0) {
        const int e = errno;
        ::close(folder);
        why = e == EEXIST ? std::string("something that is not a hand-over file of this user is in its place")
                          : failure("it cannot be created", e);
        return false;
    }
    bool ok = true;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and would loop for ever, so it is reported as EIO.
        if (n <= 0) {
            why = failure("it cannot be written", n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The mode given at creation is cut down by the umask; fchmod is not, so the result is exactly
    // 0755.
    if (ok && ::fchmod(fd, 0755) != 0) {
        why = failure("its mode cannot be set", errno);
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        why = failure("it cannot be written", errno);
        ok = false;
    }
    // close can report a late write error; it counts only if nothing failed earlier, which keeps
    // the first reason.
    if (::close(fd) != 0 && ok) {
        why = failure("it cannot be written", errno);
        ok = false;
    }
    // The file this call made goes again when it is not whole.
    if (!ok) ::unlinkat(folder, name.c_str(), 0);
    ::close(folder);
    return ok;
}

}  // namespace QVDunmoorHandOver
