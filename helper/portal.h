// The sign-in page of a public network (a captive portal): noticed by asking
// a connectivity-check address that answers a fixed body, over plain HTTP
// and without following redirects, directly over the machine's own link.
// A network that stands between the machine and the internet until the
// user signs in answers in its own way: a redirect to its sign-in page, or
// a page of its own. Only that answer says "sign-in page"; a check that is
// not answered at all says nothing, so that a network that merely cannot
// reach the overlay's peers is never taken for one.
//
// The check is root's own request, which the router's rules leave outside
// the tunnel. Its name is looked up at the machine's own nameservers, as
// the direct sites' names are, since the system's resolver may point into
// a tunnel that carries nothing. It sends nothing of the user's: no cookie,
// no agent string, no proxy, only a GET for the build-time address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "cancel.h"

namespace qv {

// The longest sign-in address that is passed on to the client and opened
// in the user's browser.
constexpr size_t kSignInAddressMax = 2048;
// What the user reads where the network named no usable address.
extern const char kSignInUnnamed[];  // "страница входа не названа"

struct SignInSettings {
  // The check: a build-time address that answers `expected` (followed by
  // nothing but white space) to a plain GET.
  std::string url = build::kSignInCheckUrl;
  std::string expected = build::kSignInCheckBody;
  // One check, the name's look-up included.
  std::chrono::milliseconds timeout{5000};
  // At most one check in this time, however often it is asked for.
  std::chrono::milliseconds interval{10'000};
  // How long yggdrasil must have held no peer connection before a check.
  std::chrono::milliseconds peerGrace{2000};
  // The longest sign-in window in the block.
  std::chrono::seconds opening{300};
  // The nameservers' port; tests aim the look-up at servers of their own.
  uint16_t dnsPort = 53;
  // While the page stands in the way, the overlay's peers are dialled this
  // often, each dial given `peerDialTimeout`.
  std::chrono::milliseconds peerDialPeriod{2000};
  std::chrono::milliseconds peerDialTimeout{1500};
};

// The settings the helper runs with. A test build of the helper shortens
// the opening here before its run begins; nothing else changes them.
SignInSettings& signInDefaults();

enum class SignInAnswer {
  Silent,  // no answer: the name did not resolve, nothing connected, time ran out
  Online,  // the expected body: the network lets the machine through
  Page,    // anything else: a sign-in page stands in the way
};

struct SignInResult {
  SignInAnswer answer = SignInAnswer::Silent;
  // For a page: its address when the network named a usable one, else empty.
  std::string page;
  // In words, for the log: what was answered, or why nothing was.
  std::string detail;
};

// The address as it may reach the user's browser: plain http or https, at
// most kSignInAddressMax bytes, nothing but visible ASCII. Empty otherwise.
std::string namedPage(std::string_view address);

// What an HTTP answer to the check means. `location` is the redirect's
// target as libcurl resolved it (null when there is none).
SignInResult judgeSignIn(long status, std::string_view body, const char* location, const SignInSettings& s);

// A DNS query for `name` of `type` (1: A, 28: AAAA) with the given id and
// recursion desired, or empty when the name cannot be written in one.
std::vector<unsigned char> dnsQuery(std::string_view name, uint16_t type, uint16_t id);
// The addresses of an answer to the query with `id`, in text: the A and
// AAAA records of its answer section. Empty for anything else (another id,
// an error code, a truncated or malformed message).
std::vector<std::string> dnsAnswerAddresses(const unsigned char* msg, size_t len, uint16_t id);

// Looks `name` up at each of `servers` in turn (A and AAAA at once), until
// one answers with usable addresses (usableDirectServer's rule: nothing on
// loopback, in the overlay or in the tunnel's own networks), the deadline
// or the cancellation.
std::vector<std::string> resolveAt(Cancellation& cancel, std::string_view name,
                                   const std::vector<std::string>& servers, uint16_t port,
                                   std::chrono::steady_clock::time_point deadline);

// One check, bounded by s.timeout and cut short by the cancellation.
SignInResult checkSignIn(Cancellation& cancel, const SignInSettings& s, const std::vector<std::string>& nameservers);

// A peer that yggdrasil reaches over TCP (tcp:// and tls://), by host and
// port; QUIC peers have none.
struct PeerAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const PeerAddress&) const = default;
};
std::vector<PeerAddress> tcpPeers(const std::vector<std::string>& uris);
// Whether any of the peers accepts a TCP connection within `timeout`, its
// name looked up at `nameservers` as the check's is. The connection is
// closed at once: this only says that the network lets the machine reach it.
bool peerAnswers(Cancellation& cancel, const std::vector<PeerAddress>& peers,
                 const std::vector<std::string>& nameservers, uint16_t dnsPort, std::chrono::milliseconds timeout);

// The socket inodes of /proc/net/tcp or tcp6 (its text) whose connections
// are established.
std::vector<unsigned long> establishedInodes(std::string_view procNetTcp);
// Whether the process holds an established TCP connection. yggdrasil's
// only TCP sockets are its peer connections (it listens nowhere and has no
// admin socket), so none means that it reaches none of its peers.
bool holdsPeerConnection(pid_t pid);

}  // namespace qv
