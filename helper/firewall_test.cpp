#include "firewall.h"

#include <gtest/gtest.h>

#include <memory>

#include "command.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

// The listing nft gives for exactly the seven lines of the ruleset; nft
// names priority -10 relative to the filter priority (0).
const char kListing[] =
    "table inet quorvane_client {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter - 10; policy accept;\n"
    "\t\tiifname \"quorvane0\" ct state established,related accept\n"
    "\t\tiifname \"quorvane0\" drop\n"
    "\t}\n"
    "\n"
    "\tchain forward {\n"
    "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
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
  Protected p = protectOverlay();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  ASSERT_TRUE(p.undo);
  CommandResult listed = listTable();
  ASSERT_TRUE(listed.err.ok()) << listed.output;
  EXPECT_EQ(listed.output, kListing);

  EXPECT_EQ(p.undo().text(), "<nil>");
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

// A stand-in for nft that records its calls in `log` and passes them to the
// real nft, failing "delete" instead when `failDelete` is set.
std::string recordingNft(const std::string& real, const std::string& log, bool failDelete) {
  return "echo \"$*\" >> \"" + log + "\"\n" +
         (failDelete ? "if [ \"$1\" = delete ]; then echo 'Error: Could not process rule' >&2; exit 1; fi\n"
                     : "") +
         "exec \"" + real + "\" \"$@\"\n";
}

// The undo runs the nft that installed the table: a program that the search
// path offers later, the user's for instance, is never run as root.
TEST_F(ProtectOverlay, UndoRunsTheNftThatInstalledTheTable) {
  const std::string real = lookPath("nft");
  TempDir first, later;
  writeScript(first / "nft", recordingNft(real, first / "calls", false));
  writeScript(later / "nft", recordingNft(real, later / "calls", false));
  Protected p;
  {
    SearchPath fake(first.path());
    p = protectOverlay();
  }
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  SearchPath other(later.path());
  EXPECT_EQ(p.undo().text(), "<nil>");
  EXPECT_EQ(readFile(first / "calls"),
            "list table inet quorvane_client\n-f -\ndelete table inet quorvane_client\n");
  EXPECT_EQ(readFile(later / "calls"), "");
  EXPECT_FALSE(listTable().err.ok());
}

// A table that could not be deleted is a change the teardown failed to put
// back, and the undo says so; one that somebody else deleted first is not.
TEST_F(ProtectOverlay, FailedRemovalIsReportedUnlessTheTableIsGone) {
  struct Case {
    const char* name;
    bool goneBefore;
    std::string undo;
  } cases[] = {
      {"table still there", false, "не удалена таблица quorvane_client: exit status 1"},
      {"table deleted by hand", true, "<nil>"},
  };
  const std::string real = lookPath("nft");
  writeScript(dir_ / "nft", recordingNft(real, dir_ / "calls", true));
  SearchPath fake(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protected p = protectOverlay();
    ASSERT_TRUE(p.err.ok()) << p.err.text();
    if (c.goneBefore) {
      ASSERT_EQ(run({real, "delete", "table", "inet", "quorvane_client"}), 0);
    }
    Error undone = p.undo();
    EXPECT_EQ(undone.text(), c.undo);
    EXPECT_EQ(listTable().err.ok(), !c.goneBefore);
    (void)run({real, "delete", "table", "inet", "quorvane_client"});
  }
}

// A service that the machine publishes by destination NAT to a container
// (here a network namespace behind a veth pair) is forwarded, not delivered
// locally. The overlay (a namespace on the other end of a veth named
// quorvane0) must not reach it while the table is there, and reaches it
// again once the undo has run; connections opened from the machine and from
// the container into the overlay keep working meanwhile.
class ForwardedService : public ProtectOverlay {
 protected:
  void SetUp() override {
    ProtectOverlay::SetUp();
    for (const char* ns : {"qvmesh", "qvbox"}) ASSERT_EQ(run({"ip", "netns", "add", ns}), 0);
    for (const char* ns : {"", "qvmesh", "qvbox"}) {
      // Without duplicate address detection the addresses are usable at once.
      ASSERT_EQ(inNs(ns, {"sh", "-c",
                          "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && "
                          "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad"}),
                0);
    }
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "quorvane0", "type", "veth", "peer", "name", "mesh0", "netns", "qvmesh"},
        {"ip", "link", "add", "qvbox0", "type", "veth", "peer", "name", "eth0", "netns", "qvbox"},
        {"ip", "addr", "add", "200::1/64", "dev", "quorvane0", "nodad"},
        {"ip", "addr", "add", "fd00::1/64", "dev", "qvbox0", "nodad"},
        {"ip", "link", "set", "quorvane0", "up"},
        {"ip", "link", "set", "qvbox0", "up"},
        {"ip", "-n", "qvmesh", "addr", "add", "200::2/64", "dev", "mesh0", "nodad"},
        {"ip", "-n", "qvmesh", "link", "set", "mesh0", "up"},
        {"ip", "-n", "qvmesh", "link", "set", "lo", "up"},
        {"ip", "-n", "qvbox", "addr", "add", "fd00::2/64", "dev", "eth0", "nodad"},
        {"ip", "-n", "qvbox", "link", "set", "eth0", "up"},
        {"ip", "-n", "qvbox", "link", "set", "lo", "up"},
        {"ip", "-n", "qvbox", "-6", "route", "add", "default", "via", "fd00::1"},
        {"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"},
    };
    for (const auto& argv : setup) ASSERT_EQ(run(argv), 0) << argv[0] << " " << argv[1] << " " << argv[2];
    writeFile(dir_ / "nat.nft",
              "add table ip6 qvtest_nat\n"
              "add chain ip6 qvtest_nat prerouting { type nat hook prerouting priority -100; }\n"
              "add rule ip6 qvtest_nat prerouting iifname \"quorvane0\" tcp dport 8080 dnat to [fd00::2]:8080\n"
              // The container's own connections leave under the machine's
              // address, as container runtimes arrange it.
              "add chain ip6 qvtest_nat postrouting { type nat hook postrouting priority 100; }\n"
              "add rule ip6 qvtest_nat postrouting oifname \"quorvane0\" masquerade\n");
    ASSERT_EQ(run({"nft", "-f", dir_ / "nat.nft"}), 0);

    services_.emplace_back(listener("qvbox", 8080));   // the published service
    services_.emplace_back(listener("", 8081));        // a service of the machine itself
    services_.emplace_back(listener("qvmesh", 9000));  // a service in the overlay
    ASSERT_TRUE(eventually([&] { return reaches("qvbox", "fd00::2", 8080); }));
    ASSERT_TRUE(eventually([&] { return reaches("", "::1", 8081); }));
    ASSERT_TRUE(eventually([&] { return reaches("qvmesh", "200::2", 9000); }));
  }
  void TearDown() override {
    services_.clear();
    for (const char* ns : {"qvmesh", "qvbox"}) (void)run({"ip", "netns", "delete", ns});
    (void)run({"ip", "link", "delete", "quorvane0"});
    (void)run({"ip", "link", "delete", "qvbox0"});
    ProtectOverlay::TearDown();
  }

  static int inNs(const std::string& ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(argv);
  }

  std::unique_ptr<Background> listener(const std::string& ns, int port) {
    std::vector<std::string> argv = {
        "python3", "-c",
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET6)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('::', int(sys.argv[1])))\n"
        "s.listen(16)\n"
        "while True:\n"
        "    s.accept()[0].close()\n",
        std::to_string(port)};
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return std::make_unique<Background>(argv, "/dev/null", "/dev/null");
  }

  // Whether a TCP connection from namespace `ns` (the machine when empty) to
  // addr:port is accepted within a second.
  static bool reaches(const std::string& ns, const std::string& addr, int port) {
    return inNs(ns, {"python3", "-c",
                     "import socket, sys\n"
                     "socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close()\n",
                     addr, std::to_string(port)}) == 0;
  }

  std::vector<std::unique_ptr<Background>> services_;
};

TEST_F(ForwardedService, ClosedToTheOverlayWhileProtected) {
  // Without the table the overlay reaches both services: the checks below
  // would prove nothing otherwise.
  ASSERT_TRUE(reaches("qvmesh", "200::1", 8080));
  ASSERT_TRUE(reaches("qvmesh", "200::1", 8081));
  ASSERT_TRUE(reaches("qvbox", "200::2", 9000));

  Protected p = protectOverlay();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  EXPECT_FALSE(reaches("qvmesh", "200::1", 8080)) << "the forwarded service is open to the overlay";
  EXPECT_FALSE(reaches("qvmesh", "200::1", 8081)) << "the machine's service is open to the overlay";
  EXPECT_TRUE(reaches("", "200::2", 9000)) << "the machine cannot open a connection into the overlay";
  EXPECT_TRUE(reaches("qvbox", "200::2", 9000)) << "the container cannot open a connection into the overlay";

  EXPECT_EQ(p.undo().text(), "<nil>");
  EXPECT_TRUE(reaches("qvmesh", "200::1", 8080));
  EXPECT_TRUE(reaches("qvmesh", "200::1", 8081));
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
