// The routing rules around the router's: the helper's own rule that keeps
// containers and virtual machines in the tunnel, and what a killed router
// leaves.
//
// The router's first routing rule leaves root's traffic to the main table,
// so that yggdrasil's peer connections and the router's own connections to
// the proxy do not loop back into the TUN. The kernel looks forwarded
// packets up with user id 0 as well, so that rule would send everything a
// container or a virtual machine sends (NATed by Docker, libvirt, Podman)
// around the tunnel. One rule per family in front of it takes forwarded
// packets past that first rule, into the router's own rules: on-link
// destinations stay on their links, everything else enters the TUN.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace qv {

// Where the rule goes: just in front of the router's rules, which start at
// `routerRuleIndex` (the document's iproute2_rule_index).
struct GuestRule {
  int priority;  // routerRuleIndex - 1
  int target;    // routerRuleIndex + 1: past the router's user id rule
};
GuestRule guestRule(int routerRuleIndex);

// Adds the rule for IPv4 and IPv6: not from lo, goto target, at priority. A
// rule of exactly that shape already there (left by a helper that was
// killed) is taken as this session's. The undo removes both.
struct GuestsRouted {
  Error err;
  std::function<Error()> undo;
};
GuestsRouted routeGuestsIntoTunnel(int routerRuleIndex);

// Removes the rule of both families where it is present, exactly that shape
// and nothing else at that priority; `removed` counts the rules removed.
Error removeGuestRules(int routerRuleIndex, int* removed = nullptr);

// Whether a rule of exactly that shape is present in the family (AF_INET or
// AF_INET6).
bool guestRulePresent(int routerRuleIndex, int family);

// The rules a router killed with SIGKILL leaves behind, at
// routerRuleIndex to routerRuleIndex + 10 (about nine a family): they point
// at its table, whose routes went with its link, so traffic falls through to
// the main table, but they are the dead session's. Counted, or removed as
// the router itself removes them when it starts: every rule at those
// priorities.
int routerLeftovers(int routerRuleIndex);
Error removeRouterLeftovers(int routerRuleIndex, int* removed = nullptr);

}  // namespace qv
