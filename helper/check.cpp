/*
 * Assembles two JSON replies, one for the connection check and one for the system's state. Each
 * starts its slow reads as separate tasks, then collects them with get(), so the order of
 * collection does not affect how long the reads take. Failures do not stop a reply: they become an
 * "error" member, explanatory text or an empty string beside the other results.
 */
#include "check.h"

#include <future>
#include <nlohmann/json.hpp>

#include "block.h"
#include "build_settings.h"
#include "command.h"
#include "peers.h"

namespace qv {

const char* const kHelperVersion = build::kVersion;

namespace {

std::string programVersion(Cancellation& cancel, const executable* program, const std::vector<std::string>& args) {
  if (!program) return {};
  CommandResult r = runCommand(&cancel, *program, args, Output::Capture);
  if (r.err) return {};
  return versionFrom(r.output);
}

nlohmann::json exitMembers(const ExitSeen& seen) {
  if (seen.err) return {{"error", seen.err.message()}};
  return {{"ip", seen.answer.ip}, {"is_tor", seen.answer.isTor}};
}

// `asked` separates a session without a block from one whose table has vanished; only the second
// reports an error. A read error is added beside the counts, so "on": true and "error" can appear
// together.
nlohmann::json blockMembers(bool asked, const BlockCounts& c) {
  if (!asked) return {{"on", false}};
  if (!c.present) return {{"on", false}, {"error", "таблицы блокировки нет, хотя блокировка включена"}};
  nlohmann::json m{{"on", true}, {"ipv4", c.ipv4}, {"ipv6", c.ipv6}};
  if (c.err) m["error"] = c.err.message();
  return m;
}

}  // namespace

std::string versionFrom(const std::string& output) {
  for (const char* marker : {"Build version: ", "sing-box version "}) {
    size_t at = output.find(marker);
    if (at == std::string::npos) continue;
    // For "sing-box version 1.12.25\n" the marker is 17 characters long, so `at` becomes 17, the
    // newline is found at 24, and the 7 characters between are returned. Output that ends right
    // after the version gives npos and is taken to its end.
    at += std::char_traits<char>::length(marker);
    size_t end = output.find_first_of(" \t\r\n", at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return {};
}

nlohmann::json checkMembers(Cancellation& cancel, const CheckSources& s, const CheckSettings& settings) {
  // Must be declared before the futures: the tasks use it by reference, and a std::async future
  // waits for its task when destroyed, so it outlives them even if a get() below throws.
  DeadlineCancellation bounded(cancel, settings.budget);
  Cancellation& within = bounded.get();
  // The parts wait on different things (the proxy, nft, resolvectl,
  // yggdrasil, the programs' own start), so they run side by side and the
  // check takes as long as the slowest of them.
  auto exitPart = std::async(std::launch::async, [&] { return askExit(within, s.profile, s.target); });
  auto blockPart = std::async(std::launch::async, [&] {
    // The empty counts are never read, because blockMembers gets the same emptiness test as
    // `asked` and returns first.
    return s.blockNft.empty() ? BlockCounts{} : readBlockCounts(s.blockNft, settings.budget);
  });
  auto dnsPart = std::async(std::launch::async, [&] {
    if (!s.dns) return DnsReadBack{false, "DNS не перенаправлен: подключение восстанавливается"};
    return readBackDns(*s.dns, "/etc/resolv.conf", settings.budget);
  });
  auto peersPart = std::async(std::launch::async, [&] {
    if (s.adminSocket.empty()) {
      PeersSeen none;
      none.err = Error("сведения о пирах не запрошены");
      return none;
    }
    return askPeers(s.adminSocket, s.profile.Peers, std::min(settings.budget, kAdminAnswerWait));
  });
  auto yggPart = std::async(std::launch::async, [&] { return programVersion(within, s.yggdrasil, {"-version"}); });
  auto singPart = std::async(std::launch::async, [&] { return programVersion(within, s.singBox, {"version"}); });

  nlohmann::json m;
  m["exit"] = exitMembers(exitPart.get());
  m["block"] = blockMembers(!s.blockNft.empty(), blockPart.get());
  DnsReadBack dns = dnsPart.get();
  m["dns"] = {{"method", !s.dns ? "" : *s.dns == DnsMethod::Resolved ? "resolved" : "file"},
              {"ok", dns.ok},
              {"text", dns.text}};
  m["peers"] = peersMembers(peersPart.get(), PeerDetail::WithTimes);
  m["versions"] = {{"helper", kHelperVersion}, {"sing_box", singPart.get()}, {"yggdrasil", yggPart.get()}};
  m["state"] = s.rebuilding.empty() ? "connected" : "rebuilding";
  if (!s.rebuilding.empty()) m["cause"] = s.rebuilding;
  return m;
}

nlohmann::json stateMembers(std::optional<DnsMethod> dns, std::chrono::milliseconds bound) {
  const std::string nft = lookPath("nft");
  auto listing = [&](const char* table) -> std::string {
    if (nft.empty()) return {};
    CommandResult r = runCommandFor(bound, nft, {"list", "table", "inet", table}, Output::Capture);
    // A failed or timed-out listing looks the same as a missing table: empty text.
    return r.err ? std::string() : r.output;
  };
  auto block = std::async(std::launch::async, [&] { return listing("quorvane_block"); });
  auto guard = std::async(std::launch::async, [&] { return listing("quorvane_client"); });
  return {{"block_table", block.get()},
          {"dns_manager", dns ? dnsMethodName(*dns) : "не перенаправлен"},
          {"guard_table", guard.get()},
          {"helper", kHelperVersion}};
}

}  // namespace qv
