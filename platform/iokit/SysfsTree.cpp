#include "platform/iokit/SysfsTree.h"

#include "platform/iokit/AtaIdentify.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        s.append(buf, static_cast<size_t>(in.gcount()));
        if (s.size() > (1u << 20)) break;  // sysfs attributes are small
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0'))
        s.pop_back();
    return s;
}

bool safeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

HVSysfsTree::HVSysfsTree(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string HVSysfsTree::classDir(const std::string& name) const { return root_ + "/class/block/" + name; }

std::optional<dev_t> HVSysfsTree::parseDevno(const std::string& majMin) {
    auto colon = majMin.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= majMin.size()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long ma = std::strtoul(majMin.c_str(), &end, 10);
    if (errno || end != majMin.c_str() + colon) return std::nullopt;
    const char* minStart = majMin.c_str() + colon + 1;
    unsigned long mi = std::strtoul(minStart, &end, 10);
    if (errno || *end != '\0' || ma > 0xFFFFFFFu || mi > 0xFFFFFFFFu) return std::nullopt;
    return makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
}

std::string HVSysfsTree::devicePath(const std::string& name) const {
    std::error_code ec;
    fs::path p = fs::canonical(classDir(name), ec);
    if (ec) return classDir(name);
    return p.string();
}

std::optional<HVBlockNode> HVSysfsTree::blockDevice(const std::string& name) const {
    if (!safeName(name)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(classDir(name), ec)) return std::nullopt;
    HVBlockNode n;
    n.name = name;
    n.syspath = devicePath(name);
    auto dev = attribute(name, "dev");
    if (!dev) return std::nullopt;
    auto d = parseDevno(*dev);
    if (!d) return std::nullopt;
    n.devno = *d;
    n.isPartition = fs::exists(classDir(name) + "/partition", ec);
    if (n.isPartition) {
        std::string parent = fs::path(n.syspath).parent_path().filename().string();
        if (parent != name && fs::exists(classDir(parent) + "/dev", ec)) n.parentName = parent;
    }
    return n;
}

std::vector<HVBlockNode> HVSysfsTree::blockDevices() const {
    std::vector<HVBlockNode> disks;
    std::map<std::string, std::vector<HVBlockNode>> parts;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root_ + "/class/block", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto node = blockDevice(it->path().filename().string());
        if (!node) continue;
        if (node->isPartition)
            parts[node->parentName].push_back(*node);
        else
            disks.push_back(*node);
    }
    std::sort(disks.begin(), disks.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::vector<HVBlockNode> out;
    for (auto& d : disks) {
        out.push_back(d);
        auto& ps = parts[d.name];
        std::sort(ps.begin(), ps.end(), [this](auto& a, auto& b) {
            auto na = numericAttribute(a.name, "partition").value_or(0);
            auto nb = numericAttribute(b.name, "partition").value_or(0);
            return na != nb ? na < nb : a.name < b.name;
        });
        out.insert(out.end(), ps.begin(), ps.end());
        parts.erase(d.name);
    }
    return out;
}

std::optional<HVBlockNode> HVSysfsTree::blockDeviceForDevno(dev_t devno) const {
    std::error_code ec;
    std::string p = root_ + "/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
    if (fs::exists(p, ec)) {
        fs::path c = fs::canonical(p, ec);
        if (!ec) {
            auto n = blockDevice(c.filename().string());
            if (n && n->devno == devno) return n;
        }
    }
    for (auto& n : blockDevices())
        if (n.devno == devno) return n;
    return std::nullopt;
}

std::optional<std::string> HVSysfsTree::attribute(const std::string& name, const std::string& attr) const {
    if (!safeName(name) || attr.empty() || attr.find("..") != std::string::npos) return std::nullopt;
    return readSmallFile(classDir(name) + "/" + attr);
}

std::optional<uint64_t> HVSysfsTree::numericAttribute(const std::string& name, const std::string& attr) const {
    auto s = attribute(name, attr);
    if (!s || s->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s->c_str(), &end, 10);
    if (errno || *end != '\0' || (*s)[0] == '-') return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::vector<std::pair<std::string, std::string>> HVSysfsTree::uevent(const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto text = attribute(name, "uevent");
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

std::vector<std::string> HVSysfsTree::holders(const std::string& name) const {
    std::vector<std::string> out;
    if (!safeName(name)) return out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(classDir(name) + "/holders", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> HVSysfsTree::partitions(const std::string& disk) const {
    std::vector<std::pair<uint64_t, std::string>> found;
    if (!safeName(disk)) return {};
    std::error_code ec;
    for (auto it = fs::directory_iterator(classDir(disk) + "/", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || !fs::exists(it->path() / "partition", e2)) continue;
        std::string n = it->path().filename().string();
        found.emplace_back(numericAttribute(n, "partition").value_or(0), n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

std::optional<std::vector<uint16_t>> HVSysfsTree::ataIdentifyWords(const std::string& disk) const {
    // .../ataN/hostH/targetH:C:T/H:C:T:L/block/sdX: the device is devN.T
    // under the port's link directories.
    fs::path p(devicePath(disk));
    std::string port, target;
    for (fs::path a = p; a.has_relative_path() && a != a.root_path(); a = a.parent_path()) {
        std::string c = a.filename().string();
        if (target.empty() && std::count(c.begin(), c.end(), ':') == 3) {
            auto first = c.find(':'), second = c.find(':', first + 1), third = c.find(':', second + 1);
            target = c.substr(second + 1, third - second - 1);
        }
        if (c.size() > 3 && c.compare(0, 3, "ata") == 0 &&
            c.find_first_not_of("0123456789", 3) == std::string::npos) {
            port = c.substr(3);
            std::error_code ec;
            for (auto it = fs::directory_iterator(a, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string link = it->path().filename().string();
                if (link.compare(0, 4, "link") != 0) continue;
                std::string dev = "dev" + port + "." + (target.empty() ? "0" : target);
                auto text = readSmallFile((it->path() / dev / "ata_device" / dev / "id").string());
                if (text) return hv_parse_ata_identify_text(*text);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}
