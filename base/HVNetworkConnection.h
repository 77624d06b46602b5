// Whether this computer has a network connection: some network link that is
// up and running (loopback aside) carries an IPv4 or IPv6 address.
#pragma once

#include <string>
#include <vector>

struct HVNetworkAddress {
    std::string interface;
    unsigned flags = 0;  // the interface's IFF_ flags
    int family = 0;      // AF_INET, AF_INET6, AF_PACKET, ...; 0 without an address
};

// The addresses of the interfaces as getifaddrs lists them.
std::vector<HVNetworkAddress> hv_network_addresses();
bool hv_have_network_connection(const std::vector<HVNetworkAddress>& addresses);
bool hv_have_network_connection();
