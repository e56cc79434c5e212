/*
 * Finds out what the machine's own link lets through: whether a plain HTTP check gets its expected
 * answer or the network's sign-in page, and whether a peer can be reached over TCP. checkSignIn
 * takes the check's URL apart, has resolveAt look its host up at the network's DNS servers,
 * fetches it with libcurl and hands status, body and redirect to judgeSignIn. peerAnswers takes
 * addresses such as tcpPeers extracts, uses the same look-up and races non-blocking connects. Both
 * work towards one deadline fixed at their start and give up early when the Cancellation fires.
 * holdsPeerConnection needs no network traffic: it matches the kernel's TCP tables against a
 * process's open descriptors.
 */
#include "portal.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "direct_sites.h"
#include "sockets.h"

namespace qv {

const char kSignInUnnamed[] = "страница входа не названа";

// One shared object, built on first use and handed out by mutable reference: what a caller writes
// into it is what later callers read.
SignInSettings& signInDefaults() {
  static SignInSettings s;
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// Only the start of the check's body is compared; a sign-in page is told
// from the expected answer long before this.
constexpr size_t kBodyLimit = 4096;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host and port of a plain http URL: "http://host[:port]/...".
bool splitHttpUrl(std::string_view url, std::string& host, uint16_t& port) {
  if (!startsWithFold(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is refused, because the colon in "user:word@host" would otherwise be taken
  // for the one before the port.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view portText;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host.assign(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  port = 80;
  if (!portText.empty()) {
    unsigned v = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so v stays below 655360 and cannot wrap round to a valid port
      // however long the text is.
      if (v > 65535) return false;
    }
    port = static_cast<uint16_t>(v);
  }
  return !host.empty();
}

// Takes a bare address without brackets. The buffer has the size of an IPv6 address, which also
// holds the 4 bytes of an IPv4 one; the bytes themselves are not used.
bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// GRND_NONBLOCK keeps the look-up from waiting for the kernel's random pool; if the two bytes do
// not come at once, the clock's low 16 bits serve as the id.
uint16_t randomId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  return id;
}

// Both queries to one server on one connected socket: only that server's
// answers are read. Returns the usable addresses of the first answers.
std::vector<std::string> askServer(Cancellation& cancel, std::string_view name, const std::string& server,
                                   uint16_t port, Clock::time_point deadline) {
  sockaddr_storage ss;
  const socklen_t len = socketAddress(server, port, ss);
  if (len == 0) return {};
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  // Closes the socket on every way out from here on, the early return after a failed connect
  // included.
  struct Closer {
    int fd;
    ~Closer() { (void)close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};

  struct Asked {
    uint16_t id;
    bool answered = false;
  };
  // One entry per query, in the order of `types`: A first, then AAAA. The id is what ties an
  // answer to its query, as the two can arrive in either order.
  std::array<Asked, 2> asked{Asked{randomId()}, Asked{randomId()}};
  const uint16_t types[2] = {ns_t_a, ns_t_aaaa};
  for (size_t i = 0; i < asked.size(); ++i) {
    std::vector<unsigned char> q = dnsQuery(name, types[i], asked[i].id);
    // A query that could not be built or sent gets no answer, so it counts as answered; otherwise
    // the loop would wait for it until the deadline.
    if (q.empty() || send(fd, q.data(), q.size(), MSG_NOSIGNAL) < 0) asked[i].answered = true;
  }
  std::vector<std::string> found;
  std::array<unsigned char, 4096> buf;
  while (!(asked[0].answered && asked[1].answered)) {
    // Anything but readable data ends the wait, and what was found so far is still returned: an A
    // answer is not lost because the AAAA one never came.
    if (waitFor(fd, POLLIN, deadline, &cancel) != 1) break;
    ssize_t got = recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // refused: nobody answers DNS there
    }
    if (got < 2) continue;
    const uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    for (Asked& a : asked) {
      if (a.answered || a.id != id) continue;
      // Set before the records are looked at: an answer that is an error or holds no usable
      // address settles its query too, and a second copy of it is passed over.
      a.answered = true;
      for (std::string& addr : dnsAnswerAddresses(buf.data(), static_cast<size_t>(got), id))
        if (usableDirectServer(addr) && std::find(found.begin(), found.end(), addr) == found.end())
          found.push_back(std::move(addr));
    }
  }
  return found;
}

// curl_global_init must come before the first handle and not run twice side by side, so call_once
// lets simultaneous first checks wait for one set-up.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
};

// libcurl's write callback. Returning less than it was given makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which checkSignIn accepts as an answer. With 4000 bytes kept and 200
// arriving, room is 96: 96 are appended, 0 is returned and the transfer stops.
size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  const size_t room = kBodyLimit - std::min(kBodyLimit, body->data.size());
  body->data.append(ptr, std::min(n, room));
  // Reading on would only let a slow page hold the check for its whole
  // bound; what is kept decides already.
  return n <= room ? n : 0;
}

// The check's request must never fall back on the system's resolver, which
// may point into the tunnel: the address comes from CURLOPT_RESOLVE or the
// URL itself, and any other look-up is refused before it begins.
int refuseResolver(void*, void*, void*) { return 1; }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Returns the address unchanged if it may be shown as a page to open, or an empty string if not.
// Taken are http and https addresses of at most kSignInAddressMax bytes in printable ASCII without
// spaces; the text may come from a foreign network's redirect, so control characters and non-ASCII
// bytes are refused.
std::string namedPage(std::string_view address) {
  if (address.empty() || address.size() > kSignInAddressMax) return {};
  if (!startsWithFold(address, "http://") && !startsWithFold(address, "https://")) return {};
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return {};
  // Something must follow the scheme's slashes: a host.
  const size_t hostAt = address.find("//") + 2;
  if (hostAt >= address.size() || address[hostAt] == '/') return {};
  return std::string(address);
}

// Decides from the status first and looks at the body for 2xx alone. `location` may be null. The
// page can stay empty even when the answer is Page, namely when namedPage refuses the address.
SignInResult judgeSignIn(long status, std::string_view body, const char* location, const SignInSettings& s) {
  SignInResult r;
  if (status >= 200 && status < 300) {
    std::string_view rest = body;
    if (rest.substr(0, s.expected.size()) == s.expected) {
      rest.remove_prefix(s.expected.size());
      // White space after the expected text is allowed, anything else is not: if "success" is
      // expected, "success\r\n" is Online, while "success<html>" falls through to Page.
      if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        r.answer = SignInAnswer::Online;
        r.detail = "ожидаемый ответ";
        return r;
      }
    }
    // Another page under the check's own address: the network's.
    r.answer = SignInAnswer::Page;
    r.page = namedPage(s.url);
    r.detail = "HTTP " + std::to_string(status) + " с другой страницей";
    return r;
  }
  if ((status >= 300 && status < 400) || status == 511) {
    r.answer = SignInAnswer::Page;
    // A 3xx without a target still means Page, but with no address to name. A 511 without one
    // names the check's own URL, since the network answered in its place.
    r.page = location ? namedPage(location) : std::string();
    if (!location && status == 511) r.page = namedPage(s.url);
    r.detail = "HTTP " + std::to_string(status) + (location ? " с переходом" : "");
    return r;
  }
  if (status >= 400 && status < 500) {
    // A network that holds the request back before the sign-in refuses it
    // in its own words; the check's own server never does.
    r.answer = SignInAnswer::Page;
    r.page = namedPage(s.url);
    r.detail = "HTTP " + std::to_string(status);
    return r;
  }
  // A server in trouble (5xx) or no answer that HTTP knows: nothing is
  // learnt about the network.
  r.detail = status ? "HTTP " + std::to_string(status) : "нет ответа HTTP";
  return r;
}

// Builds one question in DNS wire form, or returns an empty vector for a name that cannot be sent.
// Each label is preceded by its length and a zero byte ends the name: "example.com" becomes 7
// "example" 3 "com" 0. Numbers go out high byte first.
std::vector<unsigned char> dnsQuery(std::string_view name, uint16_t type, uint16_t id) {
  // One final dot, as in "example.com.", is dropped; the empty label it leaves would be refused
  // below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {};
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff),
                                  0x01, 0x00,  // a standard query, recursion desired
                                  0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // After the last label `start` is size() + 1, which ends the loop. The bound is <= so that a
  // name such as "a.." , left as "a." above, still reaches its empty last label and is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    // 63 is the longest label DNS allows; the top two bits of the length byte have another meaning
    // there.
    if (label.empty() || label.size() > 63) return {};
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return {};
    }
    q.push_back(static_cast<unsigned char>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<unsigned char>(type >> 8));
  q.push_back(static_cast<unsigned char>(type & 0xff));
  q.push_back(0);
  q.push_back(ns_c_in);
  return q;
}

// Reads the A and AAAA records of one answer as text, in the message's order. A message that does
// not parse, has another id, is a query, is truncated or carries an error code yields an empty
// list.
std::vector<std::string> dnsAnswerAddresses(const unsigned char* msg, size_t len, uint16_t id) {
  std::vector<std::string> out;
  ns_msg m;
  if (len > 65535 || ns_initparse(msg, static_cast<int>(len), &m) != 0) return out;
  if (ns_msg_id(m) != id || !ns_msg_getflag(m, ns_f_qr) || ns_msg_getflag(m, ns_f_tc) ||
      ns_msg_getflag(m, ns_f_rcode) != ns_r_noerror)
    return out;
  const int count = ns_msg_count(m, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    // A broken record discards the addresses read before it too, as the message as a whole is then
    // not to be relied on.
    if (ns_parserr(&m, ns_s_an, i, &rr) != 0) return {};
    if (ns_rr_class(rr) != ns_c_in) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // The length is compared along with the type because inet_ntop reads 4 or 16 bytes regardless
    // of how long the record is. Other types, such as a CNAME ahead of the addresses, are passed
    // over.
    if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
      if (inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text)) out.emplace_back(text);
    } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      if (inet_ntop(AF_INET6, ns_rr_rdata(rr), text, sizeof text)) out.emplace_back(text);
    }
  }
  return out;
}

// Asks the servers in turn and returns the first non-empty result; later servers are not asked. An
// empty list means that no server gave a usable address in time, or that the check was cancelled.
std::vector<std::string> resolveAt(Cancellation& cancel, std::string_view name,
                                   const std::vector<std::string>& servers, uint16_t port,
                                   Clock::time_point deadline) {
  // Each server gets its share of what is left, so that one that never
  // answers leaves time for the next.
  for (size_t i = 0; i < servers.size(); ++i) {
    if (cancel.fired() || Clock::now() >= deadline) break;
    // Worked out anew for each server, so unused time passes on: with 3 s left and three servers
    // the first gets 1 s; if it refuses at once, the second gets about 1.5 s. The divisor is at
    // least 1, as i stays below size().
    const auto share = (deadline - Clock::now()) / static_cast<long>(servers.size() - i);
    std::vector<std::string> found = askServer(cancel, name, servers[i], port, Clock::now() + share);
    if (!found.empty()) return found;
  }
  return {};
}

// `silent` is the result for each way of learning nothing: its answer keeps the default and its
// detail says why. Looking the name up and fetching the page share one deadline, so a slow look-up
// shortens the request.
SignInResult checkSignIn(Cancellation& cancel, const SignInSettings& s, const std::vector<std::string>& nameservers) {
  const auto deadline = Clock::now() + s.timeout;
  SignInResult silent;
  std::string host;
  uint16_t port = 80;
  if (!splitHttpUrl(s.url, host, port)) {
    silent.detail = "адрес проверки не http";
    return silent;
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!isAddress(host)) {
    if (nameservers.empty()) {
      silent.detail = "DNS-серверы сети не известны";
      return silent;
    }
    std::vector<std::string> found = resolveAt(cancel, host, nameservers, s.dnsPort, deadline);
    if (found.empty()) {
      silent.detail = "имя " + host + " не разрешилось через DNS-серверы сети";
      return silent;
    }
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < found.size(); ++i) {
      if (i) entry += ",";
      entry += found[i].find(':') != std::string::npos ? "[" + found[i] + "]" : found[i];
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return silent;
  }

  initCurl();
  // `resolve` is declared before the handles and so is freed after them: libcurl does not copy the
  // list and needs it as long as the transfer uses it.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    silent.detail = "curl: cannot create a transfer handle";
    return silent;
  }
  CURL* h = easy.get();
  Body body;
  // At least 1 ms, because libcurl takes a timeout of 0 as no limit, which would happen when the
  // look-up used up the time.
  const long bound = std::max(1, msLeft(deadline));
  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // The redirect itself is the finding; following it would replace its status and target with
  // those of the sign-in page.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever an environment would say: the check is about the
  // machine's own link.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // An address in the URL needs no look-up (libcurl still passes it
  // through its resolver, which must then not be refused).
  if (resolve) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, refuseResolver);
  }
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, bound);
  // Keeps libcurl from using signals for its timeouts, which would not do in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    // The queue is emptied each time round, since the result of a transfer is told here and not by
    // curl_multi_perform.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // The cancellation's descriptor is watched beside libcurl's own sockets, so that a cancel
    // wakes the poll at once.
    curl_waitfd extra{cancel.fd(), CURL_WAIT_POLLIN, 0};
    // At most a second per wait, so the deadline is looked at regularly, and at least 1 ms, so
    // that the loop does not spin in the short time granted past the deadline.
    if (curl_multi_poll(multi.get(), &extra, 1, std::max(1, std::min(1000, msLeft(deadline))), nullptr) != CURLM_OK)
      break;
    // The extra 200 ms let libcurl's own timeout, set to the same bound, end the transfer first
    // and report its reason.
    if (extra.revents != 0 || cancel.fired() || Clock::now() >= deadline + std::chrono::milliseconds(200)) break;
  }
  curl_multi_remove_handle(multi.get(), h);
  if (!finished) {
    silent.detail = cancel.fired() ? "проверка прервана" : "нет ответа за " + std::to_string(s.timeout.count() / 1000) + " с";
    return silent;
  }
  // CURLE_WRITE_ERROR comes from collect cutting off a long body; the status and the start of the
  // body are there by then, which is all the judgement needs.
  if (result != CURLE_OK && result != CURLE_WRITE_ERROR) {
    silent.detail = curl_easy_strerror(result);
    return silent;
  }
  long status = 0;
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The redirect's target as an absolute URL, even if the server sent a relative one, or null
  // without a redirect. The string belongs to the handle, so judgeSignIn must read it while `easy`
  // lives.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  return judgeSignIn(status, body.data, location, s);
}

std::vector<PeerAddress> tcpPeers(const std::vector<std::string>& uris) {
  std::vector<PeerAddress> out;
  for (const std::string& uri : uris) {
    const size_t sep = uri.find("://");
    if (sep == std::string::npos) continue;
    std::string scheme = uri.substr(0, sep);
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (scheme != "tcp" && scheme != "tls") continue;
    std::string_view authority = std::string_view(uri).substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    PeerAddress p;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') continue;
      p.host.assign(authority.substr(1, close - 1));
      portText = authority.substr(close + 2);
    } else {
      const size_t colon = authority.rfind(':');
      if (colon == std::string_view::npos) continue;
      p.host.assign(authority.substr(0, colon));
      portText = authority.substr(colon + 1);
    }
    unsigned v = 0;
    // Five digits at most keep v within 99999, so one range check after the loop is enough. A
    // character that is no digit spoils v, but `digits` then rejects the entry.
    bool digits = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || v == 0 || v > 65535 || p.host.empty()) continue;
    p.port = static_cast<uint16_t>(v);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

// True as soon as one TCP connection to any peer is made; nothing is sent over it. Names are
// looked up one after another, and the connects started meanwhile go on in the background. With no
// peers, or none that resolves, the result is false without waiting.
bool peerAnswers(Cancellation& cancel, const std::vector<PeerAddress>& peers,
                 const std::vector<std::string>& nameservers, uint16_t dnsPort, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<int> sockets;
  // Holds a reference to the vector, so sockets added later are closed as well, on every return.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) (void)close(fd);
    }
  } closer{sockets};
  for (const PeerAddress& peer : peers) {
    std::vector<std::string> addrs;
    if (isAddress(peer.host))
      addrs.push_back(peer.host);
    else
      addrs = resolveAt(cancel, peer.host, nameservers, dnsPort, deadline);
    for (const std::string& a : addrs) {
      sockaddr_storage ss;
      const socklen_t len = socketAddress(a, peer.port, ss);
      if (len == 0) continue;
      int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      sockets.push_back(fd);
      // A non-blocking connect seldom completes at once. Any other outcome, in progress or failed,
      // is left for the poll below to settle.
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    }
  }
  std::vector<pollfd> p;
  for (int fd : sockets) p.push_back({fd, POLLOUT, 0});
  // The cancellation goes last: p.back() finds it, and the loop over the sockets stops one short
  // of it.
  p.push_back({cancel.fd(), POLLIN, 0});
  size_t open = sockets.size();
  while (open > 0) {
    int n = poll(p.data(), p.size(), msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // Time running out, a poll error and a cancel all end the wait; a cancel wins even if a
    // connection was made in the same round.
    if (n <= 0 || p.back().revents) return false;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (!p[i].revents) continue;
      int soErr = 0;
      socklen_t sl = sizeof soErr;
      getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      // Both tests are needed. A refused connect leaves its error in SO_ERROR, but one that failed
      // at once has already returned its error and shows up here as a hang-up with SO_ERROR 0.
      if (soErr == 0 && !(p[i].revents & (POLLERR | POLLHUP))) return true;
      // poll ignores a negative descriptor, so a failed socket no longer wakes it while the
      // indices stay put. The socket itself is closed through `sockets`.
      p[i].fd = -1;
      --open;
    }
  }
  return false;
}

// Takes the text of /proc/net/tcp or tcp6 and returns the socket inodes of its established
// connections. The first line is the column header; the last one may lack its newline. Lines with
// fewer than ten words are skipped.
std::vector<unsigned long> establishedInodes(std::string_view text) {
  std::vector<unsigned long> out;
  size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st queues timer retransmits uid timeout inode ...
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size() && words.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 10 || words[3] != "01") continue;  // TCP_ESTABLISHED
    unsigned long inode = 0;
    bool digits = !words[9].empty();
    for (char c : words[9]) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      inode = inode * 10 + static_cast<unsigned long>(c - '0');
    }
    // Inode 0 stands for a connection that no open socket owns any more, so it could not match a
    // descriptor.
    if (digits && inode) out.push_back(inode);
  }
  return out;
}

namespace {

// Returns an empty string if the file cannot be opened, and what was read so far if reading fails.
// It reads to the end without asking for the size, which /proc gives as 0.
std::string readSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  // A node has a handful of peers; a table far larger than that is not
  // yggdrasil's alone and is read no further.
  while (text.size() < (1u << 20)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  (void)close(fd);
  return text;
}

}  // namespace

// True when the process has an established TCP socket open, over IPv4 or IPv6; the far end's
// address is not compared with the peers. The tables under /proc/<pid>/net cover the whole network
// namespace, not one process, so the inodes are matched against the links in its fd directory. An
// unreadable table or directory gives false.
bool holdsPeerConnection(pid_t pid) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<unsigned long> established = establishedInodes(readSmall(proc + "/net/tcp"));
  for (unsigned long i : establishedInodes(readSmall(proc + "/net/tcp6"))) established.push_back(i);
  if (established.empty()) return false;
  DIR* dir = opendir((proc + "/fd").c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char target[64] = {};
    const std::string link = proc + "/fd/" + e->d_name;
    // A socket's link reads "socket:[12345]". The buffer is zeroed and one byte is held back
    // because readlink adds no terminator, which strtoul needs.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Passes over files, pipes and the like, and also "." and "..", which are no links and make
    // readlink fail with -1.
    if (n <= 8 || std::strncmp(target, "socket:[", 8) != 0) continue;
    const unsigned long inode = std::strtoul(target + 8, nullptr, 10);
    if (std::find(established.begin(), established.end(), inode) != established.end()) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace qv
