#include "firewall.h"

#include <chrono>

#include "command.h"

namespace qv {

// The forward chain matters as much as the input chain: a port that Docker,
// libvirt or a NodePort publishes by destination NAT is rewritten before the
// routing decision and then forwarded, so it never passes the input hook.
// Both chains go into one table and one ruleset, which nft applies as a
// single transaction: the guard is either complete or absent.
const char kOverlayRuleset[] =
    "add table inet quorvane_client\n"
    "add chain inet quorvane_client input { type filter hook input priority -10; policy accept; }\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" ct state established,related accept\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" drop\n"
    "add chain inet quorvane_client forward { type filter hook forward priority -10; policy accept; }\n"
    "add rule inet quorvane_client forward iifname \"quorvane0\" ct state established,related accept\n"
    "add rule inet quorvane_client forward iifname \"quorvane0\" drop\n";

static_assert(sizeof kOverlayRuleset - 1 == 531);

namespace {

// nft takes the ruleset lock of the kernel; a teardown must still finish
// when another program holds it for long or nft hangs.
constexpr std::chrono::milliseconds kUndoBound{10'000};

bool tableExists(const std::string& nft, std::chrono::milliseconds bound) {
  return runCommandFor(bound, nft, {"list", "table", "inet", "quorvane_client"}, Output::Discard).err.ok();
}

}  // namespace

Protected protectOverlay() {
  const std::string nft = lookPath("nft");
  if (nft.empty())
    return {nullptr, Error("установите nftables: защита входящих соединений Yggdrasil недоступна")};

  // A table of this name that the helper did not install may belong to an
  // interrupted session or to the administrator; replacing or deleting it
  // could drop someone's rules, so the user decides.
  if (runCommand(nullptr, nft, {"list", "table", "inet", "quorvane_client"}, Output::Discard).err.ok())
    return {nullptr,
            Error("осталась таблица quorvane_client; проверьте предыдущий сеанс перед повторным подключением")};

  CommandResult r = runCommand(nullptr, nft, {"-f", "-"}, Output::Capture, kOverlayRuleset);
  if (r.err) return {nullptr, Error("защита Yggdrasil: " + r.output + ": " + r.err.text(), r.err)};

  // The removal uses the nft that installed the table: the search path is
  // not looked at again. A table that is gone all the same (someone deleted
  // it by hand) counts as removed.
  return {[nft]() -> Error {
            Error err = removeOverlayTable(nft);
            if (err.ok() || !tableExists(nft, kUndoBound)) return Error();
            Error cause = err.cause() ? err.cause() : err;
            return Error("не удалена таблица quorvane_client: " + cause.text(), cause);
          },
          Error()};
}

Error removeOverlayTable(const std::string& nft) {
  CommandResult r =
      runCommandFor(kUndoBound, nft, {"delete", "table", "inet", "quorvane_client"}, Output::Capture);
  if (r.err) return Error(r.output + ": " + r.err.text(), r.err);
  return Error();
}

TableCheck inspectOverlayTable(const std::string& nft) {
  TableCheck c;
  CommandResult live = runCommand(nullptr, nft, {"list", "table", "inet", "quorvane_client"}, Output::Capture);
  if (live.err) return c;
  c.listing = live.output;

  // nft -f applies a file as one transaction and lists before it commits, so
  // the listing has to come from the interactive mode, which commits every
  // line on its own; without a terminal it prints no prompt.
  std::string script = kOverlayRuleset;
  script += "list table inet quorvane_client\n";
  CommandResult expected = runCommand(nullptr, nft, {"-i"}, Output::Capture, script, Network::Private);
  if (expected.err || expected.output.empty()) {
    c.state = TableState::Unknown;
    c.err = expected.err ? Error(expected.output + ": " + expected.err.text(), expected.err)
                         : Error("nft не вывел ожидаемую таблицу");
    return c;
  }
  c.state = expected.output == live.output ? TableState::Own : TableState::Foreign;
  return c;
}

}  // namespace qv
