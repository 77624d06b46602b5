#include "base/HVNetworkConnection.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

std::vector<HVNetworkAddress> hv_network_addresses() {
    std::vector<HVNetworkAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        HVNetworkAddress n;
        n.interface = a->ifa_name ? a->ifa_name : "";
        n.flags = a->ifa_flags;
        n.family = a->ifa_addr ? a->ifa_addr->sa_family : 0;
        out.push_back(std::move(n));
    }
    freeifaddrs(list);
    return out;
}

bool hv_have_network_connection(const std::vector<HVNetworkAddress>& addresses) {
    for (const HVNetworkAddress& a : addresses) {
        const bool active = (a.flags & IFF_UP) && (a.flags & IFF_RUNNING) && !(a.flags & IFF_LOOPBACK);
        if (active && (a.family == AF_INET || a.family == AF_INET6)) return true;
    }
    return false;
}

bool hv_have_network_connection() { return hv_have_network_connection(hv_network_addresses()); }
