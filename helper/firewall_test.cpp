#include "firewall.h"

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

// The listing nft gives for exactly the four lines of the ruleset; nft names
// priority -10 relative to the filter priority (0).
const char kListing[] =
    "table inet quorvane_client {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter - 10; policy accept;\n"
    "\t\tiifname \"quorvane0\" ct state established,related accept\n"
    "\t\tiifname \"quorvane0\" drop\n"
    "\t}\n"
    "}\n";

class ProtectOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)run({"nft", "flush", "ruleset"});
  }
  void TearDown() override { (void)run({"nft", "flush", "ruleset"}); }

  static CommandResult listTable() {
    return runCommand(nullptr, lookPath("nft"), {"list", "table", "inet", "quorvane_client"},
                      Output::Capture);
  }

  TempDir dir_;
};

TEST_F(ProtectOverlay, InstallsTheTableAndTheUndoRemovesIt) {
  ASSERT_EQ(std::string(kOverlayRuleset).size(), 277u);
  Protected p = protectOverlay();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  ASSERT_TRUE(p.undo);
  CommandResult listed = listTable();
  ASSERT_TRUE(listed.err.ok()) << listed.output;
  EXPECT_EQ(listed.output, kListing);

  p.undo();
  EXPECT_FALSE(listTable().err.ok());
  // Nothing else of the ruleset is left behind either.
  CommandResult all = runCommand(nullptr, lookPath("nft"), {"list", "ruleset"}, Output::Capture);
  EXPECT_EQ(all.output, "");
}

TEST_F(ProtectOverlay, WithoutNftRefusesToConnect) {
  SearchPath only(dir_.path(), SearchPath::Only);
  Protected p = protectOverlay();
  EXPECT_EQ(p.err.text(), "установите nftables: защита входящих соединений Yggdrasil недоступна");
  EXPECT_FALSE(p.undo);
}

// A table of that name is never the helper's to touch, whatever it holds.
TEST_F(ProtectOverlay, LeftoverTableIsRefusedAndLeftAlone) {
  const std::vector<std::vector<std::string>> leftovers[] = {
      {{"add", "table", "inet", "quorvane_client"}},
      {{"add", "table", "inet", "quorvane_client"},
       {"add", "chain", "inet", "quorvane_client", "admin"},
       {"add", "rule", "inet", "quorvane_client", "admin", "tcp", "dport", "22", "accept"}},
  };
  for (const auto& commands : leftovers) {
    for (const auto& c : commands) {
      std::vector<std::string> argv = {"nft"};
      argv.insert(argv.end(), c.begin(), c.end());
      ASSERT_EQ(run(argv), 0);
    }
    std::string before = listTable().output;
    Protected p = protectOverlay();
    EXPECT_EQ(p.err.text(),
              "осталась таблица quorvane_client; проверьте предыдущий сеанс перед повторным подключением");
    EXPECT_FALSE(p.undo);
    EXPECT_EQ(listTable().output, before);
    ASSERT_EQ(run({"nft", "delete", "table", "inet", "quorvane_client"}), 0);
  }
}

TEST_F(ProtectOverlay, RejectedRulesetReportsNftOutput) {
  // A stand-in for nft that finds no table, records what it was given and
  // rejects the ruleset the way nft words such failures.
  writeScript(dir_ / "nft",
              "echo \"$*\" >> \"" + dir_ / "calls" + "\"\n"
              "case \"$1\" in\n"
              "  list) echo 'Error: No such file or directory'; exit 1 ;;\n"
              "  -f) cat > \"" + dir_ / "stdin" + "\"\n"
              "      echo '/dev/stdin:2:1-5: Error: Could not process rule'\n"
              "      echo 'add chain inet quorvane_client input' >&2\n"
              "      exit 1 ;;\n"
              "esac\n"
              "exit 0\n");
  SearchPath fake(dir_.path());
  Protected p = protectOverlay();
  EXPECT_EQ(p.err.text(),
            "защита Yggdrasil: /dev/stdin:2:1-5: Error: Could not process rule\n"
            "add chain inet quorvane_client input\n: exit status 1");
  EXPECT_EQ(p.err.cause().text(), "exit status 1");
  EXPECT_FALSE(p.undo);
  EXPECT_EQ(readFile(dir_ / "stdin"), kOverlayRuleset);
  EXPECT_EQ(readFile(dir_ / "calls"), "list table inet quorvane_client\n-f -\n");
}

// Recovery deletes the table only when it is exactly the helper's: the
// listing that nft makes of the ruleset in a private namespace must match
// the table on the machine, line for line.
TEST_F(ProtectOverlay, InspectTellsTheHelpersTableFromOthers) {
  const std::string nft = lookPath("nft");
  EXPECT_EQ(inspectOverlayTable(nft).state, TableState::Absent);

  Protected p = protectOverlay();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  TableCheck own = inspectOverlayTable(nft);
  EXPECT_EQ(own.state, TableState::Own) << own.err.text();
  EXPECT_EQ(own.listing, kListing);
  // The expected listing was made elsewhere: the machine's ruleset holds the
  // one table and nothing of the check.
  CommandResult all = runCommand(nullptr, nft, {"list", "ruleset"}, Output::Capture);
  EXPECT_EQ(all.output, kListing);

  const std::vector<std::vector<std::string>> changes = {
      {"add", "rule", "inet", "quorvane_client", "input", "tcp", "dport", "22", "accept"},
      {"add", "chain", "inet", "quorvane_client", "extra"},
      {"delete", "rule", "inet", "quorvane_client", "input", "handle", "3"},
  };
  for (const auto& change : changes) {
    (void)run({"nft", "flush", "ruleset"});
    ASSERT_TRUE(protectOverlay().err.ok());
    std::vector<std::string> argv = {"nft"};
    argv.insert(argv.end(), change.begin(), change.end());
    ASSERT_EQ(run(argv), 0) << change[0] << " " << change[1];
    EXPECT_EQ(inspectOverlayTable(nft).state, TableState::Foreign) << change[0] << " " << change[1];
  }

  ASSERT_TRUE(removeOverlayTable(nft).ok());
  EXPECT_FALSE(listTable().err.ok());
  EXPECT_FALSE(removeOverlayTable(nft).ok());
}

}  // namespace
}  // namespace qv
