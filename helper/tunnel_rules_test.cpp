/*
 * Lays routing rules in the sandbox's kernel, through routeIntoTunnel or the ip program, and
 * checks the result twice over: in the text of ip rule show and through the helper's own queries.
 * Rules of other shapes are laid at or near the same priorities to show which ones each removal
 * takes and which it leaves. The tests change the real rule tables of their network namespace, so
 * the fixture's sandbox check has to pass before a test body runs.
 */
#include "tunnel_rules.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

// The literals below are worked out from this index and must change with it: the guest rule sits
// at 20820 - 1 = 20819 and jumps to 20820 + 1 = 20821, the source rule sits at 20820 - 2 = 20818
// and looks up table 20820.
constexpr int kIndex = 20820;

std::string rules(const char* family) {
  return runCommand(nullptr, lookPath("ip"), {family, "rule", "show"}, Output::Capture).output;
}

// Counts places in the text, not whole lines, so a prefix such as "20819:" counts the rules at
// that priority whatever their shape.
int count(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The guest rule as ip lists it; before the router's rules exist its
// target is unresolved.
int ours(const std::string& text) {
  // regex_match needs the whole line to fit, so a rule with another originator or one more
  // selector is not counted.
  static const std::regex line(R"(^20819:\tnot from all iif lo goto 20821( \[unresolved\])? proto 81$)");
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += std::regex_match(l, line);
  return n;
}

// The source rule as ip lists it, for each family's TUN network.
const char kSource4[] = "20818:\tfrom 172.30.255.0/30 iif lo lookup 20820 proto 81";
// The host bits are zero because tunNetwork clears them before the rule is sent; both strings have
// to follow kTunAddress4 and kTunAddress6.
const char kSource6[] = "20818:\tfrom fdfe:7967:6700::/126 iif lo lookup 20820 proto 81";

class Guests : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so outside the sandbox no rule is
  // touched.
  void SetUp() override { ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox"; }
};

TEST_F(Guests, BothFamiliesGetTheRulesAndTheUndoTakesThemAway) {
  TunnelRouted g = routeIntoTunnel(kIndex);
  ASSERT_TRUE(g.err.ok()) << g.err.text();
  EXPECT_EQ(ours(rules("-4")), 1) << rules("-4");
  EXPECT_EQ(ours(rules("-6")), 1) << rules("-6");
  EXPECT_EQ(count(rules("-4"), kSource4), 1) << rules("-4");
  EXPECT_EQ(count(rules("-6"), kSource6), 1) << rules("-6");
  // The same four rules once more through matches, which compares the dumped header and attributes
  // instead of ip's text.
  for (HelperRule rule : {HelperRule::guest, HelperRule::source}) {
    EXPECT_TRUE(helperRulePresent(kIndex, rule, AF_INET));
    EXPECT_TRUE(helperRulePresent(kIndex, rule, AF_INET6));
  }
  EXPECT_TRUE(helperRulesPresent(kIndex));

  EXPECT_EQ(g.undo().text(), "<nil>");
  for (const char* fam : {"-4", "-6"}) {
    // Looked for by priority alone, so a rule left behind in a changed shape fails here too.
    EXPECT_EQ(count(rules(fam), "20819:"), 0) << rules(fam);
    EXPECT_EQ(count(rules(fam), "20818:"), 0) << rules(fam);
  }
  EXPECT_FALSE(helperRulesPresent(kIndex));
}

TEST_F(Guests, ALeftoverOfAKilledSessionIsTakenOverNotDoubled) {
  // Protocol 81 is part of the shape: without it matches would refuse this rule, and addRule would
  // lay a second one beside it.
  ASSERT_TRUE(runCommand(nullptr, lookPath("ip"), {"-4", "rule", "add", "pref", "20819", "not", "iif", "lo",
                                                   "goto", "20821", "protocol", "81"}, Output::Discard).err.ok());
  TunnelRouted g = routeIntoTunnel(kIndex);
  ASSERT_TRUE(g.err.ok()) << g.err.text();
  EXPECT_EQ(ours(rules("-4")), 1) << rules("-4");
  // The undo goes by shape and not by who laid the rule, so it removes the adopted one as well.
  EXPECT_EQ(g.undo().text(), "<nil>");
  EXPECT_EQ(count(rules("-4"), "20819:"), 0) << rules("-4");
}

// Recovery removes the rule by its exact shape: a rule of somebody else's at
// the same priority stays, whatever it does.
TEST_F(Guests, OnlyTheExactRuleIsRemoved) {
  const char* others[][8] = {
      {"-4", "rule", "add", "pref", "20819", "iif", "lo", "goto"},
      {"-4", "rule", "add", "pref", "20819", "not", "iif", "eth9"},
      {"-6", "rule", "add", "pref", "20819", "not", "iif", "lo"},
  };
  // The end of each row above, padded with null. The first row becomes "iif lo goto 20821", which
  // lacks the guest rule's inversion and its originator.
  const char* tails[][3] = {
      {"20821", nullptr, nullptr}, {"lookup", "100", nullptr}, {"lookup", "main", nullptr}};
  for (size_t i = 0; i < std::size(others); ++i) {
    std::vector<std::string> args(std::begin(others[i]) + 1, std::end(others[i]));
    args.insert(args.begin(), others[i][0]);
    for (const char* t : tails[i])
      if (t) args.push_back(t);
    ASSERT_TRUE(runCommand(nullptr, lookPath("ip"), args, Output::Discard).err.ok()) << i;
  }
  // Rules of other shapes at the source rule's place: one of another
  // network, one of another table.
  ASSERT_TRUE(runCommand(nullptr, lookPath("ip"), {"-4", "rule", "add", "pref", "20818", "from", "172.30.255.0/24",
                                                   "iif", "lo", "lookup", "20820", "protocol", "81"},
                         Output::Discard).err.ok());
  // Differs from the source rule only in having no "iif lo", so matches finds one attribute fewer
  // than the shape holds. The IPv4 rule before it has the same address bytes and fails on the
  // prefix length, 24 against 30.
  ASSERT_TRUE(runCommand(nullptr, lookPath("ip"), {"-6", "rule", "add", "pref", "20818", "from",
                                                   "fdfe:7967:6700::/126", "lookup", "20820", "protocol", "81"},
                         Output::Discard).err.ok());
  EXPECT_FALSE(helperRulesPresent(kIndex));
  // The undo is dropped, so the rules stay in place for removeHelperRules to find by shape.
  ASSERT_TRUE(routeIntoTunnel(kIndex).err.ok());
  int removed = -1;
  EXPECT_EQ(removeHelperRules(kIndex, &removed).text(), "<nil>");
  // Guest and source rule in each of the two families.
  EXPECT_EQ(removed, 4);
  EXPECT_EQ(count(rules("-4"), "20818:"), 1) << rules("-4");
  EXPECT_EQ(count(rules("-6"), "20818:"), 1) << rules("-6");
  EXPECT_EQ(count(rules("-4"), "20819:"), 2) << rules("-4");
  EXPECT_EQ(count(rules("-6"), "20819:"), 1) << rules("-6");
  EXPECT_EQ(ours(rules("-4") + rules("-6")), 0);
}

// What a router killed with SIGKILL leaves goes as the router's own start
// takes it away: every rule at its priorities, whatever it does; rules just
// outside them stay.
TEST_F(Guests, TheRoutersLeftoversAreEveryRuleAtItsPriorities) {
  // The first five lie within 20820 to 20830, both ends included; 20831 and 20818 lie outside. Two
  // share 20824: priorities lists that number twice, and each deletion by priority takes the first
  // rule there, so both go.
  const std::vector<std::vector<std::string>> add = {
      {"-4", "rule", "add", "pref", "20820", "uidrange", "0-0", "goto", "20830"},
      {"-4", "rule", "add", "pref", "20824", "not", "iif", "lo", "lookup", "20820"},
      {"-4", "rule", "add", "pref", "20824", "from", "0.0.0.0", "iif", "lo", "lookup", "20820"},
      {"-4", "rule", "add", "pref", "20830", "nop"},
      {"-6", "rule", "add", "pref", "20822", "not", "dport", "53", "lookup", "main", "suppress_prefixlength", "0"},
      {"-4", "rule", "add", "pref", "20831", "lookup", "100"},
      {"-6", "rule", "add", "pref", "20818", "lookup", "100"},
  };
  for (const auto& a : add) ASSERT_TRUE(runCommand(nullptr, lookPath("ip"), a, Output::Discard).err.ok()) << a[4];
  ASSERT_TRUE(routeIntoTunnel(kIndex).err.ok());
  // The helper's four rules, at 20818 and 20819, are below the range and not counted.
  EXPECT_EQ(routerLeftovers(kIndex), 5);
  int removed = -1;
  EXPECT_EQ(removeRouterLeftovers(kIndex, &removed).text(), "<nil>");
  EXPECT_EQ(removed, 5);
  EXPECT_EQ(routerLeftovers(kIndex), 0);
  const std::string left = rules("-4") + rules("-6");
  EXPECT_NE(left.find("20831:"), std::string::npos) << left;
  EXPECT_NE(left.find("20818:"), std::string::npos) << left;
  // One guest rule in each family. No rule exists at 20821 here, so ip may list their target as
  // unresolved, which the pattern in ours allows.
  EXPECT_EQ(ours(left), 2) << "the helper's own rule is not the router's: " << left;
}

}  // namespace
}  // namespace qv
