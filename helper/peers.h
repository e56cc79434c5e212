// The state of the profile's peers, as yggdrasil itself knows it: read from
// its admin socket, a Unix socket in the root-only session directory that
// the node gets only when the client asked for the peers' state (the
// profile line's "peers_state"). The watch sends it to the client as the
// "peers" event while the session runs; the connection check asks once more,
// with the round-trip times.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "error.h"

namespace qv {

// The admin socket's name in the session directory.
extern const char kAdminSocketName[];  // "admin.sock"

// The socket's path in `sessionDir`, or empty when the path does not fit
// into a Unix socket address (the node then has no admin socket).
std::string adminSocketPath(const std::string& sessionDir);

// One of the profile's peers.
struct PeerState {
  std::string uri;          // as the profile gives it
  bool up = false;          // yggdrasil holds a connection through it
  int64_t latencyUs = -1;   // the round-trip time yggdrasil measured, or -1
  std::string error;        // yggdrasil's last error for it, when it is down
  bool operator==(const PeerState&) const = default;
};

struct PeersSeen {
  bool known = false;  // yggdrasil answered
  std::vector<PeerState> peers;
  Error err;           // why nothing is known
};

// How long yggdrasil may take to answer before the state counts as not
// known.
constexpr std::chrono::milliseconds kAdminAnswerWait{1000};

// Asks yggdrasil's admin socket at `socketPath` for its peers and sorts the
// answer onto the profile's peers, in the profile's order.
PeersSeen askPeers(const std::string& socketPath, const std::vector<std::string>& configured,
                   std::chrono::milliseconds wait = kAdminAnswerWait);

// Reads the answer to "getpeers" (the JSON text yggdrasil sends) onto the
// profile's peers. A configured peer matches the entries whose "remote" is
// the same URI without its query (yggdrasil drops the query, which holds
// options such as the pinned key); inbound entries are not the profile's.
Error decodePeers(std::string_view answer, const std::vector<std::string>& configured,
                  std::vector<PeerState>& out);

// What the "peers" event carries beside its text: "known", and "peers" with
// "uri" and "up" for each peer; with `times`, also "rtt_us" of a peer that
// is up and "error" of one that is down (the check's reply).
enum class PeerDetail { UpOrDown, WithTimes };
nlohmann::json peersMembers(const PeersSeen& seen, PeerDetail detail);
// "2 из 3 на связи", or "нет данных".
std::string peersSummary(const PeersSeen& seen);

struct PeersWatchSettings {
  // The time between two looks, and so between two events at the most.
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds answerWait = kAdminAnswerWait;
};

// Looks at the peers every period while the session runs and sends the
// "peers" event on the first look and whenever a peer went up or down or
// the socket stopped or started answering; a peer that was up and went
// down is named in a "log" event. Stopped and joined by its destructor.
class PeersWatch {
 public:
  PeersWatch(events& ev, std::string socketPath, std::vector<std::string> peers,
             PeersWatchSettings settings = {});
  ~PeersWatch();
  PeersWatch(const PeersWatch&) = delete;
  PeersWatch& operator=(const PeersWatch&) = delete;

 private:
  void loop();

  events& ev_;
  const std::string socketPath_;
  const std::vector<std::string> peers_;
  const PeersWatchSettings settings_;
  Cancellation stop_;
  std::thread thread_;
};

}  // namespace qv
