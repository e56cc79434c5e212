#include "firewall.h"

#include <chrono>

#include "process.h"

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
            CommandResult del = runCommandFor(kUndoBound, nft, {"delete", "table", "inet", "quorvane_client"},
                                              Output::Discard);
            if (del.err.ok() || !tableExists(nft, kUndoBound)) return Error();
            return Error("не удалена таблица quorvane_client: " + del.err.text(), del.err);
          },
          Error()};
}

}  // namespace qv
