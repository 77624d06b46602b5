// hvupdate-install FROM TO: the privileged step of an update, run by pkexec
// for a user who cannot write the installed copy. Every argument is checked
// here, as the caller is not trusted:
// - both paths are absolute and already canonical (no links, "." or "..");
// - TO is an installed bundle (a folder with Contents/Info.plist);
// - FROM is a bundle of the same name and bundle identifier, lying directly
//   in a private update folder "HVUpdater-*" (mode 0700) owned by the user
//   who called pkexec;
// - TO with ".old" before its extension does not exist.
// Then: FROM is staged beside TO, TO renamed to the ".old" path (never over
// an existing one), the staged copy renamed to TO, given the old copy's
// owner and group, and the old copy removed. Exit status 0 on success, 1
// otherwise, with one line on standard error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "update/HVUpdateBundle.h"
#include "update/HVUpdateInstallSteps.h"

namespace {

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

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastPiece(const std::string& path) { return path.substr(path.rfind('/') + 1); }

uid_t callingUser() {
    const char* uid = std::getenv("PKEXEC_UID");
    if (!uid || !*uid) return ::getuid();
    char* end = nullptr;
    unsigned long value = std::strtoul(uid, &end, 10);
    if (*end != '\0') return static_cast<uid_t>(-1);
    return static_cast<uid_t>(value);
}

int giveOwner(const char* path, const struct stat*, int, struct FTW*) {
    return ::lchown(path, g_owner, g_group) == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: hvupdate-install FROM TO");
    std::string from = argv[1], to = argv[2];
    if (!canonical(from) || !canonical(to)) return fail("paths must be absolute and canonical");
    struct stat fromSt {}, toSt {}, folderSt {};
    if (::lstat(to.c_str(), &toSt) != 0 || !S_ISDIR(toSt.st_mode)) return fail("Destination for update doesn't exist");
    if (::lstat(from.c_str(), &fromSt) != 0 || !S_ISDIR(fromSt.st_mode)) return fail("Update doesn't exist");
    std::string folder = parentOf(from);
    uid_t caller = callingUser();
    if (lastPiece(folder).rfind("HVUpdater-", 0) != 0 || ::lstat(folder.c_str(), &folderSt) != 0 ||
        !S_ISDIR(folderSt.st_mode) || folderSt.st_uid != caller || (folderSt.st_mode & 077) != 0)
        return fail("the update does not lie in the caller's private update folder");
    if (lastPiece(from) != lastPiece(to)) return fail("the update names another program");
    auto installed = HVUpdateBundle::open(to);
    auto fresh = HVUpdateBundle::open(from);
    if (!installed) return fail("Destination for update doesn't exist");
    if (!fresh) return fail("Update doesn't exist");
    if (installed->identifier().empty() || installed->identifier() != fresh->identifier())
        return fail("the update is for another program");
    std::string old = hv_update_old_path(to);
    struct stat oldSt {};
    if (::lstat(old.c_str(), &oldSt) == 0) return fail(".old file already exists");

    std::string why;
    std::string staged = hv_update_stage_beside(from, to, &why);
    if (staged.empty()) return fail(why);
    g_owner = toSt.st_uid;
    g_group = toSt.st_gid;
    if (::nftw(staged.c_str(), giveOwner, 32, FTW_PHYS) != 0) {
        hv_update_remove_tree(staged);
        return fail("cannot give the update its owner");
    }
    if (::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0) {
        hv_update_remove_tree(staged);
        return fail(std::string("cannot move the installed copy aside: ") + std::strerror(errno));
    }
    if (::rename(staged.c_str(), to.c_str()) != 0) {
        int saved = errno;
        ::rename(old.c_str(), to.c_str());
        hv_update_remove_tree(staged);
        return fail(std::string("cannot move the update into place: ") + std::strerror(saved));
    }
    hv_update_remove_tree(old);
    return 0;
}
