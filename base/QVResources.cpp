#include "base/QVResources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> resourceFolders() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("QV_RESOURCE_DIR"); env && *env) dirs.emplace_back(env);
#ifdef QV_BUILD_RESOURCE_DIR
    dirs.emplace_back(QV_BUILD_RESOURCE_DIR);
#endif
    if (const char* src = std::getenv("QV_SOURCE_DIR"); src && *src) dirs.emplace_back(std::string(src) + "/resources");
#ifdef QV_SOURCE_RESOURCE_DIR
    dirs.emplace_back(QV_SOURCE_RESOURCE_DIR);
#endif
    return dirs;
}

bool safeName(const std::string& s) {
    return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

// "de-DE.UTF-8@euro" -> "de_DE"
std::string normalizedLanguage(std::string s) {
    s = s.substr(0, s.find_first_of(".@"));
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

}  // namespace

std::string qv_resource_path(const std::string& name, const std::string& ext) {
    if (name.empty() || name.find('/') != std::string::npos || ext.find('/') != std::string::npos) return {};
    const std::vector<std::string> dirs = resourceFolders();
    const std::string file = ext.empty() ? name : name + "." + ext;
    for (const auto& d : dirs) {
        std::string p = d + "/" + file;
        if (isFile(p)) return p;
    }
    return {};
}

namespace {

// The localisations of one resource folder.
std::vector<std::string> localizationsIn(const std::string& folder) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".lproj") == 0)
                found.push_back(name.substr(0, name.size() - 6));
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The first resource folder that holds localisations: one bundle's, never
// a mix of several.
std::string localizedFolder() {
    for (const std::string& d : resourceFolders())
        if (!localizationsIn(d).empty()) return d;
    return {};
}

}  // namespace

std::vector<std::string> qv_resource_localizations() {
    const std::string folder = localizedFolder();
    return folder.empty() ? std::vector<std::string>{} : localizationsIn(folder);
}

std::vector<std::string> qv_preferred_localizations(const std::vector<std::string>& available,
                                                    const std::vector<std::string>& languages,
                                                    const std::string& development) {
    std::vector<std::string> preferred;
    auto add = [&](const std::string& l) {
        if (std::find(available.begin(), available.end(), l) == available.end()) return false;
        if (std::find(preferred.begin(), preferred.end(), l) == preferred.end()) preferred.push_back(l);
        return true;
    };
    for (const std::string& raw : languages) {
        const std::string language = normalizedLanguage(raw);
        if (language.empty() || language == "C" || language == "POSIX") continue;
        if (!add(language)) add(language.substr(0, language.find('_')));
    }
    add(development);
    return preferred;
}

std::vector<std::string> qv_environment_languages() {
    std::vector<std::string> languages;
    auto split = [&](const std::string& list) {
        size_t start = 0;
        while (start <= list.size()) {
            const size_t colon = list.find(':', start);
            const std::string item = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!item.empty()) languages.push_back(normalizedLanguage(item));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    };
    if (const char* l = std::getenv("LANGUAGE"); l && *l) split(l);
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var); v && *v) {
            languages.push_back(normalizedLanguage(v));
            break;
        }
    }
    return languages;
}

std::string qv_localized_resource_path(const std::vector<std::string>& names,
                                       const std::vector<std::string>& localizations) {
    const std::string folder = localizedFolder();
    if (folder.empty()) return {};
    for (const std::string& l : localizations) {
        if (!safeName(l)) continue;
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) continue;
            const std::string p = folder + "/" + l + ".lproj/" + name;
            if (isFile(p)) return p;
        }
    }
    return {};
}
