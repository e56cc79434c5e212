// Sites that go around the VPN, on the helper's side: the "direct" member of
// the profile line, its check, the parts it adds to tun.json (held against
// golden files and against what sing-box 1.12 reads), and where the names'
// DNS server comes from.
#include "direct_sites.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "build_settings.h"
#include "config_docs.h"
#include "direct_cases.h"
#include "profile.h"
#include "command.h"
#include "sing_box_options.h"
#include "test_support.h"

namespace qv {
namespace {

using nlohmann::json;
using namespace qv::testing;

// All 128 characters are valid hex digits. The JSON lines and profileWith share the value, so a
// profile decoded from text and one built in place carry the same key.
const std::string kKey(128, 'a');

// A valid profile line with `direct` as its "direct" member (raw JSON).
std::string lineWith(const std::string& direct) { return profileLineWith("direct", direct); }

// Read decode before check: when decoding fails, validate is not run and check keeps its default
// value, which counts as ok.
struct Decoded {
  Profile p;
  Error decode;
  Error check;
};

Decoded decode(const std::string& line) {
  Decoded d;
  d.decode = decodeProfile(line, d.p);
  if (d.decode.ok()) d.check = validate(d.p);
  return d;
}

// The table shared with the client's add path: the helper receives each
// entry in the list its form and kind put it in.
TEST(DirectCheck, SharedTableOfEntries) {
  for (const auto& c : rules::cases::table) {
    SCOPED_TRACE(c.input);
    const bool range = rules::looksLikeRange(c.input) || c.as == rules::cases::As::range;
    const char* list = range ? "ip_cidr" : c.as == rules::cases::As::exact ? "domain" : "domain_suffix";
    Decoded d = decode(lineWith(json{{list, {c.input}}}.dump()));
    ASSERT_TRUE(d.decode.ok()) << d.decode.text();
    if (c.helper) {
      EXPECT_TRUE(d.check.ok()) << d.check.text();
      docObject doc = tunConfig(d.p, "192.0.2.53");
      json written = json::parse(encodeConfig(doc));
      EXPECT_EQ(written["route"]["rules"][1][list], json::array({c.helper}));
    } else {
      ASSERT_FALSE(d.check.ok());
      EXPECT_TRUE(d.check.text().starts_with("сайты без VPN: ")) << d.check.text();
      EXPECT_NE(d.check.text().find(c.error), std::string::npos) << d.check.text();
    }
  }
}

TEST(DirectCheck, TheMemberAsTheReaderTakesIt) {
  // With both error pieces null the line must decode and pass the check. The entry count is
  // compared whenever decoding succeeds, even where validate then refuses the profile.
  struct Case {
    const char* name;
    std::string direct;  // raw JSON, or empty for a line without the member
    const char* decodeError;  // a piece of the reader's error, or nullptr
    const char* checkError;   // a piece of validate's message, or nullptr
    size_t entries;
  } cases[] = {
      {"absent", "", nullptr, nullptr, 0},
      {"null", "null", nullptr, nullptr, 0},
      {"empty object", "{}", nullptr, nullptr, 0},
      {"empty lists", R"({"domain_suffix":[],"domain":[],"ip_cidr":[]})", nullptr, nullptr, 0},
      {"null lists", R"({"domain_suffix":null,"ip_cidr":null})", nullptr, nullptr, 0},
      {"one of each", R"({"domain_suffix":["a.ru"],"domain":["b.ru"],"ip_cidr":["192.0.2.0/24"]})", nullptr, nullptr, 3},
      {"unknown member", R"({"domain_suffix":["a.ru"],"domains":["b.ru"]})", nullptr, "неизвестный раздел «domains»", 1},
      {"unknown member holding an object", R"({"extra":{"x":[1,{"y":2}]},"domain":["b.ru"]})", nullptr,
       "неизвестный раздел «extra»", 1},
      {"members are matched exactly", R"({"Domain":["b.ru"]})", nullptr, "неизвестный раздел «Domain»", 0},
      {"duplicate entry", R"({"domain":["b.ru","B.ru."]})", nullptr, "«b.ru» уже есть в списке", 2},
      {"a list that is a string", R"({"domain":"b.ru"})", "into a list of \"direct\"", nullptr, 0},
      {"a number in a list", R"({"ip_cidr":[1]})", "into an entry of \"direct\"", nullptr, 0},
      {"null in a list", R"({"ip_cidr":[null]})", "into an entry of \"direct\"", nullptr, 0},
      {"a list of lists", R"({"domain":[["b.ru"]]})", "into an entry of \"direct\"", nullptr, 0},
      {"an array for the member", R"([])", "into \"direct\", which takes an object", nullptr, 0},
      {"a string for the member", R"("a.ru")", "into \"direct\", which takes an object", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.direct.empty() ? lineWith("null") : lineWith(c.direct);
    Decoded d = decode(line);
    if (c.decodeError) {
      ASSERT_FALSE(d.decode.ok());
      EXPECT_NE(d.decode.text().find(c.decodeError), std::string::npos) << d.decode.text();
      // After a failed decode neither the lists nor the check say anything, so the remaining
      // expectations are skipped.
      continue;
    }
    ASSERT_TRUE(d.decode.ok()) << d.decode.text();
    // Decoding counts entries as they arrive and leaves judging them to validate: "b.ru" with
    // "B.ru." gives 2 although the check reports a duplicate, and the names under the unknown
    // "domains" add nothing.
    EXPECT_EQ(d.p.Direct.size(), c.entries);
    if (c.checkError) {
      EXPECT_NE(d.check.text().find(c.checkError), std::string::npos) << d.check.text();
    } else {
      EXPECT_TRUE(d.check.ok()) << d.check.text();
    }
  }
}

TEST(DirectCheck, ALaterMemberReplacesAnEarlierOneWhateverItsCase) {
  // Written out by hand because it needs two spellings of the member. The first one holds a site
  // and an unknown section, so both a merge and a leftover error would show.
  std::string line = R"({"host":"200::1","port":1080,"peers":["tcp://a:1"],"private_key":")" + kKey +
                     R"(","direct":{"domain":["a.ru"],"bogus":1},"Direct":{"ip_cidr":["192.0.2.0/24"]}})";
  Decoded d = decode(line);
  ASSERT_TRUE(d.decode.ok()) << d.decode.text();
  // The unknown "bogus" section came with the first member and must vanish with it; if it were
  // remembered, validate would still refuse the profile.
  EXPECT_TRUE(d.check.ok()) << d.check.text();
  EXPECT_TRUE(d.p.Direct.domain.empty());
  EXPECT_EQ(d.p.Direct.ipCidr, std::vector<std::string>{"192.0.2.0/24"});
  // A later null changes nothing, as for every member.
  Decoded kept = decode(lineWith(R"({"domain":["a.ru"]},"direct":null)"));
  ASSERT_TRUE(kept.decode.ok());
  EXPECT_EQ(kept.p.Direct.domain, std::vector<std::string>{"a.ru"});
}

// The profile's own checks still come first.
TEST(DirectCheck, TheProfilesChecksComeFirst) {
  // Two things are wrong here: 400::1 lies just past 200::/7, which ends at 3ff:ffff and so on,
  // and "bogus" is an unknown section. Only the first may be reported.
  std::string line = R"({"host":"400::1","port":1080,"peers":["tcp://a:1"],"private_key":")" + kKey +
                     R"(","direct":{"bogus":[]}})";
  EXPECT_EQ(decode(line).check.text(), "нужен IPv6 Yggdrasil внутри 200::/7");
}

// ---------------------------------------------------------------------------
// The document

Profile profileWith(rules::DirectLists direct, std::vector<std::string> programs = {}) {
  Profile p;
  p.Host = "200:1111:2222:3333::5";
  p.Port = 2080;
  p.Peers = {"tls://192.0.2.1:443"};
  p.PrivateKey = kKey;
  p.Direct = std::move(direct);
  p.Programs = std::move(programs);
  return p;
}

// Reads the site lists from the source tree, so an edit to either data file changes the expected
// document and tun-direct-lists.json has to follow.
rules::DirectLists builtInLists() {
  rules::DirectLists lists;
  for (const char* file : {"/data/direct-sites/ru-state.txt", "/data/direct-sites/ru-banks.txt"}) {
    std::istringstream in(readFile(sourceDir() + file));
    std::string kind, name;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      // A line holds the kind and then the name. "exact" puts the name in domain, and any other
      // kind puts it in domainSuffix.
      words >> kind >> name;
      (kind == "exact" ? lists.domain : lists.domainSuffix).push_back(name);
    }
  }
  return lists;
}

// The golden tun.json carries the default resolver name; a build configured
// with another one writes that name instead.
std::string golden(const std::string& name) {
  // Only the first occurrence is replaced. The file must contain the default name, because replace
  // throws std::out_of_range when find returns npos.
  std::string s = readFile(QV_TESTDATA "/" + name);
  const std::string fallback = "cloudflare-dns.com";
  s.replace(s.find(fallback), fallback.size(), build::kDohServerName);
  return s;
}

struct DocCase {
  const char* golden;  // nullptr: the document without sites, unchanged (tun.json)
  rules::DirectLists lists;
  std::string dns;
  std::vector<std::string> programs = {};
};

const std::vector<std::string> kPrograms{"/usr/bin/transmission-gtk", "/opt/Игры/game.x86_64"};

std::vector<DocCase> docCases() {
  return {
      {nullptr, {}, "192.0.2.53"},
      {"tun-direct-lists.json", builtInLists(), "192.0.2.53"},
      {"tun-direct-own.json",
       {{"Example.ORG.", "xn--d1acufc.xn--p1ai"}, {"www.example.net"}, {"192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "2001:db8:1::5"}},
       "2001:db8::53"},
      {"tun-direct-ranges.json", {{}, {}, {"10.0.0.0/8", "2001:db8::/32"}}, "192.0.2.53"},
      {"tun-direct-no-dns.json", {{"example.org"}, {}, {}}, ""},
      {"tun-programs.json", {}, "192.0.2.53", kPrograms},
      {"tun-programs-no-dns.json", {}, "", kPrograms},
      {"tun-direct-programs.json", {{"example.org"}, {"www.example.net"}, {"192.0.2.0/24"}}, "192.0.2.53", kPrograms},
  };
}

// Every combination of sites and programs passes the check of the pinned
// router.
std::vector<DocCase> allCombinations() {
  std::vector<DocCase> out = docCases();
  const rules::DirectLists kinds[] = {{}, {{"example.org"}, {}, {}}, {{}, {"www.example.net"}, {}},
                                      {{}, {}, {"192.0.2.0/24"}}};
  for (const rules::DirectLists& l : kinds)
    for (const char* dns : {"192.0.2.53", ""})
      for (bool programs : {false, true})
        if (!l.empty() || programs) out.push_back({"combination", l, dns, programs ? kPrograms : std::vector<std::string>{}});
  return out;
}

TEST(DirectDocument, MatchesTheGoldenFilesByteForByte) {
  for (const DocCase& c : docCases()) {
    SCOPED_TRACE(c.golden ? c.golden : "no entries");
    std::string written = encodeConfig(tunConfig(profileWith(c.lists, c.programs), c.dns));
    if (!c.golden) {
      EXPECT_EQ(written, golden("tun.json"));
      continue;
    }
    // QV_UPDATE_GOLDEN=1 writes the files anew, to be read over by eye
    // before they are committed.
    if (std::getenv("QV_UPDATE_GOLDEN")) writeFile(QV_TESTDATA "/" + std::string(c.golden), written);
    EXPECT_EQ(written, golden(c.golden));
  }
}

TEST(DirectDocument, SingBoxReadsEveryMemberWhereItIsWritten) {
  for (const DocCase& c : allCombinations()) {
    SCOPED_TRACE(c.golden ? c.golden : "no entries");
    json doc = json::parse(encodeConfig(tunConfig(profileWith(c.lists, c.programs), c.dns)));
    EXPECT_EQ(singbox::checkOptions(doc), "");
  }
}

// Each rule of the option checker, broken once: a misspelt or misplaced
// member, a dangling tag, the untyped DNS server of older versions.
TEST(DirectDocument, TheOptionCheckerRefusesWhatSingBoxWouldNot) {
  const json good = json::parse(golden("tun-direct-own.json"));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* why;
  } cases[] = {
      {"misspelt match field", [](json& d) { d["route"]["rules"][1]["domain_suffixes"] = json::array({"a.ru"}); },
       "unknown field \"domain_suffixes\""},
      {"outbound in a DNS rule", [](json& d) { d["dns"]["rules"][0]["outbound"] = "direct"; },
       "unknown field \"outbound\""},
      {"DNS server in a route rule", [](json& d) { d["route"]["rules"][1]["server"] = "direct-dns"; },
       "unknown field \"server\""},
      {"untyped DNS server", [](json& d) { d["dns"]["servers"][1].erase("type"); }, "unknown DNS server type"},
      {"old address form", [](json& d) { d["dns"]["servers"][1]["address"] = "udp://192.0.2.53"; },
       "unknown field \"address\""},
      {"TLS on a direct outbound", [](json& d) { d["outbounds"][1]["tls"] = json::object(); },
       "unknown field \"tls\""},
      {"rule to a missing outbound", [](json& d) { d["route"]["rules"][1]["outbound"] = "directly"; },
       "no outbound \"directly\""},
      {"DNS rule to a missing server", [](json& d) { d["dns"]["rules"][0]["server"] = "local"; },
       "no DNS server \"local\""},
      {"ranges as one string with commas", [](json& d) { d["route"]["rules"][1]["ip_cidr"] = json::array({1}); },
       "wrong type"},
      {"geosite, gone in 1.12", [](json& d) { d["route"]["rules"][1]["geosite"] = "category-gov-ru"; },
       "unknown field \"geosite\""},
      {"unknown action", [](json& d) { d["route"]["rules"][0]["action"] = "sniff-all"; }, "unknown rule action"},
      {"rules at the top", [](json& d) { d["rules"] = json::array(); }, "unknown field \"rules\""},
      {"a program by the name it claims", [](json& d) { d["route"]["rules"][1]["process_name"] = "curl"; },
       "unknown field \"process_name\""},
      {"a fake address server without its range", [](json& d) { d["dns"]["servers"][2].erase("inet4_range"); },
       "missing inet4_range"},
      {"a query type misspelt", [](json& d) { d["dns"]["rules"][0]["query_type"] = json::array({"A", "AAA"}); },
       "unknown type \"AAA\""},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = good;
    c.change(doc);
    EXPECT_NE(singbox::checkOptions(doc).find(c.why), std::string::npos) << singbox::checkOptions(doc);
  }
}

// A site goes directly only as a name that the router resolves and dials
// itself: no document sniffs what a connection claims to be for (its TLS
// server name, its HTTP Host), since the direct rule would then send any
// address outside the tunnel that merely names a listed site. The names'
// addresses are the router's fake ones, and it resolves the names with the
// machine's own server where one is known.
TEST(DirectDocument, NoRuleTakesTheNameAConnectionClaims) {
  for (const DocCase& c : allCombinations()) {
    SCOPED_TRACE(c.golden);
    json doc = json::parse(encodeConfig(tunConfig(profileWith(c.lists, c.programs), c.dns)));
    for (const json& r : doc["route"]["rules"]) EXPECT_NE(r.value("action", ""), "sniff") << r;
    if (!c.lists.hasNames()) continue;
    ASSERT_TRUE(doc["dns"].contains("rules"));
    const json& fake = doc["dns"]["rules"][c.programs.empty() || c.dns.empty() ? 0 : 1];
    EXPECT_EQ(fake["server"], "direct-names") << fake;
    EXPECT_EQ(fake["query_type"], json::array({"A", "AAAA"}));
    EXPECT_EQ(doc["route"]["default_domain_resolver"], c.dns.empty() ? "secure-dns" : "direct-dns");
  }
}

// The router's own check holds every document that the helper writes for
// the direct sites, and refuses one with a member in the wrong place, so a
// misplaced member fails the session before anything has changed.
TEST(DirectDocument, TheRoutersCheckAcceptsTheDocumentsAndRefusesABrokenOne) {
  TempDir dir;
  std::string output;
  auto check = [&](const std::string& text) {
    writeFile(dir.path() + "/tun.json", text);
    CommandResult r = runCommand(nullptr, QV_SING_BOX, {"check", "-c", dir.path() + "/tun.json"}, Output::Capture);
    output = r.output;
    return r.err.ok();
  };
  for (const DocCase& c : allCombinations()) {
    SCOPED_TRACE(c.golden ? c.golden : "no entries");
    EXPECT_TRUE(check(encodeConfig(tunConfig(profileWith(c.lists, c.programs), c.dns)))) << output;
    // Nothing in them that a later release drops.
    EXPECT_EQ(output.find("deprecated"), std::string::npos) << output;
  }
  json broken = json::parse(golden("tun-direct-own.json"));
  broken["route"]["rules"][1]["domain_suffixes"] = broken["route"]["rules"][1]["domain_suffix"];
  EXPECT_FALSE(check(broken.dump()));
  EXPECT_NE(output.find("unknown field \"domain_suffixes\""), std::string::npos) << output;
}

// ---------------------------------------------------------------------------
// The machine's own DNS server

TEST(SystemDns, ServersOfAResolverFile) {
  // Covers leading blanks, a tab as separator, a "nameserver" without an address, which is skipped
  // for having one word, and a last line without a newline.
  EXPECT_EQ(resolverFileServers("# comment\nsearch lan\nnameserver 192.0.2.53\n nameserver\t2001:db8::53 \n"
                                "nameserver\noptions edns0\nnameserver 198.51.100.1"),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "198.51.100.1"}));
}

TEST(SystemDns, ServersOfResolvectl) {
  // Global stands first here but must come last in the result. The tunnel's link is dropped, lo
  // adds nothing, and "#dns.example", the brackets and both ports are cut off. fe80::1%eth0 keeps
  // its zone, as its several colons are not taken for a port; usableDirectServer refuses it later.
  const char* output =
      "Global: 203.0.113.9#dns.example\n"
      "Link 2 (eth0): 192.0.2.53 fe80::1%eth0 [2001:db8::53]:53\n"
      "Link 5 (quorvane-vpn): 172.30.255.2\n"
      "Link 7 (wlan0): 198.51.100.1:5353\n"
      "Link 9 (lo):\n";
  EXPECT_EQ(resolvectlServers(output), (std::vector<std::string>{"192.0.2.53", "fe80::1%eth0", "2001:db8::53",
                                                                   "198.51.100.1", "203.0.113.9"}));
}

TEST(SystemDns, OnlyServersThatCanBeDialledDirectly) {
  struct Case {
    const char* server;
    bool usable;
  } cases[] = {
      {"192.0.2.53", true},   {"2001:db8::53", true},  {"127.0.0.53", false},        {"::1", false},
      {"0.0.0.0", false},     {"::", false},           {"fe80::1", false},           {"fe80::1%eth0", false},
      // Link-local is all of fe80::/10, not its first /16 alone.
      {"fe90::1", false},     {"febf::1", false},      {"febf:ffff::1", false},
      {"172.30.255.2", false}, {"200::1", false},      {"fdfe:7967:6700::2", false}, {"dns.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(usableDirectServer(c.server), c.usable);
  }
}

TEST(SystemDns, FromTheResolverFileOrFromResolvectl) {
  TempDir dir;
  const std::string resolver = dir.path() + "/resolv.conf";
  writeFile(resolver, "nameserver 127.0.0.53\nnameserver 192.0.2.53\n");
  {
    TempDir empty;
    // With an empty directory as the whole search path lookPath finds no resolvectl, so the file
    // is read even on a machine that has the real one.
    SearchPath none(empty.path(), SearchPath::Only);
    // The loopback forwarder listed first is passed over and the next server taken.
    EXPECT_EQ(systemDnsServer(resolver), "192.0.2.53");
    writeFile(resolver, "nameserver 127.0.0.53\n");
    EXPECT_EQ(systemDnsServer(resolver), "");
    // A file that cannot be opened gives the same empty answer as one without a usable server.
    EXPECT_EQ(systemDnsServer(dir.path() + "/missing"), "");
  }
  TempDir bin;
  // The exit code of status is that of the test on STATUS_FAILS: 0 while the variable is empty or
  // unset, 1 once it is set. The dns output lists the tunnel's link before eth0, so taking the
  // first address blindly would give the wrong server.
  writeScript(bin.path() + "/resolvectl",
              "case \"$1\" in\n"
              "  status) [ -z \"$STATUS_FAILS\" ];;\n"
              "  dns) echo 'Global:'; echo 'Link 3 (quorvane-vpn): 172.30.255.2';"
              " echo 'Link 2 (eth0): 198.51.100.1';;\n"
              "  *) exit 1;;\n"
              "esac\n");
  SearchPath fake(bin.path(), SearchPath::Only);
  // A value inherited from the environment of the test run would make status fail.
  unsetenv("STATUS_FAILS");
  EXPECT_EQ(systemDnsServer(resolver), "198.51.100.1");
  // Where resolvectl does not answer, the DNS redirection uses the file,
  // and so does the look-up.
  writeFile(resolver, "nameserver 192.0.2.54\n");
  setenv("STATUS_FAILS", "1", 1);
  EXPECT_EQ(systemDnsServer(resolver), "192.0.2.54");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("STATUS_FAILS");
}

}  // namespace
}  // namespace qv
