#include "block.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "command.h"
#include "process.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

// Each case runs in the test sandbox's own network namespace, with a dummy
// link that stands for the machine's physical one: what it is given leaves
// the machine, and nothing ever answers from there.
class Block : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)run({"nft", "flush", "ruleset"});
    // A TUN link held open by the test and never read: up, with carrier,
    // and every packet routed into it goes nowhere.
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "wire");
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0);
    ASSERT_EQ(run({"ip", "link", "set", "wire", "up"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.168.7.2/24", "dev", "wire"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "fd00:7::2/64", "dev", "wire", "nodad"}), 0);
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", "192.168.7.1"}), 0);
    ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", "fd00:7::1"}), 0);
    // As rootless containers set it: every user may bind DHCP's ports.
    ASSERT_EQ(run({"sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0"}), 0);
    nft_ = lookPath("nft");
    ASSERT_FALSE(nft_.empty());
  }
  void TearDown() override {
    (void)run({"nft", "flush", "ruleset"});
    if (tun_ >= 0) close(tun_);
  }

  CommandResult list() { return runCommand(nullptr, nft_, {"list", "table", "inet", "quorvane_block"}, Output::Capture); }

  std::string nft_;
  int tun_ = -1;
};

// What one probe sends: from `uid`, over `type` (SOCK_RAW: a neighbour
// solicitation with the hop limit `hops`, sent by a user who holds
// CAP_NET_RAW, as a network daemon that runs as its own user does), from the
// port `sport` when given, to addr:port. An address may name its link
// after "%", as link-local and multicast addresses of IPv6 need.
struct Probe {
  uid_t uid;
  const char* addr;
  int port;
  int type;
  int sport = 0;
  int hops = 0;
};

// Keeps CAP_NET_RAW across the change of uid, for the raw probe.
bool keepRawCapability(uid_t uid) {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  const unsigned raw = 1u << CAP_NET_RAW;
  data[0].effective = data[0].permitted = raw;
  return syscall(SYS_capset, &head, data) == 0;
}

// Whether the probe's packet is refused at once: a UDP or raw send fails,
// a TCP connect fails instead of waiting for an answer that the dummy link
// never brings. Runs in a child that takes the uid.
bool refused(const Probe& probe) {
  pid_t pid = fork();
  if (pid == 0) {
    const uid_t uid = probe.uid;
    if (probe.type == SOCK_RAW) {
      if (!keepRawCapability(uid)) _exit(3);
    } else if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) {
      _exit(3);
    }
    std::string addr = probe.addr;
    unsigned scope = 0;
    if (size_t at = addr.find('%'); at != std::string::npos) {
      scope = if_nametoindex(addr.substr(at + 1).c_str());
      addr.resize(at);
    }
    sockaddr_storage ss{};
    socklen_t len;
    auto* six = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* four = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET6, addr.c_str(), &six->sin6_addr) == 1) {
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(static_cast<uint16_t>(probe.port));
      six->sin6_scope_id = scope;
      len = sizeof *six;
    } else {
      inet_pton(AF_INET, addr.c_str(), &four->sin_addr);
      four->sin_family = AF_INET;
      four->sin_port = htons(static_cast<uint16_t>(probe.port));
      len = sizeof *four;
    }
    if (probe.type == SOCK_RAW) {
      int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6);
      if (fd < 0) _exit(4);
      int hops = probe.hops;
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
      nd_neighbor_solicit ns{};
      ns.nd_ns_type = ND_NEIGHBOR_SOLICIT;
      inet_pton(AF_INET6, "fd00:7::1", &ns.nd_ns_target);
      six->sin6_port = 0;
      ssize_t n = sendto(fd, &ns, sizeof ns, 0, reinterpret_cast<sockaddr*>(&ss), len);
      _exit(n < 0 ? 1 : 0);
    }
    int fd = socket(ss.ss_family, probe.type | SOCK_NONBLOCK, 0);
    if (fd < 0) _exit(4);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (probe.sport) {
      sockaddr_storage from{};
      from.ss_family = ss.ss_family;
      if (ss.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(static_cast<uint16_t>(probe.sport));
      else
        reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(static_cast<uint16_t>(probe.sport));
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0) _exit(5);
    }
    if (probe.type == SOCK_DGRAM) {
      ssize_t n = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
      _exit(n < 0 ? 1 : 0);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) _exit(0);
    if (errno != EINPROGRESS) _exit(1);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) _exit(0);  // still waiting: it left
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    _exit(soErr != 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "probe child failed: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct Case {
  const char* name;
  bool localNetwork;
  uid_t uid;
  const char* addr;
  int port;
  int type;
  bool refused;
  int sport = 0;
  int hops = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kUser = 65534;

class BlockRules : public Block, public ::testing::WithParamInterface<Case> {};

TEST_P(BlockRules, DecideWhatLeaves) {
  const Case& c = GetParam();
  BlockInstalled b = installBlock(nft_, c.localNetwork);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(refused(Probe{c.uid, c.addr, c.port, c.type, c.sport, c.hops}), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, BlockRules,
    ::testing::Values(
        Case{"UserTcpOut", false, kUser, "198.51.100.9", 443, SOCK_STREAM, true},
        Case{"UserUdpOut", false, kUser, "198.51.100.9", 443, SOCK_DGRAM, true},
        Case{"UserTcp6Out", false, kUser, "2001:db8::9", 443, SOCK_STREAM, true},
        Case{"UserUdp6Out", false, kUser, "2001:db8::9", 443, SOCK_DGRAM, true},
        Case{"UserDnsOut", false, kUser, "198.51.100.9", 53, SOCK_DGRAM, true},
        Case{"RootLeaves", false, 0, "198.51.100.9", 443, SOCK_STREAM, false},
        Case{"RootUdpLeaves", false, 0, "2001:db8::9", 9, SOCK_DGRAM, false},
        Case{"LoopbackStays", false, kUser, "127.0.0.1", 9, SOCK_DGRAM, false},
        Case{"LocalNetworkOff", false, kUser, "192.168.7.50", 80, SOCK_STREAM, true},
        Case{"LocalNetworkOn", true, kUser, "192.168.7.50", 80, SOCK_STREAM, false},
        Case{"LocalNetworkOnUdp6", true, kUser, "fd00:7::50", 5000, SOCK_DGRAM, false},
        Case{"LocalNetworkOnTenNet", true, kUser, "10.1.2.3", 80, SOCK_STREAM, false},
        Case{"LocalDnsRefusedEvenOn", true, kUser, "192.168.7.1", 53, SOCK_DGRAM, true},
        Case{"LocalDnsTcpRefusedEvenOn", true, kUser, "192.168.7.1", 53, SOCK_STREAM, true},
        Case{"LocalDotRefusedEvenOn", true, kUser, "fd00:7::1", 853, SOCK_STREAM, true},
        Case{"LocalNetworkOnStillNoInternet", true, kUser, "198.51.100.9", 80, SOCK_STREAM, true},
        // The overlay only through its own link: before "quorvane0" exists
        // the default route would carry even root's probe to the proxy.
        Case{"RootOverlayOutsideItsLink", false, 0, "200::1", 1080, SOCK_STREAM, true},
        Case{"UserOverlayOutsideItsLink", true, kUser, "203:1::2", 1080, SOCK_DGRAM, true},
        // DHCP and neighbour discovery only as the link's own housekeeping:
        // any user may send from DHCP's ports here.
        Case{"DhcpBroadcast", false, kUser, "255.255.255.255", 67, SOCK_DGRAM, false, 68},
        Case{"DhcpToTheLocalServer", false, kUser, "192.168.7.1", 67, SOCK_DGRAM, false, 68},
        Case{"DhcpPortsToTheInternet", false, kUser, "198.51.100.9", 67, SOCK_DGRAM, true, 68},
        Case{"DhcpPortsToTheInternetLocalOn", true, kUser, "198.51.100.9", 67, SOCK_DGRAM, true, 68},
        Case{"Dhcp6ToTheServersGroup", false, kUser, "ff02::1:2%wire", 547, SOCK_DGRAM, false, 546},
        Case{"Dhcp6ToALinkLocalServer", false, kUser, "fe80::1%wire", 547, SOCK_DGRAM, false, 546},
        Case{"Dhcp6PortsToTheInternet", false, kUser, "2001:db8::9", 547, SOCK_DGRAM, true, 546},
        Case{"Dhcp6PortsToAUniqueLocal", false, kUser, "fd00:7::1", 547, SOCK_DGRAM, true, 546},
        Case{"NeighbourSolicitation", false, kUser, "ff02::1:ff00:1%wire", 0, SOCK_RAW, false, 0, 255},
        Case{"NeighbourSolicitationLinkLocal", false, kUser, "fe80::1%wire", 0, SOCK_RAW, false, 0, 255},
        Case{"NeighbourMessageRouted", false, kUser, "2001:db8::9", 0, SOCK_RAW, true, 0, 255},
        Case{"NeighbourMessageWrongHopLimit", false, kUser, "ff02::1:ff00:1%wire", 0, SOCK_RAW, true, 0, 64},
        // Multicast of the local network stays within the link, as IPv6's.
        Case{"Mdns", true, kUser, "224.0.0.251", 5353, SOCK_DGRAM, false},
        Case{"Llmnr", true, kUser, "224.0.0.252", 5355, SOCK_DGRAM, false},
        Case{"Ssdp", true, kUser, "239.255.255.250", 1900, SOCK_DGRAM, false},
        Case{"RoutedMulticast", true, kUser, "233.252.0.1", 5000, SOCK_DGRAM, true},
        Case{"AdminScopedMulticast", true, kUser, "239.1.2.3", 5000, SOCK_DGRAM, true},
        Case{"SiteMulticast6", true, kUser, "ff05::1:3%wire", 547, SOCK_DGRAM, true},
        Case{"LinkMulticast6", true, kUser, "ff02::fb%wire", 5353, SOCK_DGRAM, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Block, InstallsChecksAndRemoves) {
  BlockInstalled b = installBlock(nft_, true);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_FALSE(b.adopted);
  BlockCheck c = inspectBlock(nft_);
  EXPECT_EQ(c.state, BlockState::Own);
  EXPECT_TRUE(c.localNetwork);
  EXPECT_FALSE(removeBlock(nft_)) << "removal";
  EXPECT_FALSE(list().err.ok());
  EXPECT_NE(run({"nft", "list", "table", "bridge", "quorvane_block"}), 0);
  EXPECT_EQ(inspectBlock(nft_).state, BlockState::Absent);
}

// The table of an earlier session is the helper's own: it is replaced in one
// transaction, with the setting of the new session.
TEST_F(Block, AdoptsAndReplacesAnOwnTable) {
  ASSERT_FALSE(installBlock(nft_, false).err);
  BlockInstalled b = installBlock(nft_, true);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_TRUE(b.adopted);
  BlockCheck c = inspectBlock(nft_);
  EXPECT_EQ(c.state, BlockState::Own);
  EXPECT_TRUE(c.localNetwork);
}

// The expected listings come from nft's interactive mode, which keeps a
// history in its home: the checks of every connection must leave nothing in
// root's home.
TEST_F(Block, ChecksLeaveNothingInTheHome) {
  char home[] = "/tmp/qv-home-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const char* before = std::getenv("HOME");
  const std::string saved = before ? before : "";
  ASSERT_EQ(setenv("HOME", home, 1), 0);
  BlockInstalled b = installBlock(nft_, true);
  BlockCheck c = inspectBlock(nft_);
  if (before) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_FALSE(b.err) << b.err.text();
  EXPECT_EQ(c.state, BlockState::Own);
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

TEST_F(Block, ForeignTableIsRefusedAndLeft) {
  ASSERT_EQ(run({"nft", "add", "table", "inet", "quorvane_block"}), 0);
  ASSERT_EQ(run({"nft", "add", "chain", "inet", "quorvane_block", "admin"}), 0);
  const std::string before = list().output;
  BlockInstalled b = installBlock(nft_, false);
  EXPECT_EQ(b.err.text(),
            "таблица inet quorvane_block установлена не Quorvane и оставлена; посмотрите её: "
            "nft list table inet quorvane_block");
  EXPECT_EQ(list().output, before);
  EXPECT_EQ(inspectBlock(nft_).state, BlockState::Foreign);
}

// The bridge's half of the block is checked and refused like the inet one,
// and named.
TEST_F(Block, ForeignBridgeTableIsRefusedAndLeft) {
  ASSERT_EQ(run({"nft", "add", "table", "bridge", "quorvane_block"}), 0);
  ASSERT_EQ(run({"nft", "add", "chain", "bridge", "quorvane_block", "admin"}), 0);
  BlockInstalled b = installBlock(nft_, true);
  EXPECT_EQ(b.err.text(),
            "таблица bridge quorvane_block установлена не Quorvane и оставлена; посмотрите её: "
            "nft list table bridge quorvane_block");
  EXPECT_FALSE(list().err.ok()) << "the inet table was installed beside a foreign bridge table";
  BlockCheck c = inspectBlock(nft_);
  EXPECT_EQ(c.state, BlockState::Foreign);
  EXPECT_EQ(c.foreign, "bridge");
}

// One of the two tables deleted by hand: what is left is still the
// helper's own, adopted and completed by the next session, removed by the
// next removal.
TEST_F(Block, OneTableAloneIsStillOwn) {
  for (const char* family : {"inet", "bridge"}) {
    ASSERT_FALSE(installBlock(nft_, false).err);
    ASSERT_EQ(run({"nft", "delete", "table", family, "quorvane_block"}), 0);
    EXPECT_EQ(inspectBlock(nft_).state, BlockState::Own) << family;
    BlockInstalled b = installBlock(nft_, false);
    EXPECT_FALSE(b.err) << b.err.message();
    EXPECT_TRUE(b.adopted) << family;
    ASSERT_EQ(run({"nft", "delete", "table", family, "quorvane_block"}), 0);
    EXPECT_FALSE(removeBlock(nft_)) << family;
    EXPECT_FALSE(blockPresent(nft_)) << family;
  }
}

// A block kept across an upgrade of the package (the previous release's
// one table, exactly as it loaded it) is still the helper's own: adopted and
// replaced by the next connection, removed by the next removal. One rule
// changed in it makes it somebody else's.
TEST_F(Block, ThePreviousReleasesTableIsStillOwn) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local network on" : "local network off");
    std::ifstream in(std::string(QV_TESTDATA) + (local ? "/block-previous-local.nft" : "/block-previous.nft"));
    std::stringstream previous;
    previous << in.rdbuf();
    ASSERT_FALSE(previous.str().empty());
    ASSERT_TRUE(runCommand(nullptr, nft_, {"-f", "-"}, Output::Discard, previous.str()).err.ok());
    BlockCheck c = inspectBlock(nft_);
    EXPECT_EQ(c.state, BlockState::Own);
    EXPECT_EQ(c.localNetwork, local);
    BlockInstalled b = installBlock(nft_, !local);
    EXPECT_FALSE(b.err) << b.err.message();
    EXPECT_TRUE(b.adopted);
    EXPECT_EQ(run({"nft", "list", "table", "bridge", "quorvane_block"}), 0) << "not replaced by both tables";
    EXPECT_FALSE(removeBlock(nft_));

    std::string changed = previous.str();
    const std::string rule = "add rule inet quorvane_block output meta skuid 0 accept\n";
    ASSERT_NE(changed.find(rule), std::string::npos);
    changed.replace(changed.find(rule), rule.size(), "add rule inet quorvane_block output meta skuid 1000 accept\n");
    ASSERT_TRUE(runCommand(nullptr, nft_, {"-f", "-"}, Output::Discard, changed).err.ok());
    EXPECT_EQ(inspectBlock(nft_).state, BlockState::Foreign);
    ASSERT_EQ(run({"nft", "delete", "table", "inet", "quorvane_block"}), 0);
  }
}

TEST_F(Block, LoadFailureIsAPlainMessage) {
  TempDir dir;
  writeScript(dir.path() + "/nft",
              "case \"$1\" in -f) echo 'Error: Could not process rule: No such file or directory' >&2; exit 1;; "
              "-s|list) exit 1;; esac; exit 0\n");
  BlockInstalled b = installBlock(dir.path() + "/nft", false);
  EXPECT_EQ(b.err.text(),
            "не удалось включить блокировку интернета без VPN: Error: Could not process rule: No such file or "
            "directory\n: exit status 1");
  EXPECT_FALSE(list().err.ok());
}

// nft that loads the block without one of its rules, as an nft or kernel
// that does not know a rule may: the load succeeds, the table lists
// otherwise than the ruleset. Every other call is the real nft's.
class DroppingNft : public Block {
 protected:
  std::string dropping() {
    const std::string path = dir_.path() + "/nft";
    writeScript(path, "if [ \"$1\" = -f ]; then\n"
                      "  sed '0,/ct direction reply accept/{/ct direction reply accept/d}' | " + nft_ + " \"$@\"\n"
                      "  exit $?\n"
                      "fi\n"
                      "exec " + nft_ + " \"$@\"\n");
    return path;
  }
  TempDir dir_;
};

TEST_F(DroppingNft, ATableThatListsOtherwiseIsRemovedAndRefused) {
  BlockInstalled b = installBlock(dropping(), false);
  EXPECT_EQ(b.err.text(), "блокировка интернета без VPN не проверена: в ядре не те правила, что загружены");
  EXPECT_FALSE(b.adopted);
  EXPECT_FALSE(list().err.ok()) << "the table was left: " << list().output;
  // What the wrapper loads is the table less one rule.
  ASSERT_TRUE(runCommand(nullptr, dropping(), {"-f", "-"}, Output::Capture, blockRuleset(false)).err.ok());
  const std::string listed = list().output;
  size_t replies = 0;
  for (size_t at = 0; (at = listed.find("ct direction reply accept", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 1u) << listed;
}

TEST_F(DroppingNft, AReplacementThatListsOtherwiseIsRefused) {
  ASSERT_FALSE(installBlock(nft_, true).err);
  BlockInstalled b = installBlock(dropping(), true);
  EXPECT_EQ(b.err.text(), "блокировка интернета без VPN не проверена: в ядре не те правила, что загружены");
  EXPECT_NE(inspectBlock(nft_).state, BlockState::Own);
}

// The sign-in window: the web's two ports anywhere but the overlay, DNS to
// the network's own nameservers, nothing else, for the machine's own
// programs; the local network's setting changes none of it.
struct WindowCase {
  const char* name;
  const char* addr;
  int port;
  int type;
  bool refused;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class SignInWindow : public Block, public ::testing::WithParamInterface<WindowCase> {};

const std::vector<std::string> kNameservers{"192.168.7.1", "fd00:7::1"};

TEST_P(SignInWindow, LetsThroughOnlyTheWayToTheSignInPage) {
  const WindowCase& c = GetParam();
  ASSERT_FALSE(installBlock(nft_, false).err);
  ASSERT_FALSE(openSignIn(nft_, kNameservers, std::chrono::seconds(60)));
  EXPECT_EQ(refused({kUser, c.addr, c.port, c.type}), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SignInWindow,
    ::testing::Values(WindowCase{"Https", "198.51.100.9", 443, SOCK_STREAM, false},
                      WindowCase{"Http6", "2001:db8::9", 80, SOCK_STREAM, false},
                      WindowCase{"HttpOnTheLocalNetwork", "192.168.7.1", 80, SOCK_STREAM, false},
                      WindowCase{"OtherPort", "198.51.100.9", 8080, SOCK_STREAM, true},
                      WindowCase{"UdpToTheWebsPort", "198.51.100.9", 443, SOCK_DGRAM, true},
                      WindowCase{"NameserverUdp", "192.168.7.1", 53, SOCK_DGRAM, false},
                      WindowCase{"NameserverTcp6", "fd00:7::1", 53, SOCK_STREAM, false},
                      WindowCase{"NameserverOtherPort", "192.168.7.1", 5353, SOCK_DGRAM, true},
                      WindowCase{"NameserverDot", "192.168.7.1", 853, SOCK_STREAM, true},
                      WindowCase{"OtherNameserver", "198.51.100.9", 53, SOCK_DGRAM, true},
                      WindowCase{"OverlayStaysClosed", "200::1", 443, SOCK_STREAM, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel ends the window by itself: nothing of the helper is needed.
TEST_F(Block, TheSignInWindowEndsByItself) {
  ASSERT_FALSE(installBlock(nft_, false).err);
  ASSERT_FALSE(openSignIn(nft_, kNameservers, std::chrono::seconds(1)));
  EXPECT_FALSE(refused({kUser, "198.51.100.9", 443, SOCK_STREAM}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(refused({kUser, "198.51.100.9", 443, SOCK_STREAM}));
  EXPECT_TRUE(refused({kUser, "192.168.7.1", 53, SOCK_DGRAM}));
}

// An open window is no change of the table's own rules: the block's check
// still knows it, a new session's load replaces it closed, and a close
// ends it at once.
TEST_F(Block, AnOpenWindowIsStillTheOwnTable) {
  ASSERT_FALSE(installBlock(nft_, false).err);
  ASSERT_FALSE(openSignIn(nft_, kNameservers, std::chrono::seconds(60)));
  EXPECT_NE(list().output.find("expires"), std::string::npos) << list().output;
  EXPECT_EQ(inspectBlock(nft_).state, BlockState::Own);
  BlockInstalled again = installBlock(nft_, false);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_TRUE(again.adopted);
  EXPECT_TRUE(refused({kUser, "198.51.100.9", 443, SOCK_STREAM}));
  ASSERT_FALSE(openSignIn(nft_, kNameservers, std::chrono::seconds(60)));
  EXPECT_FALSE(closeSignIn(nft_));
  EXPECT_TRUE(refused({kUser, "198.51.100.9", 443, SOCK_STREAM}));
  EXPECT_EQ(list().output.find("expires"), std::string::npos) << list().output;
  // Without the block there is nothing to close.
  ASSERT_FALSE(removeBlock(nft_));
  EXPECT_FALSE(closeSignIn(nft_));
}

TEST(SignInElements, OnlyAddressesReachNft) {
  const std::string s =
      signInElements({"192.0.2.53", "2001:0db8::0053", "192.0.2.1 } ; add rule x", "", "fe80::1%eth0"},
                     std::chrono::seconds(300));
  EXPECT_EQ(s,
            "flush set inet quorvane_block signin_ports\n"
            "flush set inet quorvane_block signin_dns4\n"
            "flush set inet quorvane_block signin_dns6\n"
            "add element inet quorvane_block signin_ports { 80 timeout 300s, 443 timeout 300s }\n"
            "add element inet quorvane_block signin_dns4 { 192.0.2.53 timeout 300s }\n"
            "add element inet quorvane_block signin_dns6 { 2001:db8::53 timeout 300s }\n");
  EXPECT_EQ(signInElements({}, std::chrono::seconds(5)).find("dns4 {"), std::string::npos);
}

// The check counts what the block stopped of non-root programs, by family:
// root's packets and what the local network lets through are not counted,
// and a table that has counted is still the helper's own.
TEST_F(Block, CountsWhatItStoppedOfNonRootProgramsByFamily) {
  ASSERT_FALSE(installBlock(nft_, true).err);
  BlockCounts none = readBlockCounts(nft_, std::chrono::seconds(5));
  ASSERT_FALSE(none.err) << none.err.text();
  EXPECT_TRUE(none.present);
  EXPECT_EQ(none.ipv4, 0);
  EXPECT_EQ(none.ipv6, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused(Probe{kUser, "198.51.100.9", 443, SOCK_DGRAM}));
  EXPECT_TRUE(refused(Probe{kUser, "2001:db8::9", 443, SOCK_DGRAM}));
  EXPECT_TRUE(refused(Probe{kUser, "192.168.7.1", 53, SOCK_DGRAM}));  // DNS of the local network: stopped
  EXPECT_FALSE(refused(Probe{kUser, "192.168.7.50", 80, SOCK_DGRAM}));  // the local network: let through
  EXPECT_TRUE(refused(Probe{0, "200::1", 1080, SOCK_DGRAM}));           // root's, outside the overlay's link
  EXPECT_FALSE(refused(Probe{0, "198.51.100.9", 443, SOCK_DGRAM}));     // root's own way out
  BlockCounts c = readBlockCounts(nft_, std::chrono::seconds(5));
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.ipv4, 4);
  EXPECT_EQ(c.ipv6, 1);
  BlockCheck own = inspectBlock(nft_);
  EXPECT_EQ(own.state, BlockState::Own) << own.listing;
  // A new session starts counting afresh.
  ASSERT_FALSE(installBlock(nft_, true).err);
  EXPECT_EQ(readBlockCounts(nft_, std::chrono::seconds(5)).ipv4, 0);
  ASSERT_FALSE(removeBlock(nft_));
  BlockCounts gone = readBlockCounts(nft_, std::chrono::seconds(5));
  EXPECT_FALSE(gone.present);
  EXPECT_FALSE(gone.err);
}

TEST(BlockRuleset, OneTransactionThatReplaces) {
  for (bool local : {false, true}) {
    std::string r = blockRuleset(local);
    EXPECT_EQ(r.rfind("add table inet quorvane_block\ndelete table inet quorvane_block\nadd table inet "
                      "quorvane_block\n",
                      0),
              0u);
    EXPECT_EQ(r.find("quorvane_client"), std::string::npos);
    EXPECT_NE(r.find("meta skuid 0 accept"), std::string::npos);
    EXPECT_EQ(r.find("ip daddr { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/24") !=
                  std::string::npos,
              local);
    EXPECT_NE(r.find("add table bridge quorvane_block\ndelete table bridge quorvane_block\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
