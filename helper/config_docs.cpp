#include "config_docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "build_settings.h"
#include "json_text.h"

namespace qv {

namespace {

// The overlay interface that waitInterface watches and the firewall guards.
constexpr char kOverlayInterface[] = "quorvane0";
// The TUN link that the DNS redirection points the resolver at.
constexpr char kTunInterface[] = "quorvane-vpn";
constexpr int kRouteIndex = kRouterRuleIndex;

void appendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void encodeValue(std::string& out, const docValue& v, int depth);

void encodeObject(std::string& out, const docObject& o, int depth) {
  if (o.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out += ",\n";
    first = false;
    appendIndent(out, depth + 1);
    appendJsonString(out, key);
    out += ": ";
    encodeValue(out, value, depth + 1);
  }
  out += '\n';
  appendIndent(out, depth);
  out += '}';
}

void encodeArray(std::string& out, const docArray& a, int depth) {
  if (a.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& value : a) {
    if (!first) out += ",\n";
    first = false;
    appendIndent(out, depth + 1);
    encodeValue(out, value, depth + 1);
  }
  out += '\n';
  appendIndent(out, depth);
  out += ']';
}

void encodeValue(std::string& out, const docValue& v, int depth) {
  if (auto* s = std::get_if<std::string>(&v.v))
    appendJsonString(out, *s);
  else if (auto* i = std::get_if<int64_t>(&v.v))
    out += std::to_string(*i);
  else if (auto* b = std::get_if<bool>(&v.v))
    out += *b ? "true" : "false";
  else if (auto* a = std::get_if<docArray>(&v.v))
    encodeArray(out, *a, depth);
  else
    encodeObject(out, std::get<docObject>(v.v), depth);
}

}  // namespace

docObject yggConfig(const Profile& p, const std::string& adminSocket) {
  docArray peers;
  for (const auto& peer : p.Peers) peers.emplace_back(peer);
  return docObject{
      {"AdminListen", adminSocket.empty() ? std::string("none") : "unix://" + adminSocket},
      {"IfMTU", 65535},
      {"IfName", kOverlayInterface},
      {"Listen", docArray{}},
      {"MulticastInterfaces", docArray{}},
      {"NodeInfoPrivacy", true},
      {"Peers", std::move(peers)},
      {"PrivateKey", p.PrivateKey},
  };
}

namespace {

docArray strings(const std::vector<std::string>& list) {
  docArray out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// The fake addresses that stand for the names of the sites that go around
// the VPN (RFC 2544's benchmarking range, which no site of the internet
// uses), and how long a program may keep one: a second, so that addresses
// handed out by a router that has since been replaced (a change while
// connected, a new connection) are asked for again at once.
constexpr char kNameRange[] = "198.18.0.0/15";
constexpr int kNameTtl = 1;

// The parts that sites and programs going around the VPN add to tun.json.
//
// A site goes directly by its name, and the router alone ties the name to an
// address: a program asking for a listed name is answered with a fake
// address from kNameRange, and a connection to that address is made by the
// router itself to the name, which it resolves with the machine's own DNS
// server. What a program claims in its connection (the TLS server name, the
// HTTP Host) is never looked at: with it, a connection to any address that
// merely names a listed site would leave outside the tunnel, made by the
// router's own sockets, which the block lets out.
//
// A program goes directly by the executable the kernel runs for it (its
// /proc/PID/exe), which the router finds by the connection's socket; its
// names are answered by the machine's own DNS server.
//
// The routing rules run in order: the DNS hijack; the programs and the
// sites, before the UDP reject so that their datagrams go directly too; the
// reject; and everything else to the proxy as before.
void addDirect(docObject& doc, const rules::DirectLists& direct, const std::vector<std::string>& programs,
               const std::string& directDns) {
  docObject nameMatch;
  if (!direct.domainSuffix.empty()) nameMatch.emplace("domain_suffix", strings(direct.domainSuffix));
  if (!direct.domain.empty()) nameMatch.emplace("domain", strings(direct.domain));

  auto& route = std::get<docObject>(doc.at("route").v);
  auto& rules = std::get<docArray>(route.at("rules").v);
  auto before = rules.begin() + 1;
  if (!programs.empty())
    before = rules.insert(before, docObject{{"action", "route"}, {"outbound", "direct"},
                                            {"process_path", strings(programs)}}) + 1;
  if (!direct.empty()) {
    docObject siteRule{{"action", "route"}, {"outbound", "direct"}};
    for (const auto& [key, value] : nameMatch) siteRule.emplace(key, value);
    if (!direct.ipCidr.empty()) siteRule.emplace("ip_cidr", strings(direct.ipCidr));
    rules.insert(before, std::move(siteRule));
  }

  auto& outbounds = std::get<docArray>(doc.at("outbounds").v);
  outbounds.emplace_back(docObject{{"tag", "direct"}, {"type", "direct"}});

  const bool names = !nameMatch.empty();
  const bool ownDns = !directDns.empty() && (names || !programs.empty());
  if (!names && !ownDns) return;
  auto& dns = std::get<docObject>(doc.at("dns").v);
  auto& servers = std::get<docArray>(dns.at("servers").v);
  docArray dnsRules;
  if (ownDns) {
    // A plain DNS server without a detour is dialled directly by sing-box,
    // whose own sockets leave through the physical link.
    servers.emplace_back(docObject{{"server", directDns}, {"server_port", 53}, {"tag", "direct-dns"}, {"type", "udp"}});
    // sing-box 1.12 and 1.13 keep one cache for all servers, keyed by the
    // question alone: without this a program's question would be answered
    // from what the secure DNS answered another program, and its own answer
    // would be handed to the others.
    if (!programs.empty())
      dnsRules.emplace_back(docObject{{"action", "route"}, {"disable_cache", true},
                                      {"process_path", strings(programs)}, {"server", "direct-dns"}});
  }
  if (names) {
    servers.emplace_back(docObject{{"inet4_range", kNameRange}, {"tag", "direct-names"}, {"type", "fakeip"}});
    docObject fake = nameMatch;
    fake.emplace("action", "route");
    fake.emplace("query_type", docArray{"A", "AAAA"});
    fake.emplace("rewrite_ttl", kNameTtl);
    fake.emplace("server", "direct-names");
    dnsRules.emplace_back(std::move(fake));
    // Their other questions (mail, text, service records) are answered as a
    // bank expects them: by the machine's own server.
    if (ownDns) {
      docObject other = nameMatch;
      other.emplace("action", "route");
      other.emplace("server", "direct-dns");
      dnsRules.emplace_back(std::move(other));
    }
  }
  dns.emplace("rules", std::move(dnsRules));
  // The router resolves the listed names itself when it dials them, and
  // sing-box 1.13 and later refuse a document with a second DNS server whose
  // direct dials name no server for their domains (1.12 only warns). Without
  // the machine's own server the names are resolved through the tunnel, and
  // only the connection goes directly.
  route.emplace("default_domain_resolver", ownDns ? "direct-dns" : "secure-dns");
}

}  // namespace

docObject tunConfig(const Profile& p, const std::string& directDns) {
  docObject dnsServer{
      {"detour", "proxy"},
      {"server", "1.1.1.1"},
      {"server_port", 443},
      {"tag", "secure-dns"},
      {"tls", docObject{{"enabled", true}, {"server_name", build::kDohServerName}}},
      {"type", "https"},
  };
  docObject tun{
      {"address", docArray{kTunAddress4, kTunAddress6}},
      {"auto_route", true},
      // Root's own traffic (yggdrasil itself, the helper's probe) must keep
      // its direct path, or the overlay would be routed into its own tunnel.
      {"exclude_uid", docArray{0}},
      {"interface_name", kTunInterface},
      {"iproute2_rule_index", kRouteIndex},
      {"iproute2_table_index", kRouteIndex},
      {"mtu", 1400},
      {"stack", "gvisor"},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  };
  docObject proxy{
      {"server", p.Host},
      {"server_port", p.Port},
      {"tag", "proxy"},
      {"type", "http"},
  };
  docObject doc{
      {"dns", docObject{{"final", "secure-dns"},
                        {"servers", docArray{std::move(dnsServer)}},
                        {"strategy", "ipv4_only"}}},
      {"inbounds", docArray{std::move(tun)}},
      {"log", docObject{{"level", "warn"}, {"timestamp", true}}},
      {"outbounds", docArray{std::move(proxy)}},
      {"route", docObject{{"auto_detect_interface", true},
                          {"final", "proxy"},
                          {"rules", docArray{docObject{{"action", "hijack-dns"}, {"port", 53}},
                                             docObject{{"action", "reject"}, {"network", "udp"}}}}}},
  };
  // The entries were checked by validate; here they take their normal form
  // (lower case, no trailing dot, canonical ranges).
  rules::DirectLists direct = p.Direct;
  if (!rules::normaliseLists(direct).empty()) direct = {};
  if (!direct.empty() || !p.Programs.empty()) addDirect(doc, direct, p.Programs, directDns);
  return doc;
}

std::string encodeConfig(const docObject& doc) {
  std::string out;
  encodeObject(out, doc, 0);
  return out;
}

namespace {

// Writes `data` into the file `name` relative to `dirFd` (or AT_FDCWD), named
// `path` in the result and in its errors.
WrittenConfig writeFileAt(int dirFd, const std::string& name, const std::string& path,
                          const std::string& data) {
  // O_NOFOLLOW: the documents hold the node's private key, and a link planted
  // under the name must not send it elsewhere. fchmod: the umask could have
  // narrowed the mode of a new file, and an existing file keeps its old mode.
  int fd = openat(dirFd, name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {path, sysError("open " + path, errno)};
  Error err;
  if (fchmod(fd, 0600) < 0) err = sysError("chmod " + path, errno);
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("write " + path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) < 0 && !err && errno != EINTR) err = sysError("close " + path, errno);
  return {path, err};
}

std::string joinPath(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

WrittenConfig writeConfig(const std::string& directory, const std::string& name,
                          const docObject& doc) {
  const std::string path = joinPath(directory, name);
  return writeFileAt(AT_FDCWD, path, path, encodeConfig(doc));
}

WrittenConfig writeConfig(int dirFd, const std::string& directory, const std::string& name,
                          const docObject& doc) {
  return writeFileAt(dirFd, name, joinPath(directory, name), encodeConfig(doc));
}

}  // namespace qv
