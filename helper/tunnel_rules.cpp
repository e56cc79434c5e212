#include "tunnel_rules.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_docs.h"

namespace qv {
namespace {

constexpr char kLoopback[] = "lo";
// The rules' originator, which the kernel compares when a rule is deleted
// by its attributes (it ignores the inversion), so that a deletion never
// takes somebody else's rule of a similar shape. 81 is unassigned in
// iproute2's table of protocols.
constexpr uint8_t kProtocol = 81;
constexpr int kFamilies[] = {AF_INET, AF_INET6};
constexpr int kReceiveTimeoutMs = 2000;

// One rtnetlink socket for one request and its answers. Every receive is
// bounded: the kernel answers at once, but nothing here may wait without
// limit on the way out of a session.
class Rtnl {
 public:
  Rtnl() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      (void)close(fd_);
      fd_ = -1;
    }
  }
  ~Rtnl() {
    if (fd_ >= 0) (void)close(fd_);
  }
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  int fd() const { return fd_; }

  Error send(std::vector<char>& msg) {
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return sysError("netlink", errno);
    return {};
  }

  // Reads answers to the last request until its acknowledgement or the end
  // of its dump; `each` sees every other message. The error is the kernel's
  // refusal, with its errno in `kernelErrno`.
  Error receive(const std::function<void(const nlmsghdr*)>& each, int* kernelErrno = nullptr) {
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("netlink", errno);
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(left));
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          if (kernelErrno) *kernelErrno = -e->error;
          return sysError("netlink", -e->error);
        }
        each(h);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

void appendAttr(std::vector<char>& msg, uint16_t type, const void* data, size_t len) {
  size_t at = NLMSG_ALIGN(msg.size());
  msg.resize(at + RTA_SPACE(len), 0);
  auto* rta = reinterpret_cast<rtattr*>(msg.data() + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
}

// A rule request of the family with nothing set yet.
std::vector<char> ruleRequest(uint16_t type, uint16_t flags, int family) {
  std::vector<char> msg(NLMSG_SPACE(sizeof(fib_rule_hdr)), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  static_cast<fib_rule_hdr*>(NLMSG_DATA(h))->family = static_cast<uint8_t>(family);
  return msg;
}

fib_rule_hdr* header(std::vector<char>& msg) {
  return static_cast<fib_rule_hdr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(msg.data())));
}

// Sends one request that changes a rule and waits for its answer; the
// kernel's errno in `kernel`.
Error change(std::vector<char>& msg, int* kernel = nullptr) {
  Rtnl nl;
  if (nl.fd() < 0) return sysError("netlink", errno);
  if (Error e = nl.send(msg)) return e;
  return nl.receive([](const nlmsghdr*) {}, kernel);
}

// Every rule of the family, as the kernel dumps them; false when they
// could not be read.
bool eachRule(int family, const std::function<void(const nlmsghdr*)>& each) {
  Rtnl nl;
  if (nl.fd() < 0) return false;
  std::vector<char> msg = ruleRequest(RTM_GETRULE, NLM_F_DUMP, family);
  if (nl.send(msg)) return false;
  return nl.receive([&](const nlmsghdr* m) {
           if (m->nlmsg_type == RTM_NEWRULE) each(m);
         }).ok();
}

// The attributes of one dumped rule.
void eachAttr(const nlmsghdr* h, const std::function<void(const rtattr*)>& each) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_SPACE(sizeof(fib_rule_hdr)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(frh) + NLMSG_ALIGN(sizeof *frh));
       RTA_OK(a, len); a = RTA_NEXT(a, len))
    each(a);
}

const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

// The TUN's network in the family, as tun.json gives its address.
bool tunNetwork(int family, std::vector<unsigned char>& addr, uint8_t& prefix) {
  const std::string cidr = family == AF_INET ? kTunAddress4 : kTunAddress6;
  const size_t slash = cidr.find('/');
  addr.assign(family == AF_INET ? 4 : 16, 0);
  if (slash == std::string::npos || inet_pton(family, cidr.substr(0, slash).c_str(), addr.data()) != 1) return false;
  prefix = static_cast<uint8_t>(std::stoi(cidr.substr(slash + 1)));
  for (size_t bit = prefix; bit < addr.size() * 8; ++bit) addr[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  return true;
}

// One of the helper's rules exactly: its header and the attributes that
// select and act, each with its value. A dumped rule is the same when its
// header agrees and it holds these attributes and no others, but for
// those the kernel reports for every rule with their neutral values.
struct Shape {
  uint8_t action = 0, flags = 0, srcLen = 0;
  std::vector<std::pair<uint16_t, std::string>> attrs;
};

void put(Shape& s, uint16_t type, const void* data, size_t len) {
  s.attrs.emplace_back(type, std::string(static_cast<const char*>(data), len));
}

Shape shapeOf(int routerRuleIndex, HelperRule rule, int family) {
  Shape s;
  const uint32_t priority = static_cast<uint32_t>(helperRulePriority(routerRuleIndex, rule));
  put(s, FRA_PRIORITY, &priority, sizeof priority);
  if (rule == HelperRule::guest) {
    const uint32_t target = static_cast<uint32_t>(routerRuleIndex + 1);
    s.action = FR_ACT_GOTO;
    s.flags = FIB_RULE_INVERT;
    put(s, FRA_IIFNAME, kLoopback, sizeof kLoopback);
    put(s, FRA_GOTO, &target, sizeof target);
  } else {
    std::vector<unsigned char> net;
    const uint32_t table = static_cast<uint32_t>(routerRuleIndex);
    (void)tunNetwork(family, net, s.srcLen);
    s.action = FR_ACT_TO_TBL;
    // Made on this machine only: the router's answers to a guest come back
    // from the TUN's network too (its DNS at the TUN's peer address, NATed
    // to the TUN's own), and those belong to the guest's link.
    put(s, FRA_IIFNAME, kLoopback, sizeof kLoopback);
    put(s, FRA_SRC, net.data(), net.size());
    put(s, FRA_TABLE, &table, sizeof table);
  }
  put(s, FRA_PROTOCOL, &kProtocol, sizeof kProtocol);
  return s;
}

std::vector<char> ruleMessage(uint16_t type, uint16_t flags, int family, const Shape& s) {
  std::vector<char> msg = ruleRequest(type, static_cast<uint16_t>(NLM_F_ACK | flags), family);
  fib_rule_hdr* frh = header(msg);
  frh->action = s.action;
  frh->flags = s.flags;
  frh->src_len = s.srcLen;
  for (const auto& [type, value] : s.attrs) appendAttr(msg, type, value.data(), value.size());
  return msg;
}

bool matches(const nlmsghdr* h, const Shape& s) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
  // The kernel marks a goto whose target has no rule yet as unresolved:
  // the router lays its rules after the helper's.
  if (frh->action != s.action || (frh->flags & ~FIB_RULE_UNRESOLVED) != s.flags || frh->src_len != s.srcLen ||
      frh->dst_len || frh->tos)
    return false;
  size_t seen = 0;
  bool other = false;
  eachAttr(h, [&](const rtattr* a) {
    const std::string value(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    for (const auto& [type, want] : s.attrs) {
      if (type != a->rta_type) continue;
      // The interface name may come back with more room after its end.
      if (type == FRA_IIFNAME ? std::strncmp(value.c_str(), want.c_str(), value.size()) == 0 : value == want) {
        ++seen;
        return;
      }
      other = true;
      return;
    }
    const bool neutral =
        (a->rta_type == FRA_TABLE && value == std::string(4, '\0')) ||
        ((a->rta_type == FRA_SUPPRESS_PREFIXLEN || a->rta_type == FRA_SUPPRESS_IFGROUP) && value == std::string(4, '\xff'));
    other = other || !neutral;
  });
  return !other && seen == s.attrs.size();
}

bool present(int family, const Shape& s) {
  bool found = false;
  return eachRule(family, [&](const nlmsghdr* m) { found = found || matches(m, s); }) && found;
}

// The kernel's own test for an existing rule (NLM_F_EXCL) ignores the
// inversion and the originator, so it would take somebody's "iif lo goto"
// for the helper's; the exact shape is looked for first instead.
Error addRule(int family, const Shape& s) {
  if (present(family, s)) return {};
  std::vector<char> msg = ruleMessage(RTM_NEWRULE, NLM_F_CREATE, family, s);
  int kernel = 0;
  Error e = change(msg, &kernel);
  // A kernel without IPv6 has no IPv6 to forward or answer either.
  if (e && family == AF_INET6 && kernel == EAFNOSUPPORT) return {};
  return e;
}

constexpr HelperRule kHelperRules[] = {HelperRule::guest, HelperRule::source};
constexpr int kRouterRuleSpan = 10;

// The priorities of every rule of the family, in the kernel's order.
std::vector<uint32_t> priorities(int family) {
  std::vector<uint32_t> found;
  (void)eachRule(family, [&](const nlmsghdr* m) {
    eachAttr(m, [&](const rtattr* a) {
      if (a->rta_type == FRA_PRIORITY && RTA_PAYLOAD(a) == 4) found.push_back(*static_cast<const uint32_t*>(RTA_DATA(a)));
    });
  });
  return found;
}

bool routerPriority(uint32_t p, int index) {
  return p >= static_cast<uint32_t>(index) && p <= static_cast<uint32_t>(index + kRouterRuleSpan);
}

}  // namespace

int helperRulePriority(int routerRuleIndex, HelperRule rule) {
  return routerRuleIndex - (rule == HelperRule::guest ? 1 : 2);
}

bool helperRulePresent(int routerRuleIndex, HelperRule rule, int family) {
  return present(family, shapeOf(routerRuleIndex, rule, family));
}

bool helperRulesPresent(int routerRuleIndex) {
  for (int family : kFamilies)
    for (HelperRule rule : kHelperRules)
      if (helperRulePresent(routerRuleIndex, rule, family)) return true;
  return false;
}

int routerLeftovers(int routerRuleIndex) {
  int n = 0;
  for (int family : kFamilies)
    for (uint32_t p : priorities(family)) n += routerPriority(p, routerRuleIndex);
  return n;
}

Error removeRouterLeftovers(int routerRuleIndex, int* removed) {
  if (removed) *removed = 0;
  for (int family : kFamilies) {
    for (uint32_t p : priorities(family)) {
      if (!routerPriority(p, routerRuleIndex)) continue;
      // A request that names only the priority deletes the first rule there.
      std::vector<char> msg = ruleRequest(RTM_DELRULE, NLM_F_ACK, family);
      appendAttr(msg, FRA_PRIORITY, &p, sizeof p);
      if (Error e = change(msg))
        return Error(std::string("правило маршрутизации sing-box (") + familyName(family) + ", " +
                         std::to_string(p) + ") не удалено: " + e.message(), e);
      if (removed) ++*removed;
    }
  }
  return {};
}

Error removeHelperRules(int routerRuleIndex, int* removed) {
  if (removed) *removed = 0;
  Error first;
  for (int family : kFamilies) {
    for (HelperRule rule : kHelperRules) {
      const Shape s = shapeOf(routerRuleIndex, rule, family);
      // The kernel deletes the first rule that matches what the request
      // names, so only a rule that is exactly the helper's is asked for.
      while (present(family, s)) {
        std::vector<char> msg = ruleMessage(RTM_DELRULE, 0, family, s);
        if (Error e = change(msg)) {
          if (!first)
            first = Error(std::string("правило маршрутизации помощника (") + familyName(family) + ", " +
                              std::to_string(helperRulePriority(routerRuleIndex, rule)) + ") не удалено: " +
                              e.message(), e);
          break;
        }
        if (removed) ++*removed;
      }
    }
  }
  return first;
}

TunnelRouted routeIntoTunnel(int routerRuleIndex) {
  for (int family : kFamilies) {
    for (HelperRule rule : kHelperRules) {
      if (Error e = addRule(family, shapeOf(routerRuleIndex, rule, family))) {
        (void)removeHelperRules(routerRuleIndex);
        const char* what = rule == HelperRule::guest ? "трафик контейнеров и виртуальных машин"
                                                     : "ответы ядра на соединения VPN";
        return {Error(std::string("не удалось направить ") + what + " в VPN (" + familyName(family) +
                          "): " + e.message(), e),
                nullptr};
      }
    }
  }
  return {Error(), [routerRuleIndex] { return removeHelperRules(routerRuleIndex); }};
}

}  // namespace qv
