#include "base/QVResources.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string qv_resource_path(const std::string& name, const std::string& ext) {
    if (name.empty() || name.find('/') != std::string::npos || ext.find('/') != std::string::npos) return {};
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("QV_RESOURCE_DIR"); env && *env) dirs.emplace_back(env);
#ifdef QV_BUILD_RESOURCE_DIR
    dirs.emplace_back(QV_BUILD_RESOURCE_DIR);
#endif
    if (const char* src = std::getenv("QV_SOURCE_DIR"); src && *src) dirs.emplace_back(std::string(src) + "/resources");
#ifdef QV_SOURCE_RESOURCE_DIR
    dirs.emplace_back(QV_SOURCE_RESOURCE_DIR);
#endif
    const std::string file = ext.empty() ? name : name + "." + ext;
    for (const auto& d : dirs) {
        std::string p = d + "/" + file;
        if (isFile(p)) return p;
    }
    return {};
}
