// Programs that go around the VPN, on the helper's side: the "programs"
// member of the profile line and of a request, the check of every path as
// root sees the file system, and what the paths make of tun.json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_docs.h"
#include "program_cases.h"
#include "program_rules.h"
#include "profile.h"
#include "test_support.h"

namespace qv {
namespace {

using nlohmann::json;
using namespace qv::testing;

// A valid profile line with `programs` as its "programs" member (raw JSON).
std::string lineWith(const std::string& programs) { return profileLineWith("programs", programs); }

class ProgramTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rules::cases::makeProgramTree(dir.path())); }
  std::string at(const std::string& rel) const { return dir.path() + rel; }
  TempDir dir;
};

// The table shared with the client's add path.
TEST_F(ProgramTree, SharedTableOfPrograms) {
  for (const auto& c : rules::cases::programTable) {
    SCOPED_TRACE(c.name);
    const std::string path = rules::cases::programPath(c, dir.path());
    Profile p;
    ASSERT_TRUE(decodeProfile(lineWith(json::array({path}).dump()), p).ok());
    ASSERT_EQ(p.Programs, std::vector<std::string>{path});
    Error e = validateDirect(p);
    if (!c.error) {
      EXPECT_TRUE(e.ok()) << e.text();
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.text().starts_with("программы без VPN: ")) << e.text();
    EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
  }
}

TEST_F(ProgramTree, TheListAsAWhole) {
  const std::string prog = at("/bin/prog");
  EXPECT_TRUE(rules::checkPrograms({}).empty());
  EXPECT_TRUE(rules::checkPrograms({prog, at("/Игры/игра")}).empty());
  EXPECT_NE(rules::checkPrograms({prog, at("/Игры/игра"), prog}).find("уже есть в списке"), std::string::npos);
  // The limit counts entries, whatever they are: a list one too long is
  // refused before any of its files is looked at.
  std::vector<std::string> many(rules::kMaxPrograms, prog);
  EXPECT_NE(rules::checkPrograms(many).find("уже есть"), std::string::npos);
  many.push_back(prog);
  EXPECT_EQ(rules::checkPrograms(many), "Программ может быть не больше 200");
  // A long path is quoted by its end, where the program's name is.
  const std::string deep = "/" + std::string(100, 'd') + "/игра";
  Profile p;
  p.Programs = {deep};
  Error e = validateDirect(p);
  EXPECT_NE(e.text().find(": «…" + std::string(51, 'd') + "/игра» не найден"), std::string::npos) << e.text();
}

// The checks of the profile come first; the programs' come after the
// sites'.
TEST_F(ProgramTree, InTheOrderOfTheChecks) {
  Profile p;
  ASSERT_TRUE(decodeProfile(lineWith(R"(["relative"])"), p).ok());
  EXPECT_EQ(validate(p).text(), "программы без VPN: «relative» — не полный путь к программе: он начинается с «/»");
  p.Host = "400::1";
  EXPECT_EQ(validate(p).text(), "нужен IPv6 Yggdrasil внутри 200::/7");
  p.Host = "200::1";
  p.Direct.domain = {"a..b"};
  EXPECT_TRUE(validate(p).text().starts_with("сайты без VPN: ")) << validate(p).text();
}

TEST(ProgramsMember, AsTheReaderTakesIt) {
  struct Case {
    const char* name;
    std::string programs;     // raw JSON
    const char* decodeError;  // a piece of the reader's error, or nullptr
    std::vector<std::string> want;
  } cases[] = {
      {"null", "null", nullptr, {}},
      {"empty", "[]", nullptr, {}},
      {"two", R"(["/a","/b"])", nullptr, {"/a", "/b"}},
      {"escapes", R"(["/\u0061\/b"])", nullptr, {"/a/b"}},
      {"a string for the member", R"("/a")", "into \"programs\", which takes an array of strings", {}},
      {"an object for the member", R"({"/a":1})", "into \"programs\", which takes an array of strings", {}},
      {"a number", "1", "into \"programs\", which takes an array of strings", {}},
      {"null in the list", R"(["/a",null])", "into an entry of \"programs\", which takes a string", {}},
      {"a number in the list", R"([1])", "into an entry of \"programs\", which takes a string", {}},
      {"a list in the list", R"([["/a"]])", "into an entry of \"programs\", which takes a string", {}},
      {"an object in the list", R"([{}])", "into an entry of \"programs\", which takes a string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    Error e = decodeProfile(lineWith(c.programs), p);
    if (c.decodeError) {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.text().find(c.decodeError), std::string::npos) << e.text();
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(p.Programs, c.want);
  }
  // A later member replaces an earlier one, a later null changes nothing,
  // and letter case is ignored as for every member of the record.
  Profile p;
  ASSERT_TRUE(decodeProfile(R"({"programs":["/a"],"Programs":["/b","/c"],"programs":null})", p).ok());
  EXPECT_EQ(p.Programs, (std::vector<std::string>{"/b", "/c"}));
}

// A request carries the whole new set as the profile line does; its other
// members are the record's and ignored there.
// A file system that does not answer (a FUSE mount, a hard NFS mount gone
// away) refuses the list within the bound instead of holding the session.
TEST(ProgramsCheck, AFileSystemThatDoesNotAnswerRefusesInTime) {
  auto slow = [](const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return std::string();
  };
  const auto t = std::chrono::steady_clock::now();
  const std::string why = checkProgramsWithin({"/usr/bin/curl"}, std::chrono::milliseconds(200), slow);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
  EXPECT_EQ(why, "файловая система не ответила за 1 с, пока проверялись пути программ");
  // An answer in time is the answer.
  auto refuse = [](const std::vector<std::string>&) { return std::string("нет"); };
  EXPECT_EQ(checkProgramsWithin({"/usr/bin/curl"}, std::chrono::milliseconds(2000), refuse), "нет");
  EXPECT_EQ(checkProgramsWithin({}, std::chrono::milliseconds(2000), slow), "");
}

TEST(ProgramsMember, InARequest) {
  Request r;
  ASSERT_TRUE(decodeRequest(R"({"request":"direct_change","programs":["/a"],"direct":{"domain":["b.ru"]}})", r).ok());
  EXPECT_EQ(r.name, "direct_change");
  EXPECT_EQ(r.body.Programs, std::vector<std::string>{"/a"});
  EXPECT_EQ(r.body.Direct.domain, std::vector<std::string>{"b.ru"});
  Request bad;
  EXPECT_FALSE(decodeRequest(R"({"request":"direct_change","programs":"/a"})", bad).ok());
}

// The programs' rules in tun.json: matched by the path of the executable
// (never by a name), before the UDP reject, and their names answered by the
// machine's own server.
TEST(ProgramsDocument, RulesInPlace) {
  Profile p;
  p.Host = "200::1";
  p.Port = 1080;
  p.Programs = {"/usr/bin/a", "/opt/b"};
  json doc = json::parse(encodeConfig(tunConfig(p, "192.0.2.53")));
  const json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["action"], "hijack-dns");
  EXPECT_EQ(rules[1], (json{{"action", "route"}, {"outbound", "direct"}, {"process_path", {"/usr/bin/a", "/opt/b"}}}));
  EXPECT_EQ(rules[2], (json{{"action", "reject"}, {"network", "udp"}}));
  EXPECT_EQ(doc["dns"]["rules"],
            (json::array({{{"action", "route"},
                           {"disable_cache", true},
                           {"process_path", {"/usr/bin/a", "/opt/b"}},
                           {"server", "direct-dns"}}})));
  EXPECT_EQ(doc["route"]["default_domain_resolver"], "direct-dns");
  EXPECT_EQ(doc["outbounds"][1], (json{{"tag", "direct"}, {"type", "direct"}}));
}

}  // namespace
}  // namespace qv
