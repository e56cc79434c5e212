// Sites that go around the VPN: where their names are looked up. sing-box
// sends them out through the physical link, and their names must be answered
// by the servers the machine used before the session pointed its resolver
// into the tunnel, or a bank would see a foreign resolver's answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The nameservers of a resolver file (resolv.conf syntax), in its order.
std::vector<std::string> resolverFileServers(std::string_view text);

// The servers of `resolvectl dns`: those of the links first, in the order
// listed, then the global ones. The tunnel's own link is left out.
std::vector<std::string> resolvectlServers(std::string_view text);

// Whether sing-box can reach `server` directly as a plain DNS server: an
// IPv4 or IPv6 address without zone, not a loopback address (a local
// forwarder would send the question back into the tunnel), not the
// unspecified address, and outside the overlay and the TUN's own networks.
bool usableDirectServer(const std::string& server);

// The first usable server of the machine, learnt the way the DNS redirection
// will change it: from resolvectl where systemd-resolved answers, else from
// the resolver file. Empty when none can be learnt. Must run before the
// redirection.
std::string systemDnsServer(const std::string& resolverPath = "/etc/resolv.conf");
// All of them, in that order, each once: the sign-in check asks them in
// turn, and the sign-in window lets the browser ask them.
std::vector<std::string> systemDnsServers(const std::string& resolverPath = "/etc/resolv.conf");

}  // namespace qv
