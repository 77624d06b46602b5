#include "update/HVUpdateInstallSteps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "update/HVUpdateBundle.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string parentOf(const std::string& path) { return hv_update_parent_of(path); }
std::string lastPiece(const std::string& path) { return hv_update_last_piece(path); }

bool makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeFolders(const std::string& path) {
    if (path.empty() || path == "/") return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return makeFolders(parentOf(path)) && makeFolder(path);
}

// The trash's "Path=" value: percent-encoded except unreserved bytes and "/".
std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string homeTrash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/Trash";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/Trash";
    return {};
}

// The top folder of the filesystem holding `path`.
std::string topOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::string top = parentOf(path);
    for (;;) {
        std::string up = parentOf(top);
        struct stat su {};
        if (top == "/" || ::stat(up.c_str(), &su) != 0 || su.st_dev != st.st_dev) return top;
        top = up;
    }
}

bool trashInto(const std::string& trash, const std::string& path, const std::string& absolute, std::string* trashedAs,
               std::string* error) {
    if (!makeFolders(trash + "/files") || !makeFolders(trash + "/info")) {
        *error = "cannot make the trash folder " + trash;
        return false;
    }
    std::string base = lastPiece(absolute);
    char stamp[32];
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    for (int n = 1; n < 1000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        std::string info = trash + "/info/" + name + ".trashinfo";
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = std::string("cannot write the trash record: ") + std::strerror(errno);
            return false;
        }
        std::string record = "[Trash Info]\nPath=" + encodePath(absolute) + "\nDeletionDate=" + stamp + "\n";
        bool wrote = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        ::close(fd);
        std::string target = trash + "/files/" + name;
        struct stat st {};
        if (wrote && ::lstat(target.c_str(), &st) != 0 && ::rename(path.c_str(), target.c_str()) == 0) {
            if (trashedAs) *trashedAs = target;
            return true;
        }
        int saved = errno;
        ::unlink(info.c_str());
        if (wrote && ::lstat(target.c_str(), &st) == 0) continue;
        *error = std::string("cannot move into the trash: ") + std::strerror(saved);
        return false;
    }
    *error = "no free name in the trash";
    return false;
}

}  // namespace

std::string hv_update_without_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string hv_update_parent_of(const std::string& path) {
    std::string p = hv_update_without_slash(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string hv_update_last_piece(const std::string& path) {
    std::string p = hv_update_without_slash(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool hv_update_is_writable(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0 && ::access(parentOf(path).c_str(), W_OK) == 0;
}

bool hv_update_on_read_only_volume(const std::string& path, bool* known) {
    struct statvfs sv {};
    if (::statvfs(path.c_str(), &sv) != 0) {
        if (known) *known = false;
        return false;
    }
    if (known) *known = true;
    return (sv.f_flag & ST_RDONLY) != 0;
}

bool hv_update_move_to_trash(const std::string& path, std::string* error, std::string* trashedAs,
                             const std::string& recordedPath) {
    std::string ignored;
    if (!error) error = &ignored;
    std::error_code ec;
    std::string absolute = fs::absolute(path, ec).lexically_normal().string();
    std::string recorded = fs::absolute(recordedPath.empty() ? path : recordedPath, ec).lexically_normal().string();
    if (ec) {
        *error = "cannot name " + path;
        return false;
    }
    struct stat item {}, home {};
    if (::lstat(absolute.c_str(), &item) != 0) {
        *error = "nothing to trash at " + absolute;
        return false;
    }
    std::string trash = homeTrash();
    // The home trash when it is (or its nearest existing folder is) on the item's filesystem.
    std::string probe = trash;
    while (!probe.empty() && probe != "/" && ::stat(probe.c_str(), &home) != 0) probe = parentOf(probe);
    if (!trash.empty() && ::stat(probe.c_str(), &home) == 0 && home.st_dev == item.st_dev)
        return trashInto(trash, absolute, recorded, trashedAs, error);
    std::string top = topOf(absolute);
    if (top.empty()) {
        *error = "cannot find the filesystem of " + absolute;
        return false;
    }
    std::string topTrash = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(::getuid());
    return trashInto(topTrash, absolute, recorded, trashedAs, error);
}

std::string hv_update_stage_beside(const std::string& from, const std::string& to, std::string* error, bool* copied) {
    std::string ignored;
    if (!error) error = &ignored;
    if (copied) *copied = false;
    std::string pattern = parentOf(to) + "/." + lastPiece(to) + ".hvupdate-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        *error = std::string("cannot make a folder beside the installed copy: ") + std::strerror(errno);
        return {};
    }
    std::string staged(name.data());
    // mkdtemp made a folder; a rename replaces an empty folder with a folder.
    if (::rename(from.c_str(), staged.c_str()) == 0) return staged;
    if (errno != EXDEV) {
        *error = std::string("cannot move the new copy: ") + std::strerror(errno);
        ::rmdir(staged.c_str());
        return {};
    }
    std::error_code ec;
    fs::copy(from, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        *error = "cannot copy the new copy: " + ec.message();
        hv_update_remove_tree(staged);
        return {};
    }
    if (copied) *copied = true;
    return staged;
}

bool hv_update_exchange(const std::string& a, const std::string& b) {
    int folder = ::open(parentOf(b).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) ::syncfs(folder);
    bool swapped = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    int saved = errno;
    if (folder >= 0) {
        if (swapped) ::fsync(folder);
        ::close(folder);
    }
    errno = saved;
    return swapped;
}

std::string hv_update_dated_old_path(const std::string& installed) {
    std::string p = hv_update_without_slash(installed);
    std::string ext = hv_update_path_extension(p);
    char stamp[32];
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    ::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = p.substr(0, p.size() - ext.size()) + ".old-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        std::string name = n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext;
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) return name;
    }
    return {};
}

std::string hv_update_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/HVUpdate";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/HVUpdate";
    return {};
}

bool hv_update_make_private_folders(const std::string& path) { return makeFolders(path); }

void hv_update_sweep_downloads(const std::string& root, long olderThanSeconds) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return;
    time_t now = ::time(nullptr);
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("HVUpdater-", 0) != 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (now - st.st_mtime > olderThanSeconds) stale.push_back(root + "/" + name);
    }
    ::closedir(dir);
    for (const auto& path : stale) hv_update_remove_tree(path);
}

std::string hv_update_kept_copy_note(const std::string& bundleIdentifier) {
    std::string folder = hv_update_cache_folder();
    if (folder.empty() || bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos ||
        bundleIdentifier[0] == '.')
        return {};
    return folder + "/" + bundleIdentifier + ".kept";
}

bool hv_update_remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

bool hv_update_launch_detached(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}
