#include "block.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "command.h"
#include "process.h"

namespace qv {

const char kBlockTable[] = "quorvane_block";

namespace {

// nft takes the kernel's ruleset lock; every call here must still end when
// another program holds it for long or nft hangs.
constexpr std::chrono::milliseconds kNftBound{10'000};

// The local network as the setting means it: the private IPv4 ranges, the
// link-local ranges of both families and the unique-local IPv6 range, with
// the multicast and broadcast that printers, media players and file shares
// on that network are found by. Multicast only within the link, in both
// families: the link-local block of IPv4 (mDNS, LLMNR) and SSDP's group;
// the rest of 224.0.0.0/4 is routed far beyond the local network.
constexpr char kLocal4[] =
    "{ 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/24, 239.255.255.250, "
    "255.255.255.255 }";
constexpr char kLocal6[] = "{ fc00::/7, fe80::/10, ff02::/16 }";

// Where the link's own housekeeping goes, whatever the setting: DHCP to the
// broadcast address, the server's multicast group or an address on the
// link, and neighbour discovery, which the kernel sends with the hop limit
// 255 and receivers drop with any other, to addresses of the link. With
// net.ipv4.ip_unprivileged_port_start=0 (rootless containers set it) any
// user may send from DHCP's ports, so the ports alone are no proof.
constexpr char kDhcp4[] = "{ 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 255.255.255.255 }";
constexpr char kDhcp6[] = "{ fe80::/10, ff02::1:2 }";
constexpr char kLink6[] = "{ fe80::/10, ff02::/16 }";

// The tables: one of the inet family for what the machine sends and
// routes, one of the bridge family for what its bridges pass between their
// ports without routing. Installed, checked and removed together.
constexpr char kInet[] = "inet quorvane_block";
constexpr char kBridge[] = "bridge quorvane_block";

void appendHousekeeping(std::string& s, const std::string& rule) {
  s += rule + "udp sport 68 udp dport 67 ip daddr " + kDhcp4 + " accept\n";
  s += rule + "udp sport 546 udp dport 547 ip6 daddr " + kDhcp6 + " accept\n";
  s += rule +
       "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } "
       "ip6 hoplimit 255 ip6 daddr " + kLink6 + " accept\n";
}

// The rules that decide one packet leaving the machine or passing through
// it, after what either hook allows on its own. A name server on the local
// network would see every name the user looks up, whatever the tunnel
// carries, so DNS and DNS over TLS to it are refused even where the local
// network is allowed.
void appendDecision(std::string& s, const char* table, const char* chain, bool localNetwork) {
  const std::string rule = std::string("add rule ") + table + " " + chain + " ";
  if (localNetwork) {
    s += rule + "ip daddr " + kLocal4 + " meta l4proto { tcp, udp } th dport { 53, 853 } goto refuse\n";
    s += rule + "ip daddr " + kLocal4 + " accept\n";
    s += rule + "ip6 daddr " + kLocal6 + " meta l4proto { tcp, udp } th dport { 53, 853 } goto refuse\n";
    s += rule + "ip6 daddr " + kLocal6 + " accept\n";
  }
  s += rule + "goto refuse\n";
}

CommandResult nftRun(const std::string& nft, std::vector<std::string> args, Output output,
                     std::string_view input = {}) {
  return runCommandFor(kNftBound, nft, args, output, input);
}

// nft's own listing of the table that `ruleset` makes on an empty machine,
// made in a private network namespace. nft -f applies a file as one
// transaction and lists before it commits, so the listing comes from the
// interactive mode, which commits every line on its own.
Error expectedListing(const std::string& nft, bool localNetwork, std::string& inet, std::string& bridge) {
  std::string script = blockRuleset(localNetwork);
  script += "list table inet quorvane_block\nlist table bridge quorvane_block\n";
  // Stateless: the counters of a table that has stopped packets list
  // otherwise than those of a fresh one, and are no part of its rules.
  // Terse: nor are the sign-in window's elements, which come and go with
  // their own ends; a table that is adopted is made anew, and recovery
  // empties those sets of a table that it keeps.
  CommandResult r = runCommand(nullptr, nft, {"-s", "-t", "-i"}, Output::Capture, script, Network::Private);
  if (r.err) return Error(r.output + ": " + r.err.text(), r.err);
  const size_t at = r.output.find("table bridge quorvane_block {");
  if (r.output.empty() || at == 0 || at == std::string::npos) return Error("nft не вывел ожидаемую таблицу");
  inet = r.output.substr(0, at);
  bridge = r.output.substr(at);
  return Error();
}

// Everything in the table, after the line or lines that make it.
std::string blockContents(bool localNetwork) {
  std::string s =
      // What the block stopped of the machine's own programs, by family,
      // for the connection check. Only sockets of users other than root
      // count: root's probe may meet the overlay's rule while quorvane0 is
      // coming up, and forwarded packets (containers, virtual machines)
      // have no local socket, for which "meta skuid" never matches.
      "add counter inet quorvane_block stopped_ipv4\n"
      "add counter inet quorvane_block stopped_ipv6\n"
      // Refused at once, so that programs fail fast instead of waiting for
      // answers that never come.
      "add chain inet quorvane_block refuse\n"
      "add rule inet quorvane_block refuse meta skuid != 0 meta nfproto ipv4 counter name \"stopped_ipv4\"\n"
      "add rule inet quorvane_block refuse meta skuid != 0 meta nfproto ipv6 counter name \"stopped_ipv6\"\n"
      "add rule inet quorvane_block refuse meta l4proto tcp reject with tcp reset\n"
      "add rule inet quorvane_block refuse meta nfproto ipv4 reject with icmp type admin-prohibited\n"
      "add rule inet quorvane_block refuse meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
      // The sign-in window: empty but while the user signs in to a public
      // network, each element with its own end, which the kernel keeps.
      "add set inet quorvane_block signin_ports { type inet_service; flags timeout; }\n"
      "add set inet quorvane_block signin_dns4 { type ipv4_addr; flags timeout; }\n"
      "add set inet quorvane_block signin_dns6 { type ipv6_addr; flags timeout; }\n"
      "add chain inet quorvane_block output { type filter hook output priority 0; policy accept; }\n"
      "add rule inet quorvane_block output oifname \"lo\" accept\n"
      "add rule inet quorvane_block output oifname { \"quorvane-vpn\", \"quorvane0\" } accept\n"
      // The overlay is reached through its own link only. Until yggdrasil has
      // brought "quorvane0" up (at the start, after every restart of a
      // rebuild) a connection to the proxy would follow the default route
      // and show the network the proxy's overlay address and port; root's
      // own probe included, it is refused instead.
      "add rule inet quorvane_block output ip6 daddr 200::/7 goto refuse\n"
      // Answers to connections that others opened to this machine (its SSH
      // server, its refusals of closed ports) are not the user's traffic
      // leaving; what a program of this machine starts never matches.
      "add rule inet quorvane_block output ct direction reply accept\n"
      // Root's sockets: yggdrasil's peer connections, the proxy connections
      // of sing-box and the helper's own probe, which the routing of the
      // tunnel leaves outside it in any case. The sites and programs that go
      // around the VPN leave by this rule too: their traffic enters the TUN
      // like all other, and sing-box's own direct sockets carry it out, so
      // that what may leave is decided by the router's document alone.
      "add rule inet quorvane_block output meta skuid 0 accept\n";
  appendHousekeeping(s, "add rule inet quorvane_block output ");
  // The browser's way to a sign-in page while the window is open: the web's
  // two ports anywhere but the overlay, and names asked of the network's own
  // nameservers only. Forwarded guests get none of it.
  s += "add rule inet quorvane_block output meta l4proto tcp tcp dport @signin_ports accept\n"
       "add rule inet quorvane_block output meta l4proto { tcp, udp } th dport 53 ip daddr @signin_dns4 accept\n"
       "add rule inet quorvane_block output meta l4proto { tcp, udp } th dport 53 ip6 daddr @signin_dns6 accept\n";
  appendDecision(s, kInet, "output", localNetwork);
  // Containers and virtual machines behind this machine: their traffic is
  // forwarded and never passes the output hook.
  s += "add chain inet quorvane_block forward { type filter hook forward priority 0; policy accept; }\n"
       "add rule inet quorvane_block forward oifname { \"quorvane-vpn\", \"quorvane0\" } accept\n"
       "add rule inet quorvane_block forward ip6 daddr 200::/7 goto refuse\n"
       "add rule inet quorvane_block forward ct direction reply accept\n";
  appendDecision(s, kInet, "forward", localNetwork);
  return s;
}

// Guests bridged to a link of the machine (a virtual machine's tap, a
// container's veth, in one bridge with the network card) send frames that
// the bridge passes on without routing: no hook of the inet family sees
// them unless br_netfilter is loaded. Frames that come in from such a port
// are judged here, as forwarded traffic is; frames between two of them
// stay on the machine, and frames from other ports (the network card, a
// bond, a VLAN) are not the guests'. The bridge family cannot reject on
// every kernel, so its refusals drop.
std::string bridgeContents(bool localNetwork) {
  std::string s =
      "add chain bridge quorvane_block refuse\n"
      "add rule bridge quorvane_block refuse drop\n"
      "add chain bridge quorvane_block guest\n"
      "add rule bridge quorvane_block guest meta oifkind { \"veth\", \"tun\" } accept\n"
      "add rule bridge quorvane_block guest ether type arp accept\n";
  appendHousekeeping(s, "add rule bridge quorvane_block guest ");
  appendDecision(s, kBridge, "guest", localNetwork);
  s += "add chain bridge quorvane_block forward { type filter hook forward priority 0; policy accept; }\n"
       "add rule bridge quorvane_block forward meta iifkind { \"veth\", \"tun\" } jump guest\n";
  return s;
}

// The ruleset for a machine without the tables: instead of replacing them,
// its first lines fail the whole transaction when a table of either name is
// there.
std::string freshRuleset(bool localNetwork) {
  return "create table inet quorvane_block\n" + blockContents(localNetwork) + "create table bridge quorvane_block\n" +
         bridgeContents(localNetwork);
}

// The table as the release before the bridge table made it: one inet
// table, its link's housekeeping open to any address and all of IPv4
// multicast local. A block kept across an upgrade of the package is still
// the helper's own, to be replaced by the next connection or removed by
// recovery; without this the user would be left offline behind a table
// that nothing of Quorvane would touch.
std::string previousRuleset(bool localNetwork) {
  const std::string rule4 = "{ 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, "
                            "255.255.255.255 }";
  auto decision = [&](std::string& s, const char* chain) {
    const std::string rule = std::string("add rule inet quorvane_block ") + chain + " ";
    if (localNetwork) {
      s += rule + "ip daddr " + rule4 + " meta l4proto { tcp, udp } th dport { 53, 853 } goto refuse\n";
      s += rule + "ip daddr " + rule4 + " accept\n";
      s += rule + "ip6 daddr " + kLocal6 + " meta l4proto { tcp, udp } th dport { 53, 853 } goto refuse\n";
      s += rule + "ip6 daddr " + kLocal6 + " accept\n";
    }
    s += rule + "goto refuse\n";
  };
  std::string s =
      "add table inet quorvane_block\n"
      "add chain inet quorvane_block refuse\n"
      "add rule inet quorvane_block refuse meta l4proto tcp reject with tcp reset\n"
      "add rule inet quorvane_block refuse meta nfproto ipv4 reject with icmp type admin-prohibited\n"
      "add rule inet quorvane_block refuse meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
      "add chain inet quorvane_block output { type filter hook output priority 0; policy accept; }\n"
      "add rule inet quorvane_block output oifname \"lo\" accept\n"
      "add rule inet quorvane_block output oifname { \"quorvane-vpn\", \"quorvane0\" } accept\n"
      "add rule inet quorvane_block output ip6 daddr 200::/7 goto refuse\n"
      "add rule inet quorvane_block output ct direction reply accept\n"
      "add rule inet quorvane_block output meta skuid 0 accept\n"
      "add rule inet quorvane_block output udp sport 68 udp dport 67 accept\n"
      "add rule inet quorvane_block output udp sport 546 udp dport 547 accept\n"
      "add rule inet quorvane_block output icmpv6 type { nd-router-solicit, nd-router-advert, "
      "nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
  decision(s, "output");
  s += "add chain inet quorvane_block forward { type filter hook forward priority 0; policy accept; }\n"
       "add rule inet quorvane_block forward oifname { \"quorvane-vpn\", \"quorvane0\" } accept\n"
       "add rule inet quorvane_block forward ip6 daddr 200::/7 goto refuse\n"
       "add rule inet quorvane_block forward ct direction reply accept\n";
  decision(s, "forward");
  return s;
}

// nft's listing of the previous release's table for the setting.
Error previousListing(const std::string& nft, bool localNetwork, std::string& inet) {
  CommandResult r = runCommand(nullptr, nft, {"-s", "-t", "-i"}, Output::Capture,
                               previousRuleset(localNetwork) + "list table inet quorvane_block\n", Network::Private);
  if (r.err) return Error(r.output + ": " + r.err.text(), r.err);
  if (r.output.empty()) return Error("nft не вывел ожидаемую таблицу");
  inet = std::move(r.output);
  return Error();
}

}  // namespace

std::string blockRuleset(bool localNetwork) {
  return "add table inet quorvane_block\n"
         "delete table inet quorvane_block\n"
         "add table inet quorvane_block\n" +
         blockContents(localNetwork) +
         "add table bridge quorvane_block\n"
         "delete table bridge quorvane_block\n"
         "add table bridge quorvane_block\n" +
         bridgeContents(localNetwork);
}

namespace {

// The two tables as the machine holds them.
struct Live {
  bool inet = false, bridge = false;
  std::string inetListing, bridgeListing;
};

// Terse, without the sets' elements: the sign-in window's come and go with
// their own ends and say nothing about whose table it is; a table that is
// adopted is made anew, and recovery empties those sets of a table that it
// keeps.
Live listLive(const std::string& nft) {
  Live l;
  CommandResult inet = nftRun(nft, {"-s", "-t", "list", "table", "inet", kBlockTable}, Output::Capture);
  CommandResult bridge = nftRun(nft, {"-s", "-t", "list", "table", "bridge", kBlockTable}, Output::Capture);
  l.inet = inet.err.ok();
  l.bridge = bridge.err.ok();
  if (l.inet) l.inetListing = std::move(inet.output);
  if (l.bridge) l.bridgeListing = std::move(bridge.output);
  return l;
}

}  // namespace

bool blockPresent(const std::string& nft) {
  return nftRun(nft, {"list", "table", "inet", kBlockTable}, Output::Discard).err.ok() ||
         nftRun(nft, {"list", "table", "bridge", kBlockTable}, Output::Discard).err.ok();
}

namespace {

struct Expected {
  Error err;
  std::string inet, bridge;
};

// Both listings at once: each nft in a namespace of its own takes a while.
std::future<Expected> expectAsync(const std::string& nft, bool localNetwork) {
  return std::async(std::launch::async, [nft, localNetwork] {
    Expected e;
    e.err = expectedListing(nft, localNetwork, e.inet, e.bridge);
    return e;
  });
}

// Sorts the tables on the machine among the expected ones. Each table that
// is there must be exactly the one of the same setting; one of the two
// alone (the other deleted by hand) is still the helper's own.
void judge(BlockCheck& c, const Live& live, std::initializer_list<std::pair<bool, Expected*>> expected) {
  for (auto& [local, e] : expected) {
    if (e->err) {
      c.state = BlockState::Unknown;
      c.err = e->err;
      return;
    }
  }
  for (auto& [local, e] : expected) {
    if ((!live.inet || live.inetListing == e->inet) && (!live.bridge || live.bridgeListing == e->bridge)) {
      c.state = BlockState::Own;
      c.localNetwork = local;
      return;
    }
  }
  c.state = BlockState::Foreign;
  bool inetOwn = false;
  for (auto& [local, e] : expected) inetOwn = inetOwn || live.inetListing == e->inet;
  c.foreign = live.inet && !inetOwn ? "inet" : "bridge";
}

// The check of the tables on the machine. `early` is the expected listing
// for one of the two settings, when it is already being made.
BlockCheck inspect(const std::string& nft, std::shared_future<Expected> early = {}, bool earlyLocal = false) {
  BlockCheck c;
  Live live = listLive(nft);
  if (!live.inet && !live.bridge) return c;
  c.listing = live.inetListing + live.bridgeListing;
  auto without = early.valid() && !earlyLocal ? early : expectAsync(nft, false).share();
  auto with = early.valid() && earlyLocal ? early : expectAsync(nft, true).share();
  Expected a = without.get(), b = with.get();
  judge(c, live, {{false, &a}, {true, &b}});
  // Only an inet table alone can be the previous release's.
  if (c.state == BlockState::Foreign && live.inet && !live.bridge) {
    for (bool local : {false, true}) {
      std::string previous;
      if (previousListing(nft, local, previous).ok() && previous == live.inetListing) {
        c.state = BlockState::Own;
        c.localNetwork = local;
        c.foreign.clear();
        break;
      }
    }
  }
  return c;
}

}  // namespace

BlockCheck inspectBlock(const std::string& nft) { return inspect(nft); }

BlockInstalled installBlock(const std::string& nft, bool localNetwork) {
  BlockInstalled r;
  // What the kernel should hold afterwards is made from the start, beside
  // the rest: nft in a network namespace of its own takes about as long as
  // the load and the listing here together.
  std::shared_future<Expected> expecting = expectAsync(nft, localNetwork).share();
  const auto loadFailed = [&r](const CommandResult& load) {
    r.err = Error("не удалось включить блокировку интернета без VPN: " + load.output + ": " + load.err.text(),
                  load.err);
    return r;
  };

  // Most often there is no table yet. The load that creates it is refused
  // as a whole when a table of that name is there, and only then is that
  // table looked at: an own one is replaced, anybody else's is left.
  CommandResult load = nftRun(nft, {"-f", "-"}, Output::Capture, freshRuleset(localNetwork));
  if (load.err) {
    BlockCheck before = inspect(nft, expecting, localNetwork);
    switch (before.state) {
      case BlockState::Absent:
        return loadFailed(load);
      case BlockState::Own:
        r.adopted = true;
        break;
      case BlockState::Foreign:
        r.err = Error("таблица " + before.foreign + " quorvane_block установлена не Quorvane и оставлена; "
                      "посмотрите её: nft list table " + before.foreign + " quorvane_block");
        return r;
      case BlockState::Unknown:
        r.err = Error("таблицу inet quorvane_block не удалось сверить: " + before.err.message(), before.err);
        return r;
    }
    load = nftRun(nft, {"-f", "-"}, Output::Capture, blockRuleset(localNetwork));
    if (load.err) return loadFailed(load);
  }

  // The kernel must hold what was asked for: a ruleset that loaded but
  // reads back otherwise (an nft or kernel that drops part of it) is no
  // block to rely on.
  BlockCheck after;
  Live live = listLive(nft);
  Expected expected = expecting.get();
  after.listing = live.inetListing + live.bridgeListing;
  if (!live.inet || !live.bridge) {
    after.state = BlockState::Absent;
  } else {
    judge(after, live, {{localNetwork, &expected}});
  }
  if (after.state != BlockState::Own) {
    Error why = after.err ? after.err : Error("в ядре не те правила, что загружены");
    if (!r.adopted) (void)removeBlock(nft);
    r.err = Error("блокировка интернета без VPN не проверена: " + why.message(), why);
    return r;
  }
  return r;
}

BlockCounts readBlockCounts(const std::string& nft, std::chrono::milliseconds bound) {
  BlockCounts c;
  CommandResult r = runCommandFor(bound, nft, {"-j", "list", "counters", "table", "inet", kBlockTable},
                                  Output::Capture);
  if (r.err) {
    if (!blockPresent(nft)) return c;
    c.present = true;
    c.err = Error("счётчики блокировки не прочитаны: " + r.err.text(), r.err);
    return c;
  }
  c.present = true;
  nlohmann::json doc = nlohmann::json::parse(r.output, nullptr, false);
  bool four = false, six = false;
  if (doc.is_object() && doc.contains("nftables") && doc["nftables"].is_array()) {
    for (const auto& item : doc["nftables"]) {
      if (!item.is_object() || !item.contains("counter") || !item["counter"].is_object()) continue;
      const auto& counter = item["counter"];
      if (!counter.contains("packets") || !counter["packets"].is_number_integer()) continue;
      const std::string name = counter.value("name", "");
      if (name == "stopped_ipv4") {
        c.ipv4 = counter["packets"].get<int64_t>();
        four = true;
      } else if (name == "stopped_ipv6") {
        c.ipv6 = counter["packets"].get<int64_t>();
        six = true;
      }
    }
  }
  if (!four || !six) c.err = Error("в таблице блокировки нет её счётчиков");
  return c;
}

Error removeBlock(const std::string& nft) {
  // One transaction for both, whichever of them is there: a table is added
  // before it is deleted, which is nothing where it exists.
  CommandResult r = nftRun(nft, {"-f", "-"}, Output::Capture,
                           "add table inet quorvane_block\ndelete table inet quorvane_block\n"
                           "add table bridge quorvane_block\ndelete table bridge quorvane_block\n");
  if (r.err.ok() || !blockPresent(nft)) return Error();
  Error cause = r.err;
  return Error("не удалена таблица quorvane_block: " + r.output + ": " + cause.text(), cause);
}

namespace {

// Empties the sign-in window's sets; the first lines of both of its
// transactions.
constexpr char kFlushSignIn[] =
    "flush set inet quorvane_block signin_ports\n"
    "flush set inet quorvane_block signin_dns4\n"
    "flush set inet quorvane_block signin_dns6\n";

}  // namespace

std::string signInElements(const std::vector<std::string>& nameservers, std::chrono::seconds length) {
  const std::string end = " timeout " + std::to_string(std::max<long long>(1, length.count())) + "s";
  std::string s = kFlushSignIn;
  s += "add element inet quorvane_block signin_ports { 80" + end + ", 443" + end + " }\n";
  std::string four, six;
  for (const std::string& server : nameservers) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN] = {};
    // Written back from the parsed address: nothing but an address reaches
    // nft's input.
    if (inet_pton(AF_INET, server.c_str(), a) == 1 && inet_ntop(AF_INET, a, text, sizeof text))
      four += std::string(four.empty() ? "" : ", ") + text + end;
    else if (inet_pton(AF_INET6, server.c_str(), a) == 1 && inet_ntop(AF_INET6, a, text, sizeof text))
      six += std::string(six.empty() ? "" : ", ") + text + end;
  }
  if (!four.empty()) s += "add element inet quorvane_block signin_dns4 { " + four + " }\n";
  if (!six.empty()) s += "add element inet quorvane_block signin_dns6 { " + six + " }\n";
  return s;
}

Error openSignIn(const std::string& nft, const std::vector<std::string>& nameservers, std::chrono::seconds length) {
  CommandResult r = nftRun(nft, {"-f", "-"}, Output::Capture, signInElements(nameservers, length));
  if (r.err) return Error("не удалось открыть окно для входа в сеть: " + r.output + ": " + r.err.text(), r.err);
  return Error();
}

Error closeSignIn(const std::string& nft) {
  CommandResult r = nftRun(nft, {"-f", "-"}, Output::Capture, kFlushSignIn);
  // A table without the window's sets (none at all, or the previous
  // release's) has no window to close.
  if (r.err && nftRun(nft, {"list", "set", "inet", kBlockTable, "signin_ports"}, Output::Discard).err.ok())
    return Error("не удалось закрыть окно для входа в сеть: " + r.output + ": " + r.err.text(), r.err);
  return Error();
}

}  // namespace qv
