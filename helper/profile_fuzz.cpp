// Fuzz target for the profile line: decoding must never crash, hang or let
// an exception out, and every profile that validate accepts is re-checked
// here against the rules by a second, independent reading of them.
//
// The first byte chooses how the rest is used: as a profile line, or split
// at line feeds into host, port, key and peers, which reaches validate's
// deeper checks far more often than JSON text does.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "profile.h"

namespace {

void violated(const char* rule, const std::string& what) {
  std::fprintf(stderr, "accepted a profile that breaks the rule \"%s\": %s\n", rule, what.c_str());
  std::abort();
}

bool numericIPv6(const std::string& text, unsigned char out[16]) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return false;
  std::memcpy(out, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  freeaddrinfo(res);
  return true;
}

bool allOf(std::string_view s, const char* set) { return s.find_first_not_of(set) == std::string_view::npos; }

const char kHex[] = "0123456789abcdefABCDEF";
const char kDigits[] = "0123456789";
// Every character the generic URI syntax allows anywhere in a URI.
const char kUriChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";

void recheckPeer(const std::string& peer) {
  if (peer.size() > 2048) violated("peer at most 2048 bytes", peer);
  if (!allOf(peer, kUriChars)) violated("peer uses URI characters only", peer);
  for (size_t i = peer.find('%'); i != std::string::npos; i = peer.find('%', i + 1))
    if (i + 2 >= peer.size() || !std::strchr(kHex, peer[i + 1]) || !std::strchr(kHex, peer[i + 2]))
      violated("percent-escapes are complete", peer);
  size_t sep = peer.find("://");
  if (sep == std::string::npos) violated("peer has an authority", peer);
  std::string scheme = peer.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "tcp" && scheme != "tls" && scheme != "quic") violated("scheme tcp, tls or quic", peer);
  size_t hash = peer.find('#');
  if (hash != std::string::npos && hash + 1 != peer.size()) violated("no fragment", peer);
  std::string rest = peer.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) violated("no user information", peer);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) violated("brackets closed", peer);
    host = authority.substr(1, close - 1);
    if (close + 1 >= authority.size() || authority[close + 1] != ':') violated("port present", peer);
    port = authority.substr(close + 2);
    // The letter of the future address form is matched without regard to
    // case, like the scheme: "[V1.x]" is as valid as "[v1.x]".
    if (host.empty() || (host[0] != 'v' && host[0] != 'V')) {
      std::string addr = host.substr(0, host.find("%25"));
      unsigned char a[16];
      if (!numericIPv6(addr, a)) violated("bracketed host is an IPv6 address", peer);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) violated("port present", peer);
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string::npos) violated("host is a name or an address", peer);
  }
  if (host.empty()) violated("host not empty", peer);
  if (port.empty() || !allOf(port, kDigits)) violated("port is decimal digits", peer);
  size_t digits = port.find_first_not_of('0');
  if (digits == std::string::npos || port.size() - digits > 5 || std::atol(port.c_str()) > 65535)
    violated("port from 1 to 65535", peer);
}

void recheck(const qv::Profile& p) {
  unsigned char a[16];
  if (p.Host.find('%') != std::string::npos) violated("host without zone", p.Host);
  if (!allOf(p.Host, "0123456789abcdefABCDEF:.")) violated("host in IPv6 text form", p.Host);
  if (!numericIPv6(p.Host, a)) violated("host is an IPv6 address", p.Host);
  if (a[0] != 0x02 && a[0] != 0x03) violated("host inside 200::/7", p.Host);
  if (p.Port < 1 || p.Port > 65535) violated("proxy port from 1 to 65535", std::to_string(p.Port));
  if (p.PrivateKey.size() != 128 || !allOf(p.PrivateKey, kHex)) violated("key of 128 hex digits", p.PrivateKey);
  if (p.Peers.empty() || p.Peers.size() > 16) violated("1 to 16 peers", std::to_string(p.Peers.size()));
  for (const std::string& peer : p.Peers) recheckPeer(peer);
  if (p.Programs.size() > 200) violated("at most 200 programs", std::to_string(p.Programs.size()));
  for (const std::string& path : p.Programs) {
    if (path.empty() || path[0] != '/' || path.size() > 4096) violated("program path absolute, 4096 bytes", path);
    for (unsigned char c : path)
      if (c < 0x20 || c == 0x7f) violated("program path without control characters", path);
    if ((path + "/").find("//") != std::string::npos || (path + "/").find("/./") != std::string::npos ||
        (path + "/").find("/../") != std::string::npos)
      violated("program path in the kernel's form", path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) violated("program is a regular file", path);
  }
}

qv::Profile fromFields(std::string_view s) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t lf = s.find('\n', start);
    f.emplace_back(s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  qv::Profile p;
  p.Host = f[0];
  if (f.size() > 1) p.Port = std::strtoll(f[1].c_str(), nullptr, 10);
  // A short key field is widened to 128 digits so that the peers get judged.
  if (f.size() > 2) p.PrivateKey = f[2].size() < 4 ? std::string(128, f[2].empty() ? 'a' : f[2][0]) : f[2];
  for (size_t i = 3; i < f.size(); ++i) p.Peers.push_back(f[i]);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::Profile p;
  if (data[0] & 1) {
    p = fromFields(in);
  } else if (qv::decodeProfile(in, p)) {
    return 0;
  }
  if (!qv::validate(p)) recheck(p);
  return 0;
}
