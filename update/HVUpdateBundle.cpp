#include "update/HVUpdateBundle.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "update/HVPropertyListBounds.h"
#include "update/HVUpdateInstallSteps.h"

namespace {

// The Info.plist's bytes: a regular file, not a link, of at most the limit.
std::optional<std::vector<uint8_t>> readInfo(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > HVUpdateBundle::kMaximumInfoSize)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

}  // namespace

std::optional<HVUpdateBundle> HVUpdateBundle::open(const std::string& path) {
    std::string clean = hv_update_without_slash(path);
    auto bytes = readInfo(clean + "/Contents/Info.plist");
    if (!bytes || !HVPropertyListBounds::check(bytes->data(), bytes->size())) return std::nullopt;
    auto info = Value::fromPlist(bytes->data(), bytes->size());
    if (!info || !info->isDict()) return std::nullopt;
    HVUpdateBundle bundle;
    bundle.path_ = clean;
    bundle.info_ = info->dict();
    return bundle;
}

std::optional<HVUpdateBundle> HVUpdateBundle::containingExecutable(const std::string& executablePath) {
    // <bundle>/Contents/Linux/<exe>
    std::string path = executablePath;
    for (int i = 0; i < 3; ++i) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        path.resize(slash);
    }
    return open(path);
}

std::optional<HVUpdateBundle> HVUpdateBundle::mainBundle() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return containingExecutable(std::string(buffer, static_cast<size_t>(n)));
}

std::string HVUpdateBundle::string(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->second.isString()) return {};
    return it->second.string();
}

std::string HVUpdateBundle::displayName() const {
    std::string display = string("CFBundleDisplayName");
    return display.empty() ? name() : display;
}

std::string hv_update_path_extension(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot);
}

std::string HVUpdateBundle::pathExtension() const { return hv_update_path_extension(path_); }

std::string HVUpdateBundle::executablePath() const {
    std::string exe = string("CFBundleExecutable");
    if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..") return {};
    return path_ + "/Contents/Linux/" + exe;
}

std::string HVUpdateBundle::resourcePath(const std::string& name) const {
    return path_ + "/Contents/Resources/" + name;
}
