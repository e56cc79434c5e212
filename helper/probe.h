// The interface wait and the egress probe: the overlay must be up, and the
// user's proxy must reach the internet, before the machine's traffic is
// diverted into it.
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"
#include "cancel.h"
#include "error.h"
#include "profile.h"

namespace qv {

// Polls every 200 ms (the first look-up at once), and wakes at every
// announcement of a link, address or route, until the interface exists, is
// up, the kernel routes through it and it carries an address of either family
// that a connection can leave from (an IPv6 one neither link-local nor
// tentative); otherwise ends with the cancellation's error.
Error waitInterface(Cancellation& cancel, const std::string& name = "quorvane0");

// Where the probe asks and whom it trusts. The defaults are the build-time
// exit-check service and the system's trust store.
struct ProbeTarget {
  std::string url = std::string("https://") + build::kExitCheckHost + "/api/ip";
  std::string caFile;  // empty: the system's trust store
};

// "host:port", or "[host]:port" for a host with a colon.
std::string proxyAddress(const std::string& host, int64_t port);

// What the exit-check service answered: the address the request came from and
// whether it left through Tor.
struct ExitAnswer {
  std::string ip;
  bool isTor = false;
};
// Decodes the first JSON value of `body` (of which only the first 8192 bytes
// are looked at) into `out`. Member names match without regard to letter case;
// other members are ignored; a null member leaves its field unchanged.
Error decodeAnswer(std::string_view body, ExitAnswer& out);

// This node's overlay address in canonical IPv6 text, derived from the
// private key (128 hexadecimal digits: the ed25519 seed, then the public
// key) the way Yggdrasil derives it; empty for a malformed key.
std::string overlayAddress(const std::string& privateKey);

// What the user is told when the proxy refuses the tunnel outright (HTTP 403
// or 407 to CONNECT): the VPS does not let this node in, and how to let it.
std::string refusalMessage(long status, const std::string& privateKey);

// Asks the exit-check service through the profile's HTTP proxy, retrying
// every second until a usable answer or the cancellation. A proxy that
// refuses the tunnel (403, 407) ends it at once: no retry changes that answer.
Error probe(Cancellation& cancel, const Profile& p, const ProbeTarget& target = {});

// One request of the probe, without retrying: what the exit-check service
// answered through the proxy now, or why there is no usable answer. For the
// connection check, whose time `cancel` bounds.
struct ExitSeen {
  ExitAnswer answer;
  Error err;
};
ExitSeen askExit(Cancellation& cancel, const Profile& p, const ProbeTarget& target = {});

}  // namespace qv
