#include "platform/diskarbitration/DeviceNames.h"

#include <cctype>

std::string hv_device_node_for_name(const std::string& name) {
    if (name.empty()) return {};
    if (name[0] == '/') return name;
    return "/dev/" + name;
}

std::string hv_kernel_name_for_node(const std::string& nodeOrName) {
    std::string n = nodeOrName;
    if (n.compare(0, 5, "/dev/") == 0) n = n.substr(5);
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return {};
    return n;
}

std::string hv_partition_kernel_name(const std::string& disk, unsigned n) {
    if (disk.empty()) return {};
    bool digit = std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit ? "p" : "") + std::to_string(n);
}
