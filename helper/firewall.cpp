#include "firewall.h"

#include "process.h"

namespace qv {

const char kOverlayRuleset[] =
    "add table inet quorvane_client\n"
    "add chain inet quorvane_client input { type filter hook input priority -10; policy accept; }\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" ct state established,related accept\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" drop\n";

static_assert(sizeof kOverlayRuleset - 1 == 277);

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

  return {[nft] {
            (void)runCommand(nullptr, nft, {"delete", "table", "inet", "quorvane_client"}, Output::Discard);
          },
          Error()};
}

}  // namespace qv
