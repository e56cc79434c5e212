// The connection profile that the client sends on the control channel, its
// decoding from the profile line and the binding checks the helper applies
// before it changes anything on the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "direct_rules.h"
#include "error.h"

namespace qv {

// What the user asked of a connection beyond the profile itself: the
// object "options" of the profile line. Every member is optional and off
// when missing, so a line without "options" asks for nothing of this.
struct Options {
  bool block = false;         // "block": no traffic outside the tunnel
  bool localNetwork = false;  // "local_network": the local network stays
                              // reachable while the block holds
  bool reconnect = false;     // "reconnect": a broken path is rebuilt
                              // inside the session instead of ending it
  bool operator==(const Options&) const = default;
};

struct Profile {
  std::string Host;                // "host": the proxy's Yggdrasil IPv6 address
  int64_t Port = 0;                // "port": the proxy's TCP port
  std::vector<std::string> Peers;  // "peers": Yggdrasil peer URIs
  std::string PrivateKey;          // "private_key": 128 hexadecimal digits
  Options options;                 // "options"
  // "direct": the sites that go around the VPN. Empty when the member is
  // absent, null or holds only empty lists.
  rules::DirectLists Direct;
  // A member inside "direct" that has no place there. It is judged by
  // validate, so that the user reads why, rather than by the reader.
  std::string DirectUnknown;
  // "programs": the programs whose traffic goes around the VPN, each the
  // absolute path of its executable. Empty when the member is absent or
  // null.
  std::vector<std::string> Programs;
  // "requests": true when the client sends requests after this line (live
  // changes, the sign-in opening, the check); without it the helper throws
  // whatever follows away.
  bool Requests = false;
  // "peers_state": true when the client shows the state of the profile's
  // peers. Only then does yggdrasil get its admin socket (in the session
  // directory), which the helper reads for the peers' event and the check.
  bool PeersState = false;
};

// One of the client's later lines (see requests.h): the member "request"
// names it, and its other members are read as the profile line's are, into
// `body`.
struct Request {
  std::string name;
  Profile body;
};

// Decodes one profile line (the JSON value with any trailing whitespace) into
// `out`, which starts empty. The error text is the reader's own, except for
// the members of "options", which are the user's settings and are refused in
// Russian: an unknown member, or a value that is not true, false or null.
Error decodeProfile(std::string_view line, Profile& out);

// Decodes one request line by the profile line's reading rules: a JSON
// object whose member "request" is a string.
Error decodeRequest(std::string_view line, Request& out);

// The programs' paths checked as root sees the file system (`check`,
// rules::checkPrograms but in tests), given at most `bound`: a file system
// that does not answer in time refuses the list instead of holding the
// caller.
constexpr std::chrono::milliseconds kProgramCheckBound{3000};
std::string checkProgramsWithin(
    const std::vector<std::string>& programs, std::chrono::milliseconds bound,
    const std::function<std::string(const std::vector<std::string>&)>& check = {});

// The binding checks, in order; the first failing check's message.
Error validate(const Profile& p);

// The checks of what goes around the VPN alone (the sites and the
// programs), which validate makes last and a request that changes them
// makes on its own.
Error validateDirect(const Profile& p);

}  // namespace qv
