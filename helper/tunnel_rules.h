// The routing rules around the router's: the helper's own rules in front of
// them, which keep in the tunnel what the router's first rule would let
// past it, and what a killed router leaves.
//
// The router's first rule leaves everything the kernel looks up as user id
// 0 to the main table, so that yggdrasil's peer connections and the
// router's own connections to the proxy do not loop back into the TUN. Two
// kinds of packets are looked up so without being root's:
//   - forwarded packets: everything a container or a virtual machine sends
//     (NATed by Docker, libvirt, Podman). The guest rule, "not iif lo goto
//     the router's second rule", takes them past the first one into the
//     router's own rules: on-link destinations stay on their links,
//     everything else enters the TUN.
//   - the kernel's own answers for connections through the TUN (the
//     acknowledgements of one in TIME_WAIT, a reset for a closed port),
//     sent with the TUN's address and no socket. The source rule, "from the
//     TUN's network iif lo lookup the router's table", keeps them in the TUN,
//     where they belong; out through the physical link they would show the
//     network whom the user was talking to.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace qv {

enum class HelperRule {
  guest,   // at routerRuleIndex - 1
  source,  // at routerRuleIndex - 2
};

// The priority of one of the helper's rules in front of the router's rules,
// which start at `routerRuleIndex` (the document's iproute2_rule_index).
int helperRulePriority(int routerRuleIndex, HelperRule rule);

// Adds both rules for IPv4 and IPv6. A rule of exactly that shape already
// there (left by a helper that was killed) is taken as this session's. The
// undo removes them.
struct TunnelRouted {
  Error err;
  std::function<Error()> undo;
};
TunnelRouted routeIntoTunnel(int routerRuleIndex);

// Removes the helper's rules of both families where they are present,
// exactly their shape and nothing else at those priorities; `removed`
// counts the rules removed.
Error removeHelperRules(int routerRuleIndex, int* removed = nullptr);

// Whether a rule of exactly that shape is present in the family (AF_INET or
// AF_INET6).
bool helperRulePresent(int routerRuleIndex, HelperRule rule, int family);
// Whether any of them is present in either family.
bool helperRulesPresent(int routerRuleIndex);

// The rules a router killed with SIGKILL leaves behind, at
// routerRuleIndex to routerRuleIndex + 10 (about nine a family): they point
// at its table, whose routes went with its link, so traffic falls through to
// the main table, but they are the dead session's. Counted, or removed as
// the router itself removes them when it starts: every rule at those
// priorities.
int routerLeftovers(int routerRuleIndex);
Error removeRouterLeftovers(int routerRuleIndex, int* removed = nullptr);

}  // namespace qv
