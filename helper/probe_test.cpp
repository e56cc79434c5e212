#include "probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace qv::testing;

namespace qv {
namespace {

TEST(ProxyAddress, BracketsHostsWithAColon) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"200:1:2::3", 1080, "[200:1:2::3]:1080"},
      {"::1", 2080, "[::1]:2080"},
      {"127.0.0.1", 3128, "127.0.0.1:3128"},
      {"proxy.example", 8080, "proxy.example:8080"},
      {"", 1, ":1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyAddress(c.host, c.port), c.want) << c.host;
}

// A key made by yggdrasil -genconf, with the address and public key that
// yggdrasil -address and -publickey print for it.
constexpr const char* kNodeKey =
    "bad2893b443e689e3191cac6042cd6890da95b15057cd8cdd9f17bce4a88df9c"
    "73f27d00836161226b55b7d2cb5471d60c1dccd51ba773c50b881627b2adf9b7";
constexpr const char* kNodeAddress = "201:3036:bfd:f27a:7b76:52a9:20b4:d2ae";
constexpr const char* kNodePublicKey = "73f27d00836161226b55b7d2cb5471d60c1dccd51ba773c50b881627b2adf9b7";

TEST(OverlayAddress, AsYggdrasilDerivesIt) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {kNodeKey, kNodeAddress},
      {std::string(kNodeKey).substr(0, 64) + "73F27D00836161226B55B7D2CB5471D60C1DCCD51BA773C50B881627B2ADF9B7",
       kNodeAddress},
      // A public key of all ones: its inverse starts with the ending zero,
      // no ones are counted and only zero bits follow.
      {std::string(128, 'f').substr(0, 64) + std::string(64, 'f'), "200::"},
      {std::string(127, 'a'), ""},
      {std::string(129, 'a'), ""},
      {std::string(127, 'a') + "g", ""},
      {"x" + std::string(127, 'a'), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayAddress(c.key), c.want) << c.key;
}

TEST(RefusalMessage, NamesTheNodeAndTheWayToLetItIn) {
  std::string text = refusalMessage(403, kNodeKey);
  EXPECT_NE(text.find("HTTP 403"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("--allow ") + kNodeAddress), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("--allow-key ") + kNodePublicKey), std::string::npos) << text;
  // The private half never appears.
  EXPECT_EQ(text.find(std::string(kNodeKey).substr(0, 64)), std::string::npos) << text;
  EXPECT_EQ(refusalMessage(407, "").find("--allow-key"), std::string::npos);
}

TEST(DecodeAnswer, FirstValueWithMembersOfAnyCase) {
  struct Case {
    std::string body;
    bool ok;
    std::string ip;
    bool isTor;
  } cases[] = {
      {R"({"IP":"198.51.100.7","IsTor":true})", true, "198.51.100.7", true},
      {R"({"ip":"2001:db8::1","istor":false,"Other":[1,2]})", true, "2001:db8::1", false},
      {R"({"Ip":"192.0.2.1","ISTOR":true} trailing junk {)", true, "192.0.2.1", true},
      {"  \n{\"IP\":\"192.0.2.1\"}{\"IP\":\"192.0.2.2\"}", true, "192.0.2.1", false},
      {R"({"IP":null,"IsTor":null})", true, "", false},
      {"null", true, "", false},
      {R"({"ip":"192.0.2.1","IP":"192.0.2.9"})", true, "192.0.2.9", false},
      {"", false, "", false},
      {R"({"IP":"192.0.2.1")", false, "", false},
      {R"({"IP":5})", false, "", false},
      {R"({"IsTor":"yes"})", false, "", false},
      {R"(["192.0.2.1"])", false, "", false},
      {"<html>503</html>", false, "", false},
  };
  for (const auto& c : cases) {
    ExitAnswer a;
    Error err = decodeAnswer(c.body, a);
    EXPECT_EQ(err.ok(), c.ok) << c.body << " -> " << err.text();
    if (c.ok) {
      EXPECT_EQ(a.ip, c.ip) << c.body;
      EXPECT_EQ(a.isTor, c.isTor) << c.body;
    }
  }
}

TEST(DecodeAnswer, OnlyTheFirst8192BytesCount) {
  std::string head = R"({"IP":"192.0.2.1","IsTor":true,"Pad":")";
  std::string fits = head + std::string(8192 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 8192u);
  ExitAnswer a;
  EXPECT_TRUE(decodeAnswer(fits + std::string(5000, ' '), a).ok());
  EXPECT_EQ(a.ip, "192.0.2.1");

  std::string overlong = head + std::string(8192, 'x') + "\"}";
  ExitAnswer b;
  Error err = decodeAnswer(overlong, b);
  EXPECT_EQ(err.message().rfind("parse error", 0), 0u) << err.text();
  // The message reaches the user: the body must not be quoted at length.
  EXPECT_LT(err.message().size(), 200u) << err.text();
}

// The overlay interface is a TUN link made in the sandbox, as the overlay
// daemon makes it, and brought up: its AF_PACKET entry is there all along.
// Nobody holds the TUN, so it has no carrier and gets no link-local address.
class WaitInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "quorvane0", "mode", "tun"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "quorvane0", "up"}), 0);
  }
  void TearDown() override { (void)run({"ip", "link", "del", "quorvane0"}); }

  // Starts the wait under an 8 s deadline, makes sure it is still waiting
  // after several ticks, runs `step` and tells whether the wait then ended
  // well within 2 s.
  static void endsAfter(const std::vector<std::string>& step, bool ends) {
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 8s);
    auto result = std::async(std::launch::async, [&] { return waitInterface(deadline.get()); });
    EXPECT_EQ(result.wait_for(700ms), std::future_status::timeout);
    ASSERT_EQ(run(step), 0);
    if (!ends) {
      EXPECT_EQ(result.wait_for(700ms), std::future_status::timeout);
      cancel.cancel();
    }
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    Error err = result.get();
    if (ends)
      EXPECT_TRUE(err.ok()) << err.text();
    else
      EXPECT_EQ(err.text(), "context canceled");
  }
};

TEST_F(WaitInterface, FirstAddressOfEitherFamilyEndsTheWait) {
  const std::vector<std::string> addresses[] = {
      {"ip", "-4", "addr", "add", "10.77.0.1/24", "dev", "quorvane0"},
      {"ip", "-6", "addr", "add", "200:1:2::3/7", "dev", "quorvane0", "nodad"},
  };
  for (const auto& add : addresses) {
    SCOPED_TRACE(add[1]);
    endsAfter(add, true);
    ASSERT_EQ(run({"ip", "addr", "flush", "dev", "quorvane0"}), 0);
  }
}

// The overlay daemon gives the link its address before it brings it up. In
// between, the kernel has no route through the link: a probe sent then leaves
// through the physical link with that link's address as its source and is
// lost to the overlay, so the wait goes on until the link is up.
TEST_F(WaitInterface, AddressOnALinkThatIsDownDoesNotEndIt) {
  ASSERT_EQ(run({"ip", "link", "set", "quorvane0", "down"}), 0);
  ASSERT_EQ(run({"ip", "-6", "addr", "add", "200:1:2::3/7", "dev", "quorvane0", "nodad"}), 0);
  endsAfter({"ip", "link", "set", "quorvane0", "up"}, true);
}

// Addresses that no connection leaves from: a link-local one, which every
// up link may get of its own, and a tentative one, still under duplicate
// address detection, which the kernel passes over when it picks a source.
TEST_F(WaitInterface, LinkLocalAddressDoesNotEndIt) {
  endsAfter({"ip", "-6", "addr", "add", "fe80::3/64", "dev", "quorvane0", "nodad"}, false);
}

TEST_F(WaitInterface, TentativeAddressDoesNotEndIt) {
  // A TUN link skips duplicate address detection; a veth with carrier runs
  // it, and with 30 solicitations the address stays tentative for 30 s.
  ASSERT_EQ(run({"ip", "link", "del", "quorvane0"}), 0);
  ASSERT_EQ(run({"ip", "link", "add", "quorvane0", "type", "veth", "peer", "name", "qvpeer0"}), 0);
  ASSERT_EQ(run({"sh", "-c",
                 "echo 1 > /proc/sys/net/ipv6/conf/quorvane0/accept_dad && "
                 "echo 30 > /proc/sys/net/ipv6/conf/quorvane0/dad_transmits && "
                 "ip link set qvpeer0 up && ip link set quorvane0 up"}),
            0);
  endsAfter({"ip", "-6", "addr", "add", "200:1:2::3/7", "dev", "quorvane0"}, false);
}

// The first look-up comes before any wait: with the address already there
// the wait succeeds even when the cancellation has fired already.
TEST_F(WaitInterface, AddressPresentEndsItAtOnce) {
  ASSERT_EQ(run({"ip", "addr", "add", "10.77.0.1/24", "dev", "quorvane0"}), 0);
  Cancellation cancel;
  cancel.cancel();
  EXPECT_TRUE(waitInterface(cancel).ok());
}

TEST_F(WaitInterface, EndsWithTheCancellationsError) {
  struct Case {
    std::string name;
    bool deadline;
    std::string want;
  } cases[] = {
      {"quorvane0", true, "context deadline exceeded"},  // exists, no address
      {"quorvane9", true, "context deadline exceeded"},  // does not exist
      {"quorvane0", false, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.want);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 500ms);
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([&] { std::this_thread::sleep_for(300ms); cancel.cancel(); });
    auto started = std::chrono::steady_clock::now();
    Error err = waitInterface(deadline.get(), c.name);
    auto took = std::chrono::steady_clock::now() - started;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(err.is(c.deadline ? deadlineExceededError() : canceledError()));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

// The exit-check stand-in behind a real tinyproxy, reached under the
// build-time host name: /etc/hosts (of the sandbox's /etc overlay) maps the
// name to ::1, and the throw-away CA is appended to the system trust store
// there, so the probe runs with its production target and trust settings.
class ProbeService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    dir_ = new TempDir();
    ASSERT_EQ(run({sourceDir() + "/tests/fakes/make_test_ca", dir_->path(), build::kExitCheckHost}), 0);
    writeFile("/etc/hosts", std::string("::1 ") + build::kExitCheckHost + "\n", true);
    writeFile("/etc/ssl/certs/ca-certificates.crt", readFile(*dir_ / "ca.pem"), true);
    // A second CA that nobody trusts, for the verification test.
    ASSERT_EQ(run({sourceDir() + "/tests/fakes/make_test_ca", *dir_ / "rogue", build::kExitCheckHost}), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void TearDown() override {
    proxy_.reset();
    service_.reset();
  }

  // Starts the service on [::1]:443 with extra command-line options.
  void startService(std::vector<std::string> options, const std::string& certDir = "") {
    std::string certs = certDir.empty() ? dir_->path() : certDir;
    std::vector<std::string> argv = {"python3", sourceDir() + "/tests/fakes/exit_check_service.py",
                                     "--listen", "::1", "--port", "443",
                                     "--cert", certs + "/server.pem", "--key", certs + "/server.key"};
    argv.insert(argv.end(), options.begin(), options.end());
    service_.emplace(argv, *dir_ / "service.out", *dir_ / "service.err");
    ASSERT_TRUE(eventually([&] { return readFile(*dir_ / "service.out").find("ready") != std::string::npos; }))
        << readFile(*dir_ / "service.err");
  }

  // `extra` lines go at the end of the proxy's configuration.
  void startProxy(const std::string& host, int port, const std::string& extra = "") {
    std::string conf = *dir_ / "tinyproxy.conf";
    ASSERT_EQ(run({sourceDir() + "/tests/fakes/tinyproxy_conf", conf, host, std::to_string(port)}), 0);
    if (!extra.empty()) writeFile(conf, readFile(conf) + extra);
    proxy_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, *dir_ / "proxy.out",
                   *dir_ / "proxy.err");
    ASSERT_TRUE(eventually([&] { return connectable(host, port); })) << readFile(*dir_ / "proxy.err");
  }

  // The service with `options` and the proxy on the loopback's `port` in
  // front of it, as the cases of a table start them.
  void startBehindProxy(const std::vector<std::string>& options, int port) {
    startService(options);
    startProxy("127.0.0.1", port);
  }
  // A case as its trace names it: the port and the service's options.
  static std::string caseName(const std::vector<std::string>& options, int port) {
    std::string name = std::to_string(port);
    for (const auto& o : options) name += " " + o;
    return name;
  }

  static bool connectable(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
  }

  // How many requests reached the service.
  int requests() const {
    std::string log = readFile(*dir_ / "service.err");
    int n = 0;
    for (size_t p = 0; (p = log.find("/api/ip\n", p)) != std::string::npos; ++p) ++n;
    return n;
  }

  static Profile profile(const std::string& host, int64_t port) {
    Profile p;
    p.Host = host;
    p.Port = port;
    return p;
  }

  static TempDir* dir_;
  std::optional<Background> service_;
  std::optional<Background> proxy_;
};

TempDir* ProbeService::dir_ = nullptr;

TEST_F(ProbeService, UsableAnswerThroughProxyOfEitherFamily) {
  struct Case {
    std::string proxyHost;
    int port;
    std::string isTor;
  } cases[] = {
      {"127.0.0.1", 1080, "false"},
      {"::1", 1080, "true"},
      {"::1", 2080, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyHost + " " + std::to_string(c.port) + " IsTor " + c.isTor);
    startService({"--ip", "2001:db8::7", "--is-tor", c.isTor, "--member", "Extra={\"a\":1}"});
    startProxy(c.proxyHost, c.port);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 8s);
    Error err = probe(deadline.get(), profile(c.proxyHost, c.port));
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(requests(), 1);
    TearDown();
  }
}

TEST_F(ProbeService, Port2080WithoutTorFailsAtOnce) {
  startService({"--ip", "198.51.100.7", "--is-tor", "false"});
  startProxy("127.0.0.1", 2080);
  Cancellation cancel;
  DeadlineCancellation deadline(cancel, 8s);
  Error err = probe(deadline.get(), profile("127.0.0.1", 2080));
  EXPECT_EQ(err.text(), "порт 2080 отвечает без Tor; проверьте VPS");
  EXPECT_FALSE(deadline.get().fired());
  EXPECT_EQ(requests(), 1);
}

// Answers that are never usable are retried every second until the deadline;
// the message then names the last failure ("<nil>" when the answer decoded
// but its status or address was wrong, even after an attempt whose transport
// failed) and carries the deadline as its cause. On the Tor port an answer
// without Tor ends the probe only when it is otherwise usable.
TEST_F(ProbeService, UnusableAnswersAreRetriedUntilTheDeadline) {
  struct Case {
    std::vector<std::string> options;
    int port;
    std::string lastError;  // the %v part of the message
  } cases[] = {
      {{"--status", "503"}, 1080, "<nil>"},
      {{"--ip", "not-an-address"}, 1080, "<nil>"},
      {{"--ip", "fe80::1%eth0"}, 1080, "<nil>"},
      {{"--huge"}, 1080, "parse error"},
      {{"--status", "503", "--is-tor", "false"}, 2080, "<nil>"},
      {{"--ip", "not-an-address", "--is-tor", "false"}, 2080, "<nil>"},
      {{"--status", "503", "--drop-first", "1"}, 1080, "<nil>"},
      {{"--drop-first", "9"}, 1080, "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caseName(c.options, c.port));
    startBehindProxy(c.options, c.port);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 2500ms);
    Error err = probe(deadline.get(), profile("127.0.0.1", c.port));
    EXPECT_TRUE(err.is(deadlineExceededError())) << err.text();
    const std::string prefix = "нет ответа через прокси: ";
    ASSERT_EQ(err.message().rfind(prefix, 0), 0u) << err.text();
    if (c.lastError == "<nil>") {
      EXPECT_EQ(err.text(), prefix + "<nil> (context deadline exceeded)");
    } else {
      EXPECT_NE(err.message().find(c.lastError, prefix.size()), std::string::npos) << err.text();
      EXPECT_TRUE(err.message().ends_with(" (context deadline exceeded)")) << err.text();
    }
    EXPECT_GE(requests(), 2);
    EXPECT_LE(requests(), 4);
    TearDown();
  }
}

// A proxy that refuses this node (an allow list without it, or a password
// the client does not have) answers the same on every retry: the probe ends
// on the first refusal, telling the user which node to let in on the VPS.
TEST_F(ProbeService, RefusedTunnelEndsTheProbeAtOnce) {
  const std::string key = kNodeKey;
  struct Case {
    std::string name;
    std::string proxyConf;
    long status;
  } cases[] = {
      {"address not allowed", "Allow 192.0.2.1\n", 403},
      {"password wanted", "BasicAuth someone secret\n", 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startService({"--ip", "198.51.100.7"});
    startProxy("127.0.0.1", 1080, c.proxyConf);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 8s);
    Profile p = profile("127.0.0.1", 1080);
    p.PrivateKey = key;
    auto began = std::chrono::steady_clock::now();
    Error err = probe(deadline.get(), p);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(deadline.get().fired());
    EXPECT_FALSE(err.is(deadlineExceededError())) << err.text();
    EXPECT_EQ(err.text(), refusalMessage(c.status, key));
    EXPECT_NE(err.text().find("HTTP " + std::to_string(c.status)), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(kNodeAddress), std::string::npos) << err.text();
    EXPECT_EQ(requests(), 0);
    TearDown();
  }
}

TEST_F(ProbeService, TransportFailuresCarryLibcurlTexts) {
  struct Case {
    std::string name;
    bool proxy;
    bool rogueCert;
    std::string want;
  } cases[] = {
      {"no proxy listening", false, false, "Couldn't connect to server"},
      {"certificate of an untrusted CA", true, true, "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startService({}, c.rogueCert ? *dir_ / "rogue" : "");
    if (c.proxy) startProxy("127.0.0.1", 1080);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 1500ms);
    Error err = probe(deadline.get(), profile("127.0.0.1", 1080));
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.text();
    EXPECT_TRUE(err.is(deadlineExceededError())) << err.text();
    TearDown();
  }
}

// The 15 s bound is on the TLS handshake alone: a proxy that takes longer than
// that to open its tunnel (an exit that first builds a Tor circuit) is still
// within the 18 s that the request as a whole may take.
TEST_F(ProbeService, SlowTunnelIsBoundOnlyByTheRequestTimeout) {
  startService({"--ip", "198.51.100.7"});
  proxy_.emplace(std::vector<std::string>{"python3", sourceDir() + "/tests/fakes/slow_tunnel_proxy.py",
                                          "--listen", "127.0.0.1", "--port", "1080", "--delay", "15.5"},
                 *dir_ / "proxy.out", *dir_ / "proxy.err");
  ASSERT_TRUE(eventually([&] { return readFile(*dir_ / "proxy.out").find("ready") != std::string::npos; }))
      << readFile(*dir_ / "proxy.err");
  Cancellation cancel;
  DeadlineCancellation deadline(cancel, 30s);
  Error err = probe(deadline.get(), profile("127.0.0.1", 1080));
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(requests(), 1);
}

TEST_F(ProbeService, CancellationAbortsARequestInFlight) {
  startService({"--delay", "30"});
  startProxy("127.0.0.1", 1080);
  Cancellation cancel;
  auto result = std::async(std::launch::async, [&] { return probe(cancel, profile("127.0.0.1", 1080)); });
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  auto firedAt = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(result.wait_for(8s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - firedAt;
  EXPECT_LT(took, 1s);
  Error err = result.get();
  EXPECT_TRUE(err.is(canceledError())) << err.text();
  EXPECT_EQ(err.message().rfind("нет ответа через прокси: ", 0), 0u) << err.text();
  EXPECT_TRUE(err.message().ends_with(" (context canceled)")) << err.text();
}

// The check's one request: what the service answers now, or why there is
// no usable answer, at once and without a retry; a service that is slow to
// answer costs the check's time and no more.
TEST_F(ProbeService, AskExitMakesOneRequestWithinItsTime) {
  struct Case {
    std::vector<std::string> options;
    int port;
    std::string ip;
    bool isTor;
    std::string error;  // a part of it
  } cases[] = {
      {{"--ip", "203.0.113.2", "--is-tor", "false"}, 1080, "203.0.113.2", false, ""},
      // The Tor flag is told, not judged: the check shows it.
      {{"--ip", "2001:db8::7", "--is-tor", "true"}, 1080, "2001:db8::7", true, ""},
      {{"--ip", "203.0.113.2", "--is-tor", "false"}, 2080, "203.0.113.2", false, ""},
      {{"--status", "503"}, 1080, "", false, "служба проверки ответила HTTP 503"},
      {{"--ip", "not-an-address"}, 1080, "", false, "служба проверки не назвала адрес"},
      {{"--delay", "5"}, 1080, "", false, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caseName(c.options, c.port));
    startBehindProxy(c.options, c.port);
    Cancellation cancel;
    DeadlineCancellation deadline(cancel, 1500ms);
    auto began = std::chrono::steady_clock::now();
    ExitSeen seen = askExit(deadline.get(), profile("127.0.0.1", c.port));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    if (c.error.empty()) {
      EXPECT_FALSE(seen.err) << seen.err.text();
      EXPECT_EQ(seen.answer.ip, c.ip);
      EXPECT_EQ(seen.answer.isTor, c.isTor);
    } else {
      EXPECT_NE(seen.err.text().find(c.error), std::string::npos) << seen.err.text();
    }
    EXPECT_EQ(requests(), 1);
    TearDown();
  }
}

}  // namespace
}  // namespace qv
