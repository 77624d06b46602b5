// Whether the computer has a network connection: an interface that is up
// and running, loopback aside, with an IPv4 or IPv6 address; and the
// machine's own interfaces read with getifaddrs.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include "base/HVNetworkConnection.h"

TEST(NetworkConnectionTest, OnlyAnActiveLinkWithAnAddressCounts) {
    const unsigned active = IFF_UP | IFF_RUNNING;
    const struct {
        const char* what;
        std::vector<HVNetworkAddress> addresses;
        bool connected;
    } cases[] = {
        {"no interface", {}, false},
        {"loopback only", {{"lo", active | IFF_LOOPBACK, AF_INET}, {"lo", active | IFF_LOOPBACK, AF_INET6}}, false},
        {"a link without an address", {{"eth0", active, AF_PACKET}}, false},
        {"an address on a link that is down", {{"eth0", IFF_UP, AF_INET}, {"wlan0", 0, AF_INET6}}, false},
        {"IPv4 on a running link", {{"lo", active | IFF_LOOPBACK, AF_INET}, {"eth0", active, AF_INET}}, true},
        {"IPv6 only", {{"eth0", active, AF_PACKET}, {"eth0", active, AF_INET6}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(hv_have_network_connection(c.addresses), c.connected) << c.what;
}

TEST(NetworkConnectionTest, TheMachinesInterfacesIncludeLoopback) {
    const auto addresses = hv_network_addresses();
    bool loopback = false;
    for (const auto& a : addresses)
        if (a.flags & IFF_LOOPBACK) loopback = true;
    EXPECT_TRUE(loopback) << "getifaddrs lists " << addresses.size() << " entries";
}
