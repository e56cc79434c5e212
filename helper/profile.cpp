// The binding checks on a decoded profile, applied before the helper
// changes anything on the system.
#include "profile.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "program_rules.h"

namespace qv {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hostInOverlay(const std::string& host) {
  // inet_pton reads up to the first NUL, and a JSON string may carry one.
  if (host.find('%') != std::string::npos || host.find('\0') != std::string::npos) return false;
  unsigned char a[16];
  // An address in IPv4 form is refused along with every other address
  // outside 200::/7, so only the IPv6 form needs parsing.
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  return (a[0] & 0xFE) == 0x02;
}

bool keyValid(const std::string& key) {
  if (key.size() != 128) return false;
  for (char c : key)
    if (!isHex(c)) return false;
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// True when s is made of characters for which `allowed` holds and of
// well-formed percent-escapes.
template <typename Pred>
bool escapedRun(std::string_view s, Pred allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// The inside of "[...]": an IPv6 address, optionally with a zone written as
// "%25" and the zone's name, or a future address form ("v1.xyz").
bool ipLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isHex(s[i])) return false;
    for (char c : s.substr(dot + 1))
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
  }
  std::string_view addr = s;
  size_t zone = s.find('%');
  if (zone != std::string_view::npos) {
    addr = s.substr(0, zone);
    std::string_view rest = s.substr(zone);
    if (rest.size() < 4 || rest.substr(0, 3) != "%25") return false;
    if (!escapedRun(rest.substr(3), isUnreserved)) return false;
  }
  if (addr.find('\0') != std::string_view::npos) return false;
  std::string a(addr);
  unsigned char buf[16];
  return inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

struct PeerUri {
  bool ok = false;
  std::string_view port;  // the digits after the authority's last colon
  bool hasPort = false;
};

// Parses a peer by the generic URI syntax and applies the checks of the
// URI itself; the port is judged separately.
PeerUri parsePeer(std::string_view uri) {
  PeerUri r;
  if (uri.size() > 2048) return r;
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(uri[0])) return r;
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return r;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (scheme != "tcp" && scheme != "tls" && scheme != "quic") return r;
  std::string_view rest = uri.substr(colon + 1);
  // Without "//" there is no authority and so no host.
  if (rest.substr(0, 2) != "//") return r;
  rest.remove_prefix(2);

  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);

  std::string_view path = tail, query, fragment;
  bool hasFragment = false;
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    hasFragment = true;
    path = tail.substr(0, hash);
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  auto pathChar = [](char c) { return isPchar(c) || c == '/'; };
  auto queryChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
  if (!escapedRun(path, pathChar) || !escapedRun(query, queryChar)) return r;
  if (hasFragment && (!escapedRun(fragment, queryChar) || !fragment.empty())) return r;

  if (authority.find('@') != std::string_view::npos) return r;

  std::string_view host, portPart;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return r;
    if (!ipLiteral(authority.substr(1, close - 1))) return r;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return r;
      hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    size_t last = authority.rfind(':');
    host = authority.substr(0, last);
    if (last != std::string_view::npos) {
      hasPort = true;
      portPart = authority.substr(last + 1);
    }
    auto regChar = [](char c) { return isUnreserved(c) || isSubDelim(c); };
    if (!escapedRun(host, regChar)) return r;
  }
  if (host.empty()) return r;
  for (char c : portPart)
    if (!isDigit(c)) return r;
  r.ok = true;
  r.hasPort = hasPort && !portPart.empty();
  r.port = portPart;
  return r;
}

bool portInRange(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

}  // namespace

Error validate(const Profile& p) {
  if (!hostInOverlay(p.Host)) return Error("нужен IPv6 Yggdrasil внутри 200::/7");
  if (p.Port < 1 || p.Port > 65535) return Error("неверный порт прокси");
  if (!keyValid(p.PrivateKey)) return Error("неверный ключ узла Yggdrasil");
  if (p.Peers.empty() || p.Peers.size() > 16) return Error("укажите от 1 до 16 пиров Yggdrasil");
  for (const std::string& peer : p.Peers) {
    PeerUri u = parsePeer(peer);
    if (!u.ok) return Error("неверный URI пира");
    if (!u.hasPort || !portInRange(u.port)) return Error("у пира должен быть порт");
  }
  return validateDirect(p);
}

Error validateDirect(const Profile& p) {
  if (!p.DirectUnknown.empty())
    return Error("сайты без VPN: неизвестный раздел «" + p.DirectUnknown + "»");
  // The client checked every entry already; the helper trusts none of it.
  rules::DirectLists direct = p.Direct;
  if (std::string why = rules::normaliseLists(direct); !why.empty()) return Error("сайты без VPN: " + why);
  // Each path is looked at again here, as root sees the file system: the
  // router is told to match exactly these files.
  if (std::string why = checkProgramsWithin(p.Programs, kProgramCheckBound); !why.empty())
    return Error("программы без VPN: " + why);
  return Error();
}

std::string checkProgramsWithin(const std::vector<std::string>& programs, std::chrono::milliseconds bound,
                                const std::function<std::string(const std::vector<std::string>&)>& check) {
  if (programs.empty()) return {};
  const std::function<std::string(const std::vector<std::string>&)> lookAt =
      check ? check : [](const std::vector<std::string>& p) { return rules::checkPrograms(p); };
  // The look at the files runs on a thread of its own: a path below a file
  // system that does not answer (a FUSE mount of the user's with
  // allow_other, a hard NFS mount gone away) would otherwise hold the
  // session, and with it its teardown, for as long as that file system
  // keeps silent. A look that does not end in time refuses the list; the
  // thread is left to end whenever the file system answers.
  struct Look {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string why;
  };
  auto look = std::make_shared<Look>();
  try {
    std::thread([look, programs, lookAt] {
      std::string why = lookAt(programs);
      std::lock_guard lock(look->mu);
      look->why = std::move(why);
      look->done = true;
      look->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lookAt(programs);
  }
  std::unique_lock lock(look->mu);
  if (!look->cv.wait_for(lock, bound, [&] { return look->done; }))
    return "файловая система не ответила за " + std::to_string((bound.count() + 999) / 1000) +
           " с, пока проверялись пути программ";
  return look->why;
}

}  // namespace qv
