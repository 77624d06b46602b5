// hvupdate-install SUFFIX VERSION SIGNATURE < ARCHIVE
//
// The privileged step of an update, run by pkexec for a user who cannot
// write the installed copy. It trusts nothing of its caller but the bytes
// of the archive, which it checks itself as the updater does:
// - the copy it replaces is the one its own configuration names: the file
//   "hvupdate-install.conf" beside the helper, owned by the helper's user
//   (root) and writable by nobody else, with the line "Target=<path>";
//   the folder that holds the copy is writable by nobody but root and the
//   copy's owner;
// - the archive (of the kind SUFFIX names: ".tar.gz", ".zip", ...) is read
//   from standard input into a staging folder of root's (mode 0700)
//   beside the installed copy, at most 4 GiB;
// - its signature SIGNATURE (Base64, over the archive, the installed
//   copy's bundle identifier and VERSION, the offered version text) must
//   verify under the installed copy's own key,
//   Contents/Resources/HVUpdatePublicKey.pem;
// - it is expanded there with the updater's checks, and must hold a
//   bundle of the installed copy's name and bundle identifier, whose
//   Info.plist is read within the property-list bounds;
// - every file then gets the installed copy's owner and group and the
//   modes u=rwX,go=rX: no set-user-ID bits, nothing group- or
//   world-writable;
// - the new and the old copy are swapped in one step, so the program's
//   path always holds a whole copy, and the old one is removed with the
//   staging folder. Staging folders a killed run left are removed first.
// Exit status 0 on success, 1 otherwise, with one line on standard error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "update/HVCrypto.h"
#include "update/HVUpdateBundle.h"
#include "update/HVUpdateDownloadName.h"
#include "update/HVUpdateExpander.h"
#include "update/HVUpdateInstallSteps.h"
#include "update/HVUpdateSignature.h"

namespace {

constexpr uint64_t kMaxArchiveBytes = uint64_t(4) << 30;
constexpr const char* kStagingInfix = ".hvinstall-";

uid_t g_owner;
gid_t g_group;

int fail(const std::string& message) {
    std::fprintf(stderr, "hvupdate-install: %s\n", message.c_str());
    return 1;
}

bool canonical(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return false;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    return path == resolved;
}

// Owned by `owner` (or root) and writable by nobody else.
bool trustworthy(const struct stat& st, uid_t owner) {
    return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & 022) == 0;
}

// A small file of root's (or the helper's user's), read without following a link.
bool readTrusted(const std::string& path, size_t limit, uid_t owner, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trustworthy(st, owner) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= limit;
    if (ok) {
        text->assign(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (ok && done < text->size()) {
            ssize_t n = ::read(fd, text->data() + done, text->size() - done);
            if (n <= 0) ok = false;
            else done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// The installed copy this helper may replace, from its configuration.
bool configuredTarget(std::string* target, std::string* why) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "cannot find the helper's own folder";
        return false;
    }
    std::string folder = hv_update_parent_of(std::string(self, static_cast<size_t>(n)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trustworthy(st, ::getuid())) {
        *why = "the helper's folder may be changed by others";
        return false;
    }
    std::string text;
    if (!readTrusted(folder + "/hvupdate-install.conf", 4096, ::getuid(), &text)) {
        *why = "no configuration of the helper's own (" + folder + "/hvupdate-install.conf)";
        return false;
    }
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("Target=", 0) == 0) *target = line.substr(7);
    }
    if (target->empty()) {
        *why = "the configuration names no installed copy";
        return false;
    }
    return true;
}

// Removes staging folders of this helper that an earlier, killed run left.
void removeLeftStaging(const std::string& folder, const std::string& name) {
    std::string prefix = "." + name + kStagingInfix;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> left;
    while (struct dirent* e = ::readdir(dir)) {
        struct stat st {};
        if (std::string(e->d_name).rfind(prefix, 0) != 0 ||
            ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        left.push_back(folder + "/" + e->d_name);
    }
    ::closedir(dir);
    for (const auto& path : left) hv_update_remove_tree(path);
}

// The installed copy's owner and group, and u=rwX,go=rX, on everything.
int normalise(const char* path, const struct stat* st, int kind, struct FTW*) {
    if (::lchown(path, g_owner, g_group) != 0) return -1;
    if (kind == FTW_SL || S_ISLNK(st->st_mode)) return 0;
    mode_t mode = S_ISDIR(st->st_mode) || (st->st_mode & 0111) ? 0755 : 0644;
    return ::chmod(path, mode) == 0 ? 0 : -1;
}

// Copies standard input into `path` while the verifier reads along.
bool receiveArchive(const std::string& path, HVUpdateArchiveVerifier& verifier, std::string* why) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        *why = std::string("cannot make the archive's copy: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read the archive: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > kMaxArchiveBytes) {
            *why = "the archive is too large";
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = std::string("cannot copy the archive: ") + std::strerror(errno);
                ::close(out);
                return false;
            }
            done += w;
        }
        verifier.update(buffer.data(), static_cast<size_t>(n));
    }
    if (::close(out) != 0 && ok) {
        *why = "cannot copy the archive";
        ok = false;
    }
    return ok;
}

struct Staging {
    std::string path;
    ~Staging() {
        if (!path.empty()) hv_update_remove_tree(path);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: hvupdate-install SUFFIX VERSION SIGNATURE < ARCHIVE");
    std::string suffix = argv[1], version = argv[2], signatureText = argv[3];
    HVUpdateArchiveKind kind = hv_update_archive_kind("update" + suffix);
    if (kind == HVUpdateArchiveKind::None || suffix != hv_update_archive_suffix(kind))
        return fail("unrecognised archive kind " + suffix);
    if (version.empty() || version.size() > 256 || version.find('\n') != std::string::npos)
        return fail("bad version text");
    if (signatureText.size() > 8192) return fail("bad signature text");

    std::string target, why;
    if (!configuredTarget(&target, &why)) return fail(why);
    if (!canonical(target)) return fail("the configured copy's path must be absolute and canonical: " + target);
    struct stat toSt {}, folderSt {};
    if (::lstat(target.c_str(), &toSt) != 0 || !S_ISDIR(toSt.st_mode)) return fail("Destination for update doesn't exist");
    std::string folder = hv_update_parent_of(target), name = hv_update_last_piece(target);
    if (::lstat(folder.c_str(), &folderSt) != 0 || !trustworthy(folderSt, toSt.st_uid))
        return fail("the installed copy's folder may be changed by others");
    auto installed = HVUpdateBundle::open(target);
    if (!installed || installed->identifier().empty()) return fail("Destination for update doesn't exist");
    std::string key;
    if (!readTrusted(installed->resourcePath("HVUpdatePublicKey.pem"), 65536, toSt.st_uid, &key))
        return fail("the installed copy has no key of its own to check the update against");

    removeLeftStaging(folder, name);
    Staging staging;
    std::string pattern = folder + "/." + name + kStagingInfix + "XXXXXX";
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back('\0');
    if (!::mkdtemp(made.data())) return fail(std::string("cannot make a staging folder: ") + std::strerror(errno));
    staging.path = made.data();

    std::string archive = staging.path + "/update" + suffix;
    HVUpdateArchiveVerifier verifier;
    if (!receiveArchive(archive, verifier, &why)) return fail(why);
    HVUpdateSignature signature(HVCrypto::dataWithBase64(signatureText), installed->identifier(), version);
    if (!hv_update_may_install(verifier.finish(signature, key)))
        return fail("the archive's signature does not verify under the installed copy's key");

    std::string expanded = staging.path + "/new";
    if (::mkdir(expanded.c_str(), 0700) != 0) return fail("cannot make the expansion folder");
    if (!HVUpdateExpander::expand(archive, kind, expanded, {}, &why)) return fail("the archive does not expand: " + why);
    ::unlink(archive.c_str());
    std::string fresh = expanded + "/" + name;
    struct stat freshSt {};
    if (::lstat(fresh.c_str(), &freshSt) != 0 || !S_ISDIR(freshSt.st_mode)) return fail("Update doesn't exist");
    auto update = HVUpdateBundle::open(fresh);
    if (!update) return fail("Update doesn't exist");
    if (update->identifier() != installed->identifier()) return fail("the update is for another program");
    struct stat exeSt {};
    if (update->executablePath().empty() || ::lstat(update->executablePath().c_str(), &exeSt) != 0 ||
        !S_ISREG(exeSt.st_mode))
        return fail("the update holds no program");

    g_owner = toSt.st_uid;
    g_group = toSt.st_gid;
    if (::nftw(fresh.c_str(), normalise, 32, FTW_PHYS) != 0) return fail("cannot give the update its owner and modes");
    if (!hv_update_exchange(fresh, target))
        return fail(std::string("cannot move the update into place: ") + std::strerror(errno));
    return 0;  // the staging folder, now holding the old copy, goes with `staging`
}
