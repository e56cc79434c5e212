/*
 * Checks a parsed sing-box configuration and returns the text of the first problem found, or an
 * empty string when it is accepted. Constant tables say which fields each place allows and of what
 * kind; members() holds an object against them, using fits() for the values, and checkOptions()
 * walks the document and picks the tables by type or action. The order of the walk matters:
 * outbounds come first because DNS servers and route rules name them by tag, and DNS comes before
 * the route because the route's default resolver names a DNS server.
 */
#include "sing_box_options.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace qv::singbox {
namespace {

using json = nlohmann::json;

// strings and integers demand an array, while the two "Or" kinds also take a single bare value.
enum class Kind { string, integer, boolean, object, array, strings, stringOrStrings, integers, integerOrIntegers };

struct Field {
  const char* name;
  Kind kind;
};

using Fields = std::vector<Field>;

// The fields of one place, per sing-box 1.12's option structures.
const Fields kTop{{"log", Kind::object}, {"dns", Kind::object}, {"inbounds", Kind::array},
                  {"outbounds", Kind::array}, {"route", Kind::object}};
const Fields kLog{{"level", Kind::string}, {"timestamp", Kind::boolean}, {"disabled", Kind::boolean}};
const Fields kDns{{"servers", Kind::array}, {"rules", Kind::array}, {"final", Kind::string},
                  {"strategy", Kind::string}, {"disable_cache", Kind::boolean}, {"independent_cache", Kind::boolean}};
// Allowed beside the own fields of both outbound types and of the https and udp DNS servers. A
// fakeip server is checked without this table, so a detour on it is refused as an unknown field.
const Fields kDial{{"detour", Kind::string}, {"bind_interface", Kind::string}, {"routing_mark", Kind::integer},
                   {"connect_timeout", Kind::string}, {"domain_resolver", Kind::string}};
const Fields kTls{{"enabled", Kind::boolean}, {"server_name", Kind::string}};
const Fields kHttpsServer{{"type", Kind::string}, {"tag", Kind::string}, {"server", Kind::string},
                          {"server_port", Kind::integer}, {"path", Kind::string}, {"tls", Kind::object}};
const Fields kUdpServer{{"type", Kind::string}, {"tag", Kind::string}, {"server", Kind::string},
                        {"server_port", Kind::integer}};
const Fields kFakeIpServer{{"type", Kind::string}, {"tag", Kind::string}, {"inet4_range", Kind::string},
                           {"inet6_range", Kind::string}};
// Programs are matched by the path of their executable only: a rule by
// process name would take any file of that name anywhere.
const Fields kMatch{{"domain", Kind::stringOrStrings},  {"domain_suffix", Kind::stringOrStrings},
                    {"ip_cidr", Kind::stringOrStrings}, {"port", Kind::integerOrIntegers},
                    {"network", Kind::stringOrStrings}, {"protocol", Kind::stringOrStrings},
                    {"process_path", Kind::stringOrStrings}, {"invert", Kind::boolean}};
// Matched by DNS rules only.
const Fields kDnsMatch{{"query_type", Kind::stringOrStrings}};
// exclude_uid takes a list only: [1000] passes, a bare 1000 does not.
const Fields kTun{{"type", Kind::string},
                  {"tag", Kind::string},
                  {"interface_name", Kind::string},
                  {"address", Kind::strings},
                  {"mtu", Kind::integer},
                  {"auto_route", Kind::boolean},
                  {"strict_route", Kind::boolean},
                  {"iproute2_table_index", Kind::integer},
                  {"iproute2_rule_index", Kind::integer},
                  {"exclude_uid", Kind::integers},
                  {"stack", Kind::string}};
const Fields kHttpOut{{"type", Kind::string}, {"tag", Kind::string}, {"server", Kind::string},
                      {"server_port", Kind::integer}};
// Checked together with kDial, so server or server_port on a direct outbound is an unknown field.
const Fields kDirectOut{{"type", Kind::string}, {"tag", Kind::string}};
const Fields kRoute{{"rules", Kind::array},
                    {"final", Kind::string},
                    {"auto_detect_interface", Kind::boolean},
                    {"default_domain_resolver", Kind::string}};

// Looks at the JSON type alone, not at ranges. An integer may be signed or unsigned, but 1.0 is
// stored as a floating-point number and is refused.
bool fits(const json& v, Kind k) {
  // Returns false for a value that is not an array, so the "Or" kinds can combine it with their
  // test for a bare value. An empty array passes.
  auto allOf = [&](auto pred) {
    if (!v.is_array()) return false;
    for (const json& e : v)
      if (!pred(e)) return false;
    return true;
  };
  auto isString = [](const json& e) { return e.is_string(); };
  auto isInteger = [](const json& e) { return e.is_number_integer(); };
  switch (k) {
    case Kind::string: return v.is_string();
    case Kind::integer: return v.is_number_integer();
    case Kind::boolean: return v.is_boolean();
    case Kind::object: return v.is_object();
    case Kind::array: return v.is_array();
    case Kind::strings: return allOf(isString);
    case Kind::stringOrStrings: return v.is_string() || allOf(isString);
    case Kind::integers: return allOf(isInteger);
    case Kind::integerOrIntegers: return v.is_number_integer() || allOf(isInteger);
  }
  // Reached only if k holds a value outside the enumerators, as each case above returns.
  return false;
}

// Checks the members of one object against the fields of its place, some
// sets of fields together.
std::string members(const json& o, const std::string& where, std::initializer_list<const Fields*> places) {
  // Must come before the loop, since it.key() throws when the iterator does not belong to an
  // object.
  if (!o.is_object()) return where + ": expected an object";
  for (auto it = o.begin(); it != o.end(); ++it) {
    // Points into one of the constant tables. The search does not stop at a hit, so if two sets
    // shared a name, the later set would decide the kind.
    const Field* found = nullptr;
    for (const Fields* f : places)
      for (const Field& field : *f)
        if (it.key() == field.name) found = &field;
    if (!found) return where + ": json: unknown field \"" + it.key() + "\"";
    // For example, "mtu": "1500" in the first inbound gives: inbounds[0].mtu: value of the wrong
    // type: "1500".
    if (!fits(it.value(), found->kind)) return where + "." + it.key() + ": value of the wrong type: " + it.value().dump();
  }
  return {};
}

// A missing key and a value that is not a string both give "", so callers need a single test for
// either. It uses find() because operator[] on a const object requires the key to exist.
std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// invert does not count as a condition, since it only reverses the others. The std::string around
// it makes the comparison one of characters and not of pointers.
bool hasMatch(const json& rule) {
  for (const Field& f : kMatch)
    if (f.name != std::string("invert") && rule.contains(f.name)) return true;
  return false;
}

}  // namespace

// The first check makes the rest possible: once it has passed, outbounds and inbounds are known to
// be arrays, and log, dns and route to be objects, wherever they are present.
std::string checkOptions(const json& doc) {
  if (std::string e = members(doc, "options", {&kTop}); !e.empty()) return e;

  // Tags already accepted, against which later references are looked up. The empty string never
  // gets in, so a reference that text() reads as "" always fails its lookup. Outbounds and DNS
  // servers have separate sets and may use the same tag.
  std::set<std::string> outboundTags;
  std::set<std::string> serverTags;
  if (doc.contains("outbounds")) {
    for (size_t i = 0; i < doc["outbounds"].size(); ++i) {
      const json& o = doc["outbounds"][i];
      std::string where = "outbounds[" + std::to_string(i) + "]";
      // The type is read before the fields are checked because it selects the tables. An entry
      // that is not an object gets "" and ends in the unknown type branch.
      std::string type = o.is_object() ? text(o, "type") : "";
      std::string e;
      if (type == "http")
        e = members(o, where, {&kHttpOut, &kDial});
      else if (type == "direct")
        e = members(o, where, {&kDirectOut, &kDial});
      else
        return where + ": unknown outbound type \"" + type + "\"";
      if (!e.empty()) return e;
      // insert() reports false in second when the tag is already there, so a second outbound
      // tagged "direct" is refused at outbounds[1].
      if (text(o, "tag").empty() || !outboundTags.insert(text(o, "tag")).second)
        return where + ": missing or duplicate tag";
    }
  }
  if (doc.contains("log"))
    if (std::string e = members(doc["log"], "log", {&kLog}); !e.empty()) return e;

  if (doc.contains("inbounds")) {
    for (size_t i = 0; i < doc["inbounds"].size(); ++i) {
      const json& in = doc["inbounds"][i];
      std::string where = "inbounds[" + std::to_string(i) + "]";
      if (!in.is_object() || text(in, "type") != "tun") return where + ": unknown inbound type";
      if (std::string e = members(in, where, {&kTun}); !e.empty()) return e;
    }
  }

  if (doc.contains("dns")) {
    const json& dns = doc["dns"];
    if (std::string e = members(dns, "dns", {&kDns}); !e.empty()) return e;
    // The test for servers sits in the loop condition so that dns["servers"] is not evaluated when
    // the key is absent.
    for (size_t i = 0; dns.contains("servers") && i < dns["servers"].size(); ++i) {
      const json& s = dns["servers"][i];
      std::string where = "dns.servers[" + std::to_string(i) + "]";
      std::string type = s.is_object() ? text(s, "type") : "";
      std::string e;
      if (type == "https")
        e = members(s, where, {&kHttpsServer, &kDial});
      else if (type == "udp")
        e = members(s, where, {&kUdpServer, &kDial});
      else if (type == "fakeip")
        e = members(s, where, {&kFakeIpServer});
      else
        return where + ": unknown DNS server type \"" + type + "\" (the untyped form is gone in 1.12)";
      if (!e.empty()) return e;
      // Only an https server can still have tls here; for the other types members() has already
      // refused it as an unknown field.
      if (s.contains("tls"))
        if (std::string t = members(s["tls"], where + ".tls", {&kTls}); !t.empty()) return t;
      if (type == "fakeip" && text(s, "inet4_range").empty()) return where + ": missing inet4_range";
      if (type != "fakeip" && text(s, "server").empty()) return where + ": missing server";
      // Works for any order of entries, since all outbound tags were collected before the DNS
      // section is read.
      if (s.contains("detour") && !outboundTags.count(text(s, "detour")))
        return where + ".detour: no outbound \"" + text(s, "detour") + "\"";
      if (text(s, "tag").empty() || !serverTags.insert(text(s, "tag")).second)
        return where + ": missing or duplicate tag";
    }
    // Runs after the whole server list, so a rule may name any server in it.
    for (size_t i = 0; dns.contains("rules") && i < dns["rules"].size(); ++i) {
      const json& r = dns["rules"][i];
      std::string where = "dns.rules[" + std::to_string(i) + "]";
      static const Fields action{{"action", Kind::string}, {"server", Kind::string}, {"rewrite_ttl", Kind::integer},
                                 {"disable_cache", Kind::boolean}};
      if (std::string e = members(r, where, {&kMatch, &kDnsMatch, &action}); !e.empty()) return e;
      // members() has already established a string or an array of strings, so get<std::string>()
      // below cannot throw.
      if (r.contains("query_type")) {
        static const std::set<std::string> types{"A", "AAAA", "CNAME", "MX", "TXT", "HTTPS", "SVCB"};
        // A single type is wrapped in an array so that one loop serves both forms: "A" is handled
        // as ["A"]. The lookup is case-sensitive, so "a" is unknown.
        for (const json& t : r["query_type"].is_array() ? r["query_type"] : json::array({r["query_type"]}))
          if (!types.count(t.get<std::string>())) return where + ".query_type: unknown type " + t.dump();
      }
      // A rule without an action counts as "route", the one action accepted here, and so must name
      // a known server.
      std::string a = r.contains("action") ? text(r, "action") : "route";
      if (a != "route") return where + ": unknown DNS rule action \"" + a + "\"";
      if (!serverTags.count(text(r, "server"))) return where + ".server: no DNS server \"" + text(r, "server") + "\"";
      if (!hasMatch(r)) return where + ": a rule without a condition";
    }
    if (dns.contains("final") && !serverTags.count(text(dns, "final")))
      return "dns.final: no DNS server \"" + text(dns, "final") + "\"";
    if (dns.contains("strategy")) {
      static const std::set<std::string> strategies{"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
      if (!strategies.count(text(dns, "strategy"))) return "dns.strategy: unknown strategy";
    }
  }

  if (doc.contains("route")) {
    const json& route = doc["route"];
    if (std::string e = members(route, "route", {&kRoute}); !e.empty()) return e;
    for (size_t i = 0; route.contains("rules") && i < route["rules"].size(); ++i) {
      const json& r = route["rules"][i];
      std::string where = "route.rules[" + std::to_string(i) + "]";
      // Read before members() because the action selects the table. A rule that is not an object
      // also falls to "route", where members() reports that an object was expected; an action that
      // is not a string becomes "" and is reported as unknown.
      std::string a = r.is_object() && r.contains("action") ? text(r, "action") : "route";
      static const Fields routeAction{{"action", Kind::string}, {"outbound", Kind::string}};
      static const Fields rejectAction{{"action", Kind::string}, {"method", Kind::string}, {"no_drop", Kind::boolean}};
      static const Fields plainAction{{"action", Kind::string}};
      static const Fields sniffAction{{"action", Kind::string}, {"sniffer", Kind::strings}, {"timeout", Kind::string}};
      std::string e;
      if (a == "route") {
        e = members(r, where, {&kMatch, &routeAction});
        // Looked up only when the fields are in order, so that an earlier error is not
        // overwritten.
        if (e.empty() && !outboundTags.count(text(r, "outbound")))
          e = where + ".outbound: no outbound \"" + text(r, "outbound") + "\"";
      } else if (a == "reject") {
        e = members(r, where, {&kMatch, &rejectAction});
      } else if (a == "hijack-dns") {
        e = members(r, where, {&kMatch, &plainAction});
      } else if (a == "sniff") {
        // No condition is demanded, so a bare {"action": "sniff"} passes.
        e = members(r, where, {&kMatch, &sniffAction});
      } else {
        e = where + ": unknown rule action \"" + a + "\"";
      }
      if (!e.empty()) return e;
    }
    // serverTags is empty when there is no dns section, so naming any resolver is then an error;
    // leaving the field out is accepted.
    if (route.contains("default_domain_resolver") && !serverTags.count(text(route, "default_domain_resolver")))
      return "route.default_domain_resolver: no DNS server \"" + text(route, "default_domain_resolver") + "\"";
    if (route.contains("final") && !outboundTags.count(text(route, "final")))
      return "route.final: no outbound \"" + text(route, "final") + "\"";
  }
  return {};
}

}  // namespace qv::singbox
