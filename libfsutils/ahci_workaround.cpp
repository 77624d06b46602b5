#include "libfsutils/ahci_workaround.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

int compare(hv_version x, hv_version y) {
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (x.b != y.b) return x.b < y.b ? -1 : 1;
    if (x.c != y.c) return x.c < y.c ? -1 : 1;
    return 0;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

std::string link_name(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    const char* slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

}  // namespace

bool hv_version_list_matches(const char* list, hv_version v) {
    if (!list) return false;
    const char* p = list;
    for (;;) {
        if (*p == 0) return false;
        hv_version lo;
        int used = 0;
        if (std::sscanf(p, "%u.%u.%u %n", &lo.a, &lo.b, &lo.c, &used) < 3 || used == 0) return false;
        p += used;
        if (compare(lo, v) == 0) return true;
        if (*p == '-') {
            ++p;
            hv_version hi;
            int used2 = 0;
            if (std::sscanf(p, " %u.%u.%u %n", &hi.a, &hi.b, &hi.c, &used2) >= 3 && used2 > 0) {
                p += used2;
                if (compare(lo, v) <= 0 && compare(v, hi) <= 0) return true;
            } else {
                // Open range: only a separator or the end may follow.
                while (*p == ' ' || *p == '\t') ++p;
                if (*p != ',' && *p != 0) return false;
                if (compare(v, lo) >= 0) return true;
            }
        }
        if (*p == 0) return false;
        if (*p != ',') return false;
        ++p;
    }
}

bool hv_ahci_driver_version(const std::string& root, unsigned major, unsigned minor,
                            hv_version* out) {
    std::string node = root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    if (!::realpath(node.c_str(), resolved)) return false;
    std::string dir = resolved;
    std::string top = root;
    {
        char r[PATH_MAX];
        if (::realpath(root.c_str(), r)) top = r;
    }
    bool found = false;
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        if (link_name(dir + "/driver") == "ahci") {
            found = true;
            break;
        }
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
    if (!found) return false;
    std::string text = read_line(root + "/module/ahci/version");
    hv_version v;
    if (std::sscanf(text.c_str(), "%u.%u.%u", &v.a, &v.b, &v.c) != 3) return false;
    *out = v;
    return true;
}
