// The two configuration documents of a session: ygg.json for yggdrasil and
// tun.json for sing-box, written byte-exact with sorted members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "profile.h"

namespace qv {

// sing-box's first routing rule and its table, numbered alike by design, so
// that the rule and the table it points at are recognisable together; its
// other rules follow up to this number plus ten.
constexpr int kRouterRuleIndex = 20820;
// The TUN link's own addresses, with their networks, as tun.json gives them.
constexpr char kTunAddress4[] = "172.30.255.1/30";
constexpr char kTunAddress6[] = "fdfe:7967:6700::1/126";

// A document: objects (members kept sorted by bytes), arrays, strings,
// integers and booleans.
struct docValue;
using docObject = std::map<std::string, docValue>;
using docArray = std::vector<docValue>;
struct docValue {
  std::variant<std::string, int64_t, bool, docArray, docObject> v;
  docValue(const char* s) : v(std::string(s)) {}
  docValue(std::string s) : v(std::move(s)) {}
  docValue(int64_t i) : v(i) {}
  docValue(int i) : v(int64_t{i}) {}
  docValue(bool b) : v(b) {}
  docValue(docArray a) : v(std::move(a)) {}
  docValue(docObject o) : v(std::move(o)) {}
};

// `adminSocket`, when given, is the path of the Unix socket on which
// yggdrasil answers the helper's questions about its peers; without it the
// node has no admin socket at all ("AdminListen": "none").
docObject yggConfig(const Profile& p, const std::string& adminSocket = {});
// With sites or programs that go around the VPN (p.Direct, p.Programs), the
// document gains a direct outbound and the rules that send them to it;
// `directDns` is the machine's own DNS server that answers their names, or
// empty when none is known (their names then go through the secure DNS like
// all others).
docObject tunConfig(const Profile& p, const std::string& directDns = {});

// The indented encoding of a document (two spaces, [] for empty arrays, no
// line break after the last brace).
std::string encodeConfig(const docObject& doc);

struct WrittenConfig {
  std::string path;
  Error err;
};
// Writes the document as directory/name with mode 0600 whatever the umask.
WrittenConfig writeConfig(const std::string& directory, const std::string& name,
                          const docObject& doc);
// The same relative to the open directory `dirFd`, whose path is `directory`:
// the file lands in that very directory even when its name has been taken
// over since it was opened.
WrittenConfig writeConfig(int dirFd, const std::string& directory, const std::string& name,
                          const docObject& doc);

}  // namespace qv
