#include "block.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>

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
// on that network are found by.
constexpr char kLocal4[] =
    "{ 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 255.255.255.255 }";
constexpr char kLocal6[] = "{ fc00::/7, fe80::/10, ff02::/16 }";

// The rules that decide one packet leaving the machine or passing through
// it, after what either hook allows on its own. A name server on the local
// network would see every name the user looks up, whatever the tunnel
// carries, so DNS and DNS over TLS to it are refused even where the local
// network is allowed.
void appendDecision(std::string& s, const char* chain, bool localNetwork) {
  const std::string rule = std::string("add rule inet quorvane_block ") + chain + " ";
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
Error expectedListing(const std::string& nft, bool localNetwork, std::string& out) {
  std::string script = blockRuleset(localNetwork);
  script += "list table inet quorvane_block\n";
  CommandResult r = runCommand(nullptr, nft, {"-t", "-i"}, Output::Capture, script, Network::Private);
  if (r.err) return Error(r.output + ": " + r.err.text(), r.err);
  if (r.output.empty()) return Error("nft не вывел ожидаемую таблицу");
  out = std::move(r.output);
  return Error();
}

// Everything in the table, after the line or lines that make it.
std::string blockContents(bool localNetwork) {
  std::string s =
      // Refused at once, so that programs fail fast instead of waiting for
      // answers that never come.
      "add chain inet quorvane_block refuse\n"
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
      // tunnel leaves outside it in any case.
      "add rule inet quorvane_block output meta skuid 0 accept\n"
      "add rule inet quorvane_block output udp sport 68 udp dport 67 accept\n"
      "add rule inet quorvane_block output udp sport 546 udp dport 547 accept\n"
      "add rule inet quorvane_block output icmpv6 type { nd-router-solicit, nd-router-advert, "
      "nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n"
      // The browser's way to a sign-in page while the window is open: the
      // web's two ports anywhere but the overlay, and names asked of the
      // network's own nameservers only. Forwarded guests get none of it.
      "add rule inet quorvane_block output meta l4proto tcp tcp dport @signin_ports accept\n"
      "add rule inet quorvane_block output meta l4proto { tcp, udp } th dport 53 ip daddr @signin_dns4 accept\n"
      "add rule inet quorvane_block output meta l4proto { tcp, udp } th dport 53 ip6 daddr @signin_dns6 accept\n";
  appendDecision(s, "output", localNetwork);
  // Containers and virtual machines behind this machine: their traffic is
  // forwarded and never passes the output hook.
  s += "add chain inet quorvane_block forward { type filter hook forward priority 0; policy accept; }\n"
       "add rule inet quorvane_block forward oifname { \"quorvane-vpn\", \"quorvane0\" } accept\n"
       "add rule inet quorvane_block forward ip6 daddr 200::/7 goto refuse\n"
       "add rule inet quorvane_block forward ct direction reply accept\n";
  appendDecision(s, "forward", localNetwork);
  return s;
}

// The ruleset for a machine without the table: instead of replacing one, its
// first line fails the whole transaction when a table of that name is there.
std::string freshRuleset(bool localNetwork) {
  return "create table inet quorvane_block\n" + blockContents(localNetwork);
}

}  // namespace

std::string blockRuleset(bool localNetwork) {
  return "add table inet quorvane_block\n"
         "delete table inet quorvane_block\n"
         "add table inet quorvane_block\n" +
         blockContents(localNetwork);
}

bool blockPresent(const std::string& nft) {
  return nftRun(nft, {"list", "table", "inet", kBlockTable}, Output::Discard).err.ok();
}

namespace {

struct Expected {
  Error err;
  std::string listing;
};

// Both listings at once: each nft in a namespace of its own takes a while.
std::future<Expected> expectAsync(const std::string& nft, bool localNetwork) {
  return std::async(std::launch::async, [nft, localNetwork] {
    Expected e;
    e.err = expectedListing(nft, localNetwork, e.listing);
    return e;
  });
}

// Sorts the listing on the machine among the expected ones.
void judge(BlockCheck& c, std::initializer_list<std::pair<bool, Expected*>> expected) {
  for (auto& [local, e] : expected) {
    if (e->err) {
      c.state = BlockState::Unknown;
      c.err = e->err;
      return;
    }
    if (e->listing == c.listing) {
      c.state = BlockState::Own;
      c.localNetwork = local;
      return;
    }
  }
  c.state = BlockState::Foreign;
}

// The check of the table on the machine. Its listings are terse, without
// the sets' elements: the sign-in window's come and go with their own ends
// and say nothing about whose table it is; a table that is adopted is made
// anew, and recovery empties those sets of a table that it keeps. `early` is the expected listing
// for one of the two settings, when it is already being made.
BlockCheck inspect(const std::string& nft, std::shared_future<Expected> early = {}, bool earlyLocal = false) {
  BlockCheck c;
  CommandResult live = nftRun(nft, {"-t", "list", "table", "inet", kBlockTable}, Output::Capture);
  if (live.err) return c;
  c.listing = live.output;
  auto without = early.valid() && !earlyLocal ? early : expectAsync(nft, false).share();
  auto with = early.valid() && earlyLocal ? early : expectAsync(nft, true).share();
  Expected a = without.get(), b = with.get();
  judge(c, {{false, &a}, {true, &b}});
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
        r.err = Error("таблица inet quorvane_block установлена не Quorvane и оставлена; посмотрите её: "
                      "nft list table inet quorvane_block");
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
  CommandResult live = nftRun(nft, {"-t", "list", "table", "inet", kBlockTable}, Output::Capture);
  Expected expected = expecting.get();
  after.listing = live.output;
  if (live.err) {
    after.state = BlockState::Absent;
  } else {
    judge(after, {{localNetwork, &expected}});
  }
  if (after.state != BlockState::Own) {
    Error why = after.err ? after.err : Error("в ядре не те правила, что загружены");
    if (!r.adopted) (void)removeBlock(nft);
    r.err = Error("блокировка интернета без VPN не проверена: " + why.message(), why);
    return r;
  }
  return r;
}

Error removeBlock(const std::string& nft) {
  CommandResult r = nftRun(nft, {"delete", "table", "inet", kBlockTable}, Output::Capture);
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
  if (r.err && blockPresent(nft))
    return Error("не удалось закрыть окно для входа в сеть: " + r.output + ": " + r.err.text(), r.err);
  return Error();
}

}  // namespace qv
