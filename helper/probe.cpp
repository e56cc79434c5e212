#include "probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;

namespace qv {

namespace {

constexpr auto kPollPeriod = 200ms;
constexpr auto kRetryPause = 1s;
constexpr auto kHandshakeTimeout = 15s;
constexpr long kRequestTimeoutMs = 18000;
constexpr size_t kBodyLimit = 8192;

// The overlay daemon configures its link in steps: the address first, then
// the MTU, then the link up. Until the link is up the kernel holds no route
// through it, and until duplicate address detection has run its course the
// address is tentative: a connection opened in either moment is routed out of
// the physical link, or given the physical link's address as its source, and
// stays on that address for its whole life, so the overlay drops every packet
// of it and the probe waits out its request timeout. The interface therefore
// counts as up once the link is up, the kernel routes through it, and it
// carries an address that a connection can leave from: any IPv4 address, or
// an IPv6 address that is neither link-local (an up link gets one of its own)
// nor tentative.

constexpr unsigned kRouteLocal = 0x80000000;  // RTF_LOCAL of the IPv6 route list
constexpr unsigned kAddrTentative = 0x40;     // IFA_F_TENTATIVE
constexpr unsigned kAddrDadFailed = 0x08;     // IFA_F_DADFAILED

// The fields of each line of a /proc/net list, or none when it cannot be read.
std::vector<std::vector<std::string>> procLines(const char* path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(std::move(w));
    lines.push_back(std::move(words));
  }
  return lines;
}

unsigned hexField(const std::string& s) {
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

// fe80::/10 or ff00::/8, written as 32 hexadecimal digits.
bool linkLocalOrMulticast(const std::string& hex) {
  if (hex.size() < 3) return true;
  unsigned lead = hexField(hex.substr(0, 3));
  return (lead & 0xffc) == 0xfe8 || (lead & 0xff0) == 0xff0;
}

// Whether the link exists and is up; `ipv4`, whether it carries an IPv4
// address.
bool linkUp(const std::string& name, bool& ipv4) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  ipv4 = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || name != a->ifa_name) continue;
    if (a->ifa_flags & IFF_UP) up = true;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) ipv4 = true;
  }
  freeifaddrs(list);
  return up;
}

bool interfaceUsable(const std::string& name) {
  bool ipv4 = false;
  if (!linkUp(name, ipv4)) return false;
  if (ipv4) {
    // Iface Destination Gateway Flags ...; the first line is the heading.
    for (const auto& f : procLines("/proc/net/route"))
      if (!f.empty() && f[0] == name) return true;
  }
  bool ipv6 = false;
  // address ifindex prefix-length scope flags name
  for (const auto& f : procLines("/proc/net/if_inet6"))
    if (f.size() >= 6 && f[5] == name && !linkLocalOrMulticast(f[0]) &&
        (hexField(f[4]) & (kAddrTentative | kAddrDadFailed)) == 0)
      ipv6 = true;
  if (!ipv6) return false;
  // destination length source length next-hop metric refs use flags name
  for (const auto& f : procLines("/proc/net/ipv6_route"))
    if (f.size() >= 10 && f[9] == name && (hexField(f[8]) & kRouteLocal) == 0 && !linkLocalOrMulticast(f[0]))
      return true;
  return false;
}

// A subscription to the kernel's announcements of new links, addresses and routes,
// so that the wait wakes the moment the overlay daemon configures its link
// instead of at the next tick. What the announcements say is not read: each
// one only prompts a new look, which decides. Without the subscription (no
// netlink in this kernel, no memory) the ticks alone serve.
class addressWatch {
 public:
  addressWatch() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~addressWatch() {
    if (fd_ >= 0) close(fd_);
  }
  addressWatch(const addressWatch&) = delete;
  addressWatch& operator=(const addressWatch&) = delete;

  int fd() const { return fd_; }

  // Empties the queue. An overflowed queue (ENOBUFS) has lost announcements,
  // which is harmless here: the next look sees the current state anyway.
  void drain() {
    char buf[8192];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      if (n <= 0) return;
    }
  }

 private:
  int fd_ = -1;
};

bool validIp(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* jsonKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// The reader's message without its exception tag, and with the offending
// token shortened: the text reaches the user, and an over-long body would
// otherwise be quoted in full.
std::string parseErrorText(std::string what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  const std::string marker = "last read: '";
  auto from = what.find(marker);
  if (from != std::string::npos) {
    from += marker.size();
    auto to = what.find("'; expected", from);
    if (to == std::string::npos) to = what.rfind('\'');
    constexpr size_t kKeep = 40;
    if (to != std::string::npos && to > from + kKeep) what.replace(from + kKeep, to - from - kKeep, "...");
  }
  return what;
}

// libcurl keeps global state (TLS library, resolver) that must be set up once
// per process before any handle exists, and not concurrently.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One attempt's response body, cut at the read limit.
struct Body {
  std::string data;
  bool cut = false;
};

size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  size_t n = size * nmemb;
  size_t room = kBodyLimit - body->data.size();
  if (n <= room) {
    body->data.append(ptr, n);
    return n;
  }
  // Only the first 8192 bytes are ever decoded; reading on would let a
  // misbehaving service hold the probe for the whole request timeout.
  body->data.append(ptr, room);
  body->cut = true;
  return 0;
}

// How far one attempt has come in setting up its connection. libcurl bounds
// only the connection phase as a whole (connecting to the proxy, its tunnel
// and the TLS handshake together), which would cut short a proxy that is slow
// to open its tunnel, as a Tor exit building a circuit is, although the
// request as a whole still has time. So the handshake is timed here: from the
// proxy's acceptance of the tunnel until libcurl is ready to send the request.
struct Handshake {
  long tunnelStatus = 0;  // the status of the proxy's answer to CONNECT
  std::optional<std::chrono::steady_clock::time_point> started;
  bool done = false;
};

// libcurl hands the header lines of the proxy's answer to CONNECT to the
// header function too, before any of the service's own.
size_t tunnelHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* hs = static_cast<Handshake*>(userdata);
  size_t n = size * nmemb;
  if (hs->done || hs->started) return n;
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos)
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    hs->tunnelStatus = status;
  } else if ((line == "\r\n" || line == "\n") && hs->tunnelStatus / 100 == 2) {
    hs->started = std::chrono::steady_clock::now();
  }
  return n;
}

// Called once the connection is ready for the request, the handshake done
// (or a connection reused, which needs none).
int connectionReady(void* clientp, char*, char*, int, int) {
  static_cast<Handshake*>(clientp)->done = true;
  return CURL_PREREQFUNC_OK;
}

std::string curlText(CURLcode code, const char* detail) {
  std::string s = curl_easy_strerror(code);
  std::string d = detail;
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  if (!d.empty() && d != s) s += ": " + d;
  return s;
}

// The outcome of one request: either a failure before a response arrived
// (`err`), or a status code with the (possibly cut) body.
struct Attempt {
  Error err;
  long status = 0;
  long tunnelStatus = 0;  // the proxy's answer to CONNECT, when it gave one
  Body body;
};

class Client {
 public:
  Client(const std::string& proxyUrl, const ProbeTarget& target) {
    initCurl();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return;
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    // An explicit proxy still yields to a no_proxy variable in the
    // environment; the probe must go through the user's proxy or not at all.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, tunnelHeader);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, connectionReady);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!target.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, target.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  }

  bool ok() const { return easy_ && multi_; }

  // Runs one request, aborting it as soon as `cancel` fires: the
  // cancellation's descriptor is polled together with libcurl's sockets.
  Attempt get(Cancellation& cancel) {
    Attempt a;
    if (cancel.fired()) {
      a.err = cancel.error();
      return a;
    }
    CURL* h = easy_.get();
    errbuf_[0] = '\0';
    Handshake hs;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hs);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hs);
    curl_multi_add_handle(multi_.get(), h);
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) {
        a.err = Error(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_.get(), &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      int waitMs = 1000;
      if (hs.started && !hs.done) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*hs.started + kHandshakeTimeout -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // libcurl's own words for a handshake that outlasts its bound.
          a.err = Error(curlText(CURLE_OPERATION_TIMEDOUT, "SSL connection timeout"));
          break;
        }
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
      }
      curl_waitfd extra{cancel.fd(), CURL_WAIT_POLLIN, 0};
      mc = curl_multi_poll(multi_.get(), &extra, 1, waitMs, nullptr);
      if (mc != CURLM_OK) {
        a.err = Error(curl_multi_strerror(mc));
        break;
      }
      if (extra.revents != 0 || cancel.fired()) {
        a.err = cancel.error();
        break;
      }
    }
    curl_multi_remove_handle(multi_.get(), h);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &a.tunnelStatus);
    if (a.err) return a;
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && a.body.cut)) {
      a.err = Error(curlText(result, errbuf_));
      return a;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }

 private:
  // The multi handle owns the connection cache, so it must go after the easy
  // handle has been removed from it; members are destroyed in reverse order.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Error waitInterface(Cancellation& cancel, const std::string& name) {
  // Subscribed before the first look, so that an address that comes between
  // the look and the wait still wakes it.
  addressWatch watch;
  std::array fds{cancel.fd(), watch.fd()};
  std::span<const int> sources(fds.data(), watch.fd() >= 0 ? 2 : 1);
  auto next = std::chrono::steady_clock::now() + kPollPeriod;
  for (;;) {
    if (interfaceUsable(name)) return Error();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        // The periodic look stays, should an announcement ever be missed.
        next += kPollPeriod;
        if (next < now) next = now + kPollPeriod;
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      int ready = waitReadable(sources, left);
      if (ready == 0) return cancel.error();
      if (ready == 1) {
        watch.drain();
        break;
      }
    }
  }
}

std::string proxyAddress(const std::string& host, int64_t port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

Error decodeAnswer(std::string_view body, ExitAnswer& out) {
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  nlohmann::ordered_json v;
  try {
    // Stream extraction reads exactly one JSON value and leaves whatever
    // follows it alone, as a decoder of "the first value" must.
    std::istringstream in{std::string(body)};
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return Error(parseErrorText(e.what()));
  }
  if (v.is_null()) return Error();
  if (!v.is_object())
    return Error(std::string("json: cannot unmarshal ") + jsonKind(v) + " into the answer object");
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    if (equalFold(key, "IP")) {
      if (!value.is_string())
        return Error(std::string("json: cannot unmarshal ") + jsonKind(value) +
                     " into field IP of type string");
      out.ip = value.get<std::string>();
    } else if (equalFold(key, "IsTor")) {
      if (!value.is_boolean())
        return Error(std::string("json: cannot unmarshal ") + jsonKind(value) +
                     " into field IsTor of type bool");
      out.isTor = value.get<bool>();
    }
  }
  return Error();
}

std::string overlayAddress(const std::string& privateKey) {
  constexpr size_t kKeyDigits = 128;
  constexpr size_t kPublicBytes = 32;
  if (privateKey.size() != kKeyDigits) return {};
  std::array<unsigned char, kPublicBytes> pub{};
  for (size_t i = 0; i < kPublicBytes; ++i) {
    unsigned v = 0;
    const char* at = privateKey.data() + kKeyDigits - 2 * kPublicBytes + 2 * i;
    auto [end, ec] = std::from_chars(at, at + 2, v, 16);
    if (ec != std::errc() || end != at + 2) return {};
    pub[i] = static_cast<unsigned char>(v);
  }
  for (size_t i = 0; i < kKeyDigits - 2 * kPublicBytes; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(privateKey[i]))) return {};
  // Yggdrasil's scheme: the bitwise inverse of the public key; its leading
  // one bits are counted and dropped with the zero that ends them; the
  // address is 0x02, that count, then the remaining bits from the top.
  std::array<unsigned char, 16> addr{};
  addr[0] = 0x02;
  int ones = 0;
  bool done = false;
  size_t out = 16;
  for (size_t i = 0; i < 8 * kPublicBytes && out < 128; ++i) {
    int bit = ((~pub[i / 8]) >> (7 - i % 8)) & 1;
    if (!done) {
      if (bit) {
        ++ones;
      } else {
        done = true;
      }
      continue;
    }
    if (bit) addr[out / 8] |= static_cast<unsigned char>(0x80 >> (out % 8));
    ++out;
  }
  addr[1] = static_cast<unsigned char>(ones);
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, addr.data(), text, sizeof text)) return {};
  return text;
}

std::string refusalMessage(long status, const std::string& privateKey) {
  std::string node = overlayAddress(privateKey);
  std::string publicKey = privateKey.size() == 128 ? privateKey.substr(64) : std::string();
  for (char& c : publicKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = "прокси отказал в доступе (HTTP " + std::to_string(status) +
                     "): VPS не пускает этот узел";
  if (node.empty()) return text + ". Разрешите адрес этого узла на VPS (quorvane --address).";
  text += ". Адрес этого узла в Yggdrasil: " + node +
          ". На VPS запустите quorvane-server-setup с --allow-key " + publicKey + " (или --allow " +
          node + ").";
  return text;
}

ExitSeen askExit(Cancellation& cancel, const Profile& p, const ProbeTarget& target) {
  ExitSeen seen;
  Client client("http://" + proxyAddress(p.Host, p.Port), target);
  if (!client.ok()) {
    seen.err = Error("curl: cannot create a transfer handle");
    return seen;
  }
  Attempt a = client.get(cancel);
  if (a.tunnelStatus == 403 || a.tunnelStatus == 407) {
    seen.err = Error(refusalMessage(a.tunnelStatus, p.PrivateKey));
    return seen;
  }
  if (a.err) {
    seen.err = a.err;
    return seen;
  }
  if (Error e = decodeAnswer(a.body.data, seen.answer)) {
    seen.err = e;
    return seen;
  }
  if (a.status != 200)
    seen.err = Error("служба проверки ответила HTTP " + std::to_string(a.status));
  else if (!validIp(seen.answer.ip))
    seen.err = Error("служба проверки не назвала адрес");
  return seen;
}

Error probe(Cancellation& cancel, const Profile& p, const ProbeTarget& target) {
  const std::string proxyUrl = "http://" + proxyAddress(p.Host, p.Port);
  Client client(proxyUrl, target);
  std::array fds{cancel.fd()};
  Error last;
  for (;;) {
    if (!client.ok()) {
      last = Error("curl: cannot create a transfer handle");
    } else {
      Attempt a = client.get(cancel);
      // The proxy itself said no to this node: asking again every second
      // until the deadline only hides that answer behind a time-out.
      if (a.tunnelStatus == 403 || a.tunnelStatus == 407)
        return Error(refusalMessage(a.tunnelStatus, p.PrivateKey));
      if (a.err) {
        last = a.err;
      } else {
        ExitAnswer answer;
        last = decodeAnswer(a.body.data, answer);
        if (!last && a.status == 200 && validIp(answer.ip)) {
          if (p.Port == 2080 && !answer.isTor)
            return Error("порт 2080 отвечает без Tor; проверьте VPS");
          return Error();
        }
      }
    }
    if (waitReadable(fds, kRetryPause) >= 0) {
      Error why = cancel.error();
      return Error("нет ответа через прокси: " + last.text() + " (" + why.text() + ")", why);
    }
  }
}

}  // namespace qv
