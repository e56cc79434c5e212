#include "tunnel_rules.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace qv {
namespace {

constexpr char kLoopback[] = "lo";
// The rule's originator, which the kernel compares when a rule is deleted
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

// The rule's message: "not iif lo goto TARGET" at PRIORITY.
std::vector<char> ruleMessage(uint16_t type, uint16_t flags, int family, const GuestRule& r) {
  std::vector<char> msg = ruleRequest(type, static_cast<uint16_t>(NLM_F_ACK | flags), family);
  auto* frh = static_cast<fib_rule_hdr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(msg.data())));
  frh->action = FR_ACT_GOTO;
  frh->flags = FIB_RULE_INVERT;
  uint32_t priority = static_cast<uint32_t>(r.priority);
  uint32_t target = static_cast<uint32_t>(r.target);
  appendAttr(msg, FRA_PRIORITY, &priority, sizeof priority);
  appendAttr(msg, FRA_IIFNAME, kLoopback, sizeof kLoopback);
  appendAttr(msg, FRA_GOTO, &target, sizeof target);
  appendAttr(msg, FRA_PROTOCOL, &kProtocol, sizeof kProtocol);
  return msg;
}

// Whether a dumped rule is exactly the guest rule: nothing else selects
// packets (no source, destination, mark, ports, user range or interface
// other than lo) and nothing else happens to them.
bool isGuestRule(const nlmsghdr* h, const GuestRule& r) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
  // The kernel marks a goto whose target has no rule yet as unresolved:
  // the router lays its rules after this one.
  if (frh->action != FR_ACT_GOTO || (frh->flags & ~FIB_RULE_UNRESOLVED) != FIB_RULE_INVERT || frh->dst_len ||
      frh->src_len || frh->tos)
    return false;
  bool priority = false, iif = false, target = false, protocol = false, other = false;
  eachAttr(h, [&](const rtattr* a) {
    const void* d = RTA_DATA(a);
    const size_t n = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case FRA_PRIORITY:
        priority = n == 4 && *static_cast<const uint32_t*>(d) == static_cast<uint32_t>(r.priority);
        break;
      case FRA_IIFNAME:
        iif = n >= 3 && std::strncmp(static_cast<const char*>(d), kLoopback, n) == 0;
        break;
      case FRA_GOTO:
        target = n == 4 && *static_cast<const uint32_t*>(d) == static_cast<uint32_t>(r.target);
        break;
      case FRA_TABLE:
        other = other || n != 4 || *static_cast<const uint32_t*>(d) != 0;
        break;
      case FRA_SUPPRESS_PREFIXLEN:
      case FRA_SUPPRESS_IFGROUP:
        // Reported for every rule; -1 means "not used".
        other = other || n != 4 || *static_cast<const int32_t*>(d) != -1;
        break;
      case FRA_PROTOCOL:
        protocol = n == 1 && *static_cast<const uint8_t*>(d) == kProtocol;
        break;
      default:
        other = true;
    }
  });
  return priority && iif && target && protocol && !other;
}

bool present(int family, const GuestRule& r);

// The kernel's own test for an existing rule (NLM_F_EXCL) ignores the
// inversion and the originator, so it would take somebody's "iif lo goto"
// for this one; the exact shape is looked for first instead.
Error addRule(int family, const GuestRule& r) {
  if (present(family, r)) return {};
  std::vector<char> msg = ruleMessage(RTM_NEWRULE, NLM_F_CREATE, family, r);
  int kernel = 0;
  Error e = change(msg, &kernel);
  // A kernel without IPv6 has no IPv6 to forward either.
  if (e && family == AF_INET6 && kernel == EAFNOSUPPORT) return {};
  return e;
}

Error deleteRule(int family, const GuestRule& r) {
  std::vector<char> msg = ruleMessage(RTM_DELRULE, 0, family, r);
  return change(msg);
}

const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

}  // namespace

GuestRule guestRule(int routerRuleIndex) { return {routerRuleIndex - 1, routerRuleIndex + 1}; }

bool guestRulePresent(int routerRuleIndex, int family) { return present(family, guestRule(routerRuleIndex)); }

namespace {

bool present(int family, const GuestRule& r) {
  bool found = false;
  return eachRule(family, [&](const nlmsghdr* m) { found = found || isGuestRule(m, r); }) && found;
}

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

Error removeGuestRules(int routerRuleIndex, int* removed) {
  const GuestRule r = guestRule(routerRuleIndex);
  if (removed) *removed = 0;
  Error first;
  for (int family : kFamilies) {
    // The kernel deletes the first rule that matches what the request
    // names, so only a rule that is exactly ours is asked for by name.
    while (guestRulePresent(routerRuleIndex, family)) {
      if (Error e = deleteRule(family, r)) {
        if (!first) first = Error(std::string("правило маршрутизации гостевых систем (") + familyName(family) +
                                  ") не удалено: " + e.message(), e);
        break;
      }
      if (removed) ++*removed;
    }
  }
  return first;
}

GuestsRouted routeGuestsIntoTunnel(int routerRuleIndex) {
  const GuestRule r = guestRule(routerRuleIndex);
  for (int family : kFamilies) {
    if (Error e = addRule(family, r)) {
      (void)removeGuestRules(routerRuleIndex);
      return {Error(std::string("не удалось направить трафик контейнеров и виртуальных машин в VPN (") +
                        familyName(family) + "): " + e.message(), e),
              nullptr};
    }
  }
  return {Error(), [routerRuleIndex] { return removeGuestRules(routerRuleIndex); }};
}

}  // namespace qv
