#include "update/HVUpdateBundle.h"

#include <climits>
#include <unistd.h>

std::optional<HVUpdateBundle> HVUpdateBundle::open(const std::string& path) {
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    auto info = Value::fromPlistFile(clean + "/Contents/Info.plist");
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
