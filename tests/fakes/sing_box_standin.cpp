// A stand-in for the TUN router, for tests only. It speaks the two command
// lines the helper uses:
//
//   sing-box check -c FILE   exit 0 exactly when FILE has the shape of the
//                            tun.json the helper writes, else a message and 1
//   sing-box run -c FILE     create the TUN link named by the inbound, give it
//                            both addresses, bring it up, log a few lines on
//                            both output streams and run until SIGTERM or
//                            SIGINT, then exit 0 (the link goes with it)
//
// It forwards no traffic. With the leading option --auto-route (a wrapper
// beside the helper adds it; the helper's own command lines never carry it)
// "run" also steers the machine's traffic into the TUN link as the real
// router does with auto_route and strict_route: for IPv4 and IPv6 a rule at
// the document's iproute2_rule_index that leaves locally made traffic of the
// excluded user ids to the main table, a rule right after it that sends
// everything else to the table iproute2_table_index, and in that table a
// default route into the link. Rules left at those places by an earlier run
// are replaced. SIGTERM and SIGINT remove the rules again; SIGKILL leaves
// them behind, pointing at a table whose routes went with the link, so that
// traffic falls through to the main table as after a real crash.
//
// Knobs for tests that need a failing double:
//   QUORVANE_STANDIN_CHECK_EXIT=N  check prints a complaint and exits N
//   QUORVANE_STANDIN_RUN_EXIT=N    run prints a line and exits N at once
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "sing_box_options.h"

namespace {

using json = nlohmann::json;

const char* kName = "sing-box";

// The kernel's in6_ifreq; linux/ipv6.h cannot be mixed with netinet/in.h.
struct in6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

json expectedShape(const json& server, const json& serverPort) {
  return json{
      {"dns",
       {{"final", "secure-dns"},
        {"servers", json::array({{{"detour", "proxy"},
                                  {"server", "1.1.1.1"},
                                  {"server_port", 443},
                                  {"tag", "secure-dns"},
                                  {"tls", {{"enabled", true}, {"server_name", qv::build::kDohServerName}}},
                                  {"type", "https"}}})},
        {"strategy", "ipv4_only"}}},
      {"inbounds", json::array({{{"address", json::array({"172.30.255.1/30", "fdfe:7967:6700::1/126"})},
                                 {"auto_route", true},
                                 {"exclude_uid", json::array({0})},
                                 {"interface_name", "quorvane-vpn"},
                                 {"iproute2_rule_index", 20820},
                                 {"iproute2_table_index", 20820},
                                 {"mtu", 1400},
                                 {"stack", "gvisor"},
                                 {"strict_route", true},
                                 {"tag", "tun-in"},
                                 {"type", "tun"}}})},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds",
       json::array({{{"server", server}, {"server_port", serverPort}, {"tag", "proxy"}, {"type", "http"}}})},
      {"route",
       {{"auto_detect_interface", true},
        {"final", "proxy"},
        {"rules", json::array({{{"action", "hijack-dns"}, {"port", 53}}, {{"action", "reject"}, {"network", "udp"}}})}}},
  };
}

bool isInteger(const json& v) { return v.is_number_integer(); }

// Compares with JSON types held strictly apart (443 is not 443.0 or "443").
std::string difference(const json& got, const json& want, const std::string& path) {
  std::string where = path.empty() ? "document" : path;
  if (isInteger(want)) {
    if (!isInteger(got)) return where + ": expected an integer, got " + got.dump();
    if (got.get<int64_t>() != want.get<int64_t>()) return where + ": expected " + want.dump() + ", got " + got.dump();
    return {};
  }
  if (got.type() != want.type()) return where + ": expected " + want.dump() + ", got " + got.dump();
  if (want.is_object()) {
    for (auto it = got.begin(); it != got.end(); ++it)
      if (!want.contains(it.key())) return where + ": unknown member \"" + it.key() + "\"";
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key())) return where + ": missing member \"" + it.key() + "\"";
      std::string d = difference(got.at(it.key()), it.value(), path.empty() ? it.key() : path + "." + it.key());
      if (!d.empty()) return d;
    }
    return {};
  }
  if (want.is_array()) {
    if (got.size() != want.size())
      return where + ": expected " + std::to_string(want.size()) + " elements, got " + std::to_string(got.size());
    for (size_t i = 0; i < want.size(); ++i) {
      std::string d = difference(got[i], want[i], where + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return {};
  }
  if (got != want) return where + ": expected " + want.dump() + ", got " + got.dump();
  return {};
}

// Takes out what sites going around the VPN add (the direct outbound, the
// sniff rule first, the direct rule right before the UDP reject, the plain
// DNS server and its rule), so that the rest can be held against the fixed
// shape. Returns why the additions are out of place, or an empty text.
std::string withoutDirect(json& doc) {
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array()) return {};
  json& outbounds = doc["outbounds"];
  bool direct = false;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    if (outbounds[i].is_object() && outbounds[i].value("tag", "") == "direct") {
      if (i != outbounds.size() - 1 || i == 0) return "outbounds: the direct outbound must follow the proxy";
      outbounds.erase(i);
      direct = true;
      break;
    }
  }
  if (!direct) return {};
  json& rules = doc["route"]["rules"];
  if (!rules.is_array() || rules.size() != 4) return "route.rules: expected sniff, hijack-dns, direct, reject";
  if (rules[0] != json{{"action", "sniff"}}) return "route.rules[0]: expected the sniff action first";
  if (!rules[2].is_object() || rules[2].value("outbound", "") != "direct")
    return "route.rules[2]: expected the direct rule before the UDP reject";
  rules.erase(2);
  rules.erase(0);
  json& dns = doc["dns"];
  if (dns.contains("rules")) {
    dns.erase("rules");
    json& servers = dns["servers"];
    if (!servers.is_array() || servers.size() != 2 || servers[1].value("tag", "") != "direct-dns")
      return "dns.servers: expected the plain server after the secure one";
    servers.erase(1);
  }
  return {};
}

// Returns an empty text when the document is acceptable.
std::string checkDocument(const std::string& file, json& doc) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "open " + file + ": " + std::strerror(errno);
  std::stringstream text;
  text << in.rdbuf();
  try {
    doc = json::parse(text.str());
  } catch (const std::exception& e) {
    return std::string("decode config: ") + e.what();
  }
  if (std::string why = qv::singbox::checkOptions(doc); !why.empty()) return why;
  json shape = doc;
  if (std::string why = withoutDirect(shape); !why.empty()) return why;
  json server = "", port = 0;
  if (shape.is_object() && shape.contains("outbounds") && shape["outbounds"].is_array() && shape["outbounds"].size() == 1 &&
      shape["outbounds"][0].is_object()) {
    const json& out = shape["outbounds"][0];
    if (out.contains("server")) server = out["server"];
    if (out.contains("server_port")) port = out["server_port"];
  }
  if (!server.is_string() || server.get<std::string>().empty())
    return "outbounds[0].server: expected a non-empty string";
  if (!isInteger(port) || port.get<int64_t>() < 1 || port.get<int64_t>() > 65535)
    return "outbounds[0].server_port: expected a port number";
  return difference(shape, expectedShape(server, port), "");
}

int knob(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : -1;
}

bool setAddresses(int fd4, int fd6, const std::string& ifname, const json& addresses) {
  for (const auto& a : addresses) {
    std::string cidr = a.get<std::string>();
    auto slash = cidr.find('/');
    std::string ip = cidr.substr(0, slash);
    int prefix = std::stoi(cidr.substr(slash + 1));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ip.find(':') == std::string::npos) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
      if (ioctl(fd4, SIOCSIFADDR, &ifr) < 0) return false;
      sin->sin_addr.s_addr = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
      if (ioctl(fd4, SIOCSIFNETMASK, &ifr) < 0) return false;
    } else {
      if (ioctl(fd6, SIOCGIFINDEX, &ifr) < 0) return false;
      in6Ifreq r{};
      inet_pton(AF_INET6, ip.c_str(), &r.addr);
      r.prefixlen = static_cast<uint32_t>(prefix);
      r.ifindex = ifr.ifr_ifindex;
      if (ioctl(fd6, SIOCSIFADDR, &r) < 0) return false;
    }
  }
  return true;
}

extern "C" char** environ;

// Runs ip(8) with the given arguments; true when it exits with status 0.
bool ip(const std::vector<std::string>& args, bool quiet = false) {
  static const char* program = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two rule places of the document, for both families.
struct routing {
  std::string rulePref, exclusionPref, table;
  std::vector<int64_t> excludedUids;

  explicit routing(const json& inbound)
      : rulePref(std::to_string(inbound["iproute2_rule_index"].get<int64_t>() + 1)),
        exclusionPref(std::to_string(inbound["iproute2_rule_index"].get<int64_t>())),
        table(std::to_string(inbound["iproute2_table_index"].get<int64_t>())) {
    for (const auto& uid : inbound["exclude_uid"]) excludedUids.push_back(uid.get<int64_t>());
  }

  void removeRules() const {
    for (const char* family : {"-4", "-6"})
      for (const std::string& pref : {exclusionPref, rulePref})
        while (ip({family, "rule", "del", "pref", pref}, true)) {
        }
  }

  bool install(const std::string& ifname) const {
    removeRules();
    for (const char* family : {"-4", "-6"}) {
      if (!ip({family, "route", "replace", "default", "dev", ifname, "table", table})) return false;
      for (int64_t uid : excludedUids) {
        std::string range = std::to_string(uid) + "-" + std::to_string(uid);
        if (!ip({family, "rule", "add", "pref", exclusionPref, "iif", "lo", "uidrange", range, "lookup", "main"}))
          return false;
      }
      if (!ip({family, "rule", "add", "pref", rulePref, "lookup", table})) return false;
    }
    return true;
  }
};

int run(const std::string& file, bool autoRoute) {
  int status = knob("QUORVANE_STANDIN_RUN_EXIT");
  if (status >= 0) {
    std::printf("FATAL[0000] start service: stand-in asked to exit with status %d\n", status);
    return status;
  }
  json doc;
  std::string why = checkDocument(file, doc);
  if (!why.empty()) {
    std::fprintf(stderr, "FATAL[0000] %s\n", why.c_str());
    return 1;
  }

  // SIGTERM and SIGINT are taken with sigwait, so they must be blocked before
  // anything that takes time.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  const json& inbound = doc["inbounds"][0];
  std::string ifname = inbound["interface_name"].get<std::string>();
  // The link lives as long as this descriptor stays open.
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) < 0) {
    std::fprintf(stderr, "FATAL[0000] start inbound/tun[tun-in]: open tun interface %s: %s\n", ifname.c_str(),
                 std::strerror(errno));
    return 1;
  }
  int fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifr.ifr_mtu = inbound["mtu"].get<int>();
  bool ok = fd4 >= 0 && fd6 >= 0 && ioctl(fd4, SIOCSIFMTU, &ifr) == 0 && setAddresses(fd4, fd6, ifname, inbound["address"]);
  if (ok && ioctl(fd4, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(fd4, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "FATAL[0000] configure tun interface %s: %s\n", ifname.c_str(), std::strerror(errno));
    return 1;
  }
  if (autoRoute && !routing(inbound).install(ifname)) {
    std::fprintf(stderr, "FATAL[0000] start inbound/tun[tun-in]: configure auto route for %s\n", ifname.c_str());
    routing(inbound).removeRules();
    return 1;
  }
  std::printf("INFO[0000] inbound/tun[tun-in]: started at %s\n", ifname.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "WARN[0000] stand-in: no traffic is forwarded\n");
  std::printf("INFO[0000] sing-box started\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  std::printf("INFO[0001] sing-box exiting on signal %d\n", sig);
  if (autoRoute) routing(inbound).removeRules();
  close(tun);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool autoRoute = argc > 1 && std::strcmp(argv[1], "--auto-route") == 0;
  if (autoRoute) {
    --argc;
    ++argv;
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (argc != 4 || (cmd != "check" && cmd != "run") || std::strcmp(argv[2], "-c") != 0) {
    std::fprintf(stderr, "usage: %s [--auto-route] check|run -c FILE\n", kName);
    return 1;
  }
  std::string file = argv[3];
  if (cmd == "run") return run(file, autoRoute);

  int status = knob("QUORVANE_STANDIN_CHECK_EXIT");
  if (status >= 0) {
    std::printf("FATAL[0000] stand-in asked to reject the configuration\n");
    return status;
  }
  json doc;
  std::string why = checkDocument(file, doc);
  if (!why.empty()) {
    std::printf("FATAL[0000] %s\n", why.c_str());
    return 1;
  }
  return 0;
}
