// The helper's part of the connection check, and the state of the system
// that the problem report shows. Both only read: the check asks the
// exit-check service once more through the proxy, reads back the DNS
// redirection, the block's counters and the peers, and names the programs
// in use; nothing of the session changes.
//
// What the user's own programs see (the exit their traffic shows, a name
// looked up through the system's resolver) the client measures itself, as
// the user: only its traffic goes through the tunnel.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "cancel.h"
#include "dns.h"
#include "executable.h"
#include "probe.h"
#include "profile.h"

namespace qv {

// The helper's own version, sent with the check and the state.
extern const char* const kHelperVersion;

struct CheckSources {
  const Profile& profile;
  // The nft of the block, empty when the session has none.
  std::string blockNft;
  // How DNS is redirected, or none while it is not (before sing-box runs,
  // during a rebuild that had to start it again).
  std::optional<DnsMethod> dns;
  // yggdrasil's admin socket, empty when the profile line did not ask for
  // the peers' state.
  std::string adminSocket;
  const executable* yggdrasil = nullptr;
  const executable* singBox = nullptr;
  // Empty while connected; while the path is being rebuilt, what broke it
  // and how the last attempt ended.
  std::string rebuilding;
  ProbeTarget target;
};

struct CheckSettings {
  // Every part runs at once and ends within this time, so that the whole
  // check, the client's part with it, stays under three seconds.
  std::chrono::milliseconds budget{2300};
};

// The members of the reply to "check": "exit" (what the service answered
// through the proxy: "ip" and "is_tor", or "error"), "dns" ("method", "ok",
// "text"), "block" ("on", "ipv4", "ipv6", or "error"), "peers" (see
// peersMembers), "versions" ("helper", "yggdrasil", "sing_box") and
// "state" ("connected" or "rebuilding", with "cause").
nlohmann::json checkMembers(Cancellation& cancel, const CheckSources& sources, const CheckSettings& settings = {});

// The members of the system's state for the problem report: "dns_manager",
// "block_table" and "guard_table" (nft's listings, or empty when there is no
// such table), "helper" (the version).
nlohmann::json stateMembers(std::optional<DnsMethod> dns,
                            std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// The version in the first line of `yggdrasil -version` or `sing-box
// version` output ("Build version: 0.5.12", "sing-box version 1.12.25").
std::string versionFrom(const std::string& output);

}  // namespace qv
