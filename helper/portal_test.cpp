/*
 * Exercises the captive-portal check in two layers. The first tests feed fixed text and bytes to
 * the pure functions that judge addresses, HTTP answers, DNS messages, peer URIs and /proc/net/tcp
 * tables. The SignInCheck tests then run the whole path, from name look-up to HTTP answer, against
 * a small nameserver and web servers bound to addresses the fixture adds to the loopback
 * interface, so they need the sandbox's own network and /etc/hosts. The answer() helper serves
 * both layers: it builds the messages for the parser tests and the replies of the live nameserver.
 */
#include "portal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace qv::testing;

namespace qv {
namespace {

TEST(SignInPage, NamedOnlyWhenItMayBeOpened) {
  const std::string longest = "http://portal.example/" + std::string(kSignInAddressMax - 22, 'a');
  const struct {
    const char* name;
    std::string address;
    bool named;
  } cases[] = {
      {"plain http", "http://portal.example/login?from=x", true},
      {"https", "https://192.168.1.1:8443/auth", true},
      {"scheme in capitals", "HTTP://portal.example/", true},
      {"at the limit", longest, true},
      {"one byte over", longest + "a", false},
      {"ftp", "ftp://portal.example/", false},
      {"javascript", "javascript:alert(1)", false},
      {"file", "file:///etc/passwd", false},
      {"no host", "http:///login", false},
      {"scheme only", "http://", false},
      {"a space", "http://portal.example/a b", false},
      {"a line end", "http://portal.example/\r\nx", false},
      {"not ASCII", "http://портал.example/", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namedPage(c.address), c.named ? c.address : std::string());
  }
}

TEST(SignInPage, OnlyTheExpectedBodyIsOnline) {
  SignInSettings s;
  s.url = "http://check.example/nm";
  s.expected = "NetworkManager is online";
  // The expected page follows from the kind of answer. A body or status that replaces the expected
  // one was served at the check's own address, so that address is the page. A redirect names its
  // target instead, and leaves the page empty when the target is missing or unusable, though the
  // answer is still Page. A 503 counts as Silent, since it does not show that a sign-in page
  // stands in the way.
  const struct {
    const char* name;
    long status;
    std::string body;
    const char* location;
    SignInAnswer answer;
    std::string page;
  } cases[] = {
      {"the body", 200, "NetworkManager is online", nullptr, SignInAnswer::Online, ""},
      {"the body and a line end", 200, "NetworkManager is online\n", nullptr, SignInAnswer::Online, ""},
      {"more after the body", 200, "NetworkManager is online, almost", nullptr, SignInAnswer::Page,
       "http://check.example/nm"},
      {"a page of the network", 200, "<html>Войдите по SMS</html>", nullptr, SignInAnswer::Page,
       "http://check.example/nm"},
      {"nothing", 204, "", nullptr, SignInAnswer::Page, "http://check.example/nm"},
      {"a redirect", 302, "", "http://wifi.example/login?mac=1", SignInAnswer::Page,
       "http://wifi.example/login?mac=1"},
      {"a redirect to https", 307, "", "https://wifi.example/", SignInAnswer::Page, "https://wifi.example/"},
      {"a redirect elsewhere", 302, "", "ftp://wifi.example/", SignInAnswer::Page, ""},
      {"a redirect to an over-long address", 302, "",
       ("http://wifi.example/" + std::string(kSignInAddressMax, 'a')).c_str(), SignInAnswer::Page, ""},
      {"a redirect without its target", 302, "", nullptr, SignInAnswer::Page, ""},
      {"network authentication required", 511, "", nullptr, SignInAnswer::Page, "http://check.example/nm"},
      {"held back", 403, "", nullptr, SignInAnswer::Page, "http://check.example/nm"},
      {"the server in trouble", 503, "", nullptr, SignInAnswer::Silent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInResult r = judgeSignIn(c.status, c.body, c.location, s);
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_EQ(r.page, c.page);
  }
}

// An answer as a resolver sends it: the question, then `records` (each a
// type and its data), every owner name a pointer to the question's name.
std::vector<unsigned char> answer(const std::vector<unsigned char>& query,
                                  const std::vector<std::pair<uint16_t, std::vector<unsigned char>>>& records,
                                  unsigned rcode = 0, bool truncated = false) {
  // The reply is the query with its header patched and records appended. This relies on the
  // question being the last thing in the query: anything after it would be read as the first
  // record.
  std::vector<unsigned char> m = query;
  // In the first flag byte 0x80 marks a response, 0x01 repeats recursion desired and 0x02 is the
  // truncation bit. The next byte holds recursion available (0x80) and, in its low four bits, the
  // response code, such as 3 for a name that does not exist.
  m[2] = static_cast<unsigned char>(0x81 | (truncated ? 0x02 : 0));
  m[3] = static_cast<unsigned char>(0x80 | rcode);
  // The answer count is a big-endian pair. With the high byte fixed at 0, up to 255 records can be
  // announced.
  m[6] = 0;
  m[7] = static_cast<unsigned char>(records.size());
  for (const auto& [type, data] : records) {
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts right
    // after the 12-byte header. Then come the type, class 1 (internet), a time to live of 60
    // seconds and the data length, whose high byte is 0, so a record's data must stay under 256
    // bytes.
    const unsigned char rr[] = {0xc0, 0x0c, static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                                0, 1, 0, 0, 0, 60, 0, static_cast<unsigned char>(data.size())};
    m.insert(m.end(), std::begin(rr), std::end(rr));
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

const std::vector<unsigned char> kFour = {192, 0, 2, 80};
const std::vector<unsigned char> kSix = {0x20, 0x01, 0x0d, 0xb8, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};

TEST(SignInLookUp, AnswersAreReadStrictly) {
  const std::vector<unsigned char> q = dnsQuery("network-test.example", 1, 0x4242);
  ASSERT_FALSE(q.empty());
  // A CNAME's data is a name; only the address records count.
  const std::vector<unsigned char> cname = {3, 'w', 'w', 'w', 0xc0, 0x0c};
  // The refused and truncated cases carry a good A record on purpose: the header alone has to make
  // the parser drop it. The bare query has the right id but lacks the response bit.
  const struct {
    const char* name;
    std::vector<unsigned char> msg;
    uint16_t id;
    std::vector<std::string> addresses;
  } cases[] = {
      {"an A record", answer(q, {{1, kFour}}), 0x4242, {"192.0.2.80"}},
      {"a CNAME and then both families", answer(q, {{5, cname}, {1, kFour}, {28, kSix}}), 0x4242,
       {"192.0.2.80", "2001:db8:80::80"}},
      {"another id", answer(q, {{1, kFour}}), 0x4243, {}},
      {"no such name", answer(q, {}, 3), 0x4242, {}},
      {"refused", answer(q, {{1, kFour}}, 5), 0x4242, {}},
      {"truncated", answer(q, {{1, kFour}}, 0, true), 0x4242, {}},
      {"the query itself", q, 0x4242, {}},
      {"an A record of the wrong length", answer(q, {{1, {192, 0, 2}}}), 0x4242, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnsAnswerAddresses(c.msg.data(), c.msg.size(), c.id), c.addresses);
  }
  // Cut anywhere, an answer is refused, never read past its end.
  const std::vector<unsigned char> whole = answer(q, {{5, cname}, {1, kFour}, {28, kSix}});
  // The header still announces three records in every cut that includes it. Cuts that fall after
  // the complete A record must also give nothing: addresses already read are discarded once the
  // rest proves malformed. The full length is left out because that message is valid.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_TRUE(dnsAnswerAddresses(whole.data(), n, 0x4242).empty()) << n;
}

TEST(SignInLookUp, QueriesOnlyForNames) {
  // A name may end in the root's dot, but the root alone, an empty label, a space, a backslash and
  // non-ASCII bytes are refused.
  EXPECT_FALSE(dnsQuery("network-test.debian.org", 28, 1).empty());
  EXPECT_FALSE(dnsQuery("network-test.debian.org.", 28, 1).empty());
  for (const char* bad : {"", ".", "a..b", "a b.example", "a\\.b", "\xd0\xb0.example"})
    EXPECT_TRUE(dnsQuery(bad, 1, 1).empty()) << bad;
  // DNS stores a label's length in six bits, so 63 bytes is the longest label and 64 is the first
  // length that must fail.
  EXPECT_TRUE(dnsQuery(std::string(64, 'a') + ".example", 1, 1).empty());
}

TEST(PeerConnections, OnlyEstablishedOnesCount) {
  // The fourth column is the state in hex: 0A listening, 01 established, 02 SYN sent, 06
  // time-wait. The inode is the tenth field of a row when split at white space, since pairs such
  // as tx_queue:rx_queue are joined by a colon; the header line's words do not line up with it.
  // Rows 1 and 3 are in state 01, which gives 1002 and 1004. The header and the garbage line must
  // be skipped without spoiling the rest.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0\n"
      "   1: 0200A8C0:D431 02007134:1D13 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0\n"
      "   2: 0200A8C0:D432 02007134:1D13 02 00000000:00000000 01:00000064 00000002     0        0 1003 1 0\n"
      "   3: 0200A8C0:D433 02007134:1D13 01 00000000:00000000 00:00000000 00000000     0        0 1004 1 0\n"
      "   4: 0200A8C0:D434 02007134:1D13 06 00000000:00000000 03:00000064 00000000     0        0 0 3 0\n"
      "garbage\n";
  EXPECT_EQ(establishedInodes(table), (std::vector<unsigned long>{1002, 1004}));
  EXPECT_TRUE(establishedInodes("").empty());
}

TEST(PeerDial, TheTcpPeersByHostAndPort) {
  // Six URIs give three peers, in order of first appearance. The scheme is matched without regard
  // to case, brackets around an IPv6 host are stripped, and a path or query after the port is
  // ignored. The repeated first peer is listed once, and the one without a port is dropped, as
  // there is nothing to dial.
  EXPECT_EQ(tcpPeers({"tcp://192.0.2.1:8363", "TLS://[2001:db8::1]:443?key=ab", "quic://192.0.2.2:443",
                      "tls://peer.example:7443/path", "tcp://192.0.2.1:8363", "tcp://no-port.example"}),
            (std::vector<PeerAddress>{{"192.0.2.1", 8363}, {"2001:db8::1", 443}, {"peer.example", 7443}}));
}

// --- the check against servers of the sandbox's own -------------------------

// A nameserver that answers A and AAAA questions for one name with fixed
// addresses, or with what `mode` says.
class Nameserver {
 public:
  enum Mode { Answer, NoSuchName, Silent };
  Nameserver(const char* addr, uint16_t port, Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // bind is recorded and the test runs on.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // The thread starts after the bind, so a question sent as soon as the constructor returns
    // waits in the socket's queue instead of being refused.
    thread_ = std::thread([this] { serve(); });
  }
  ~Nameserver() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // descriptor closed, so the thread cannot poll a closed or reused number. The join normally
    // takes no longer than one 50 ms poll.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes. The test also catches a failed recvfrom, whose -1 must not reach
      // the buffer arithmetic below.
      if (n < 12) continue;
      // Counted before the mode is looked at, so a Silent server's questions show up too.
      ++questions_;
      if (mode_ == Silent) continue;
      std::vector<unsigned char> q(buf, buf + n);
      // A question ends with two bytes of type and two of class, so the type sits four bytes from
      // the end: an A query ends in 00 01 00 01 and gives 1. This holds while the query carries
      // nothing after its question.
      const uint16_t type = static_cast<uint16_t>(q[n - 4] << 8 | q[n - 3]);
      std::vector<unsigned char> a;
      // The name asked for is not compared with anything. A question of a type other than A gets a
      // successful reply without records, which means that the name exists but has no such
      // address.
      if (mode_ == NoSuchName)
        a = answer(q, {}, 3);
      else if (type == 1)
        a = answer(q, {{1, {192, 0, 2, 80}}});
      else
        a = answer(q, {});
      (void)sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// An HTTP server that gives every connection one canned answer (or none,
// holding it open) and keeps what it was asked.
using WebServer = AnsweringServer;

class SignInCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so outside the sandbox neither
    // the interface nor /etc/hosts is touched.
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)run({"ip", "link", "set", "lo", "up"});
    // Each address has a role: .53 is the nameserver, .80 is what it answers with, and .99 is a
    // decoy that is reached only by a wrong route, such as the hosts file.
    for (const char* a : {"192.0.2.53/32", "192.0.2.80/32", "192.0.2.99/32"})
      (void)run({"ip", "addr", "add", a, "dev", "lo"});
    // The system's resolver would answer otherwise: the check must never
    // ask it.
    writeFile("/etc/hosts", "192.0.2.99 network-test.example\n", true);
    s_.url = "http://network-test.example/nm";
    s_.expected = "NetworkManager is online";
    // Shorter than the default of 5 seconds, because some cases wait until the time runs out.
    s_.timeout = 1500ms;
  }
  SignInSettings s_;
  Cancellation cancel_;
  const std::vector<std::string> servers_{"192.0.2.53"};
};

// The length is 25: the 24 bytes of the expected text and a line end, which the check must
// tolerate.
const char kOnline[] = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\nConnection: close\r\n\r\nNetworkManager is online\n";
const char kRedirect[] =
    "HTTP/1.1 302 Found\r\nLocation: http://wifi.example/login?from=check\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

TEST_F(SignInCheck, AsksTheNetworksNameserverAndNothingOfTheUsers) {
  Nameserver dns("192.0.2.53", 53, Nameserver::Answer);
  WebServer web("192.0.2.80", 80, kOnline);
  // One decoy catches two mistakes: both the hosts file and the proxy variable lead to .99. Its
  // redirect would also turn the result into Page.
  WebServer hosts("192.0.2.99", 80, kRedirect);
  // An environment's proxy is not the machine's own link.
  setenv("http_proxy", "http://192.0.2.99:80", 1);
  SignInResult r = checkSignIn(cancel_, s_, servers_);
  unsetenv("http_proxy");
  EXPECT_EQ(r.answer, SignInAnswer::Online) << r.detail;
  EXPECT_GE(dns.questions(), 1);
  // A plain GET: no agent, no cookie, nothing but what HTTP needs.
  EXPECT_EQ(web.request(), "GET /nm HTTP/1.1\r\nHost: network-test.example\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(hosts.request(), "");
}

TEST_F(SignInCheck, ARedirectNamesThePage) {
  Nameserver dns("192.0.2.53", 53, Nameserver::Answer);
  WebServer web("192.0.2.80", 80, kRedirect);
  SignInResult r = checkSignIn(cancel_, s_, servers_);
  EXPECT_EQ(r.answer, SignInAnswer::Page) << r.detail;
  EXPECT_EQ(r.page, "http://wifi.example/login?from=check");
}

// What cannot be resolved or reached says nothing, within the check's bound.
TEST_F(SignInCheck, NoAnswerSaysNothing) {
  // The cases fail at successive stages: the look-up is denied, the look-up hangs, the connection
  // is refused, the HTTP answer never comes. A null web means that no server is started, while an
  // empty string starts one that accepts and stays quiet.
  const struct {
    const char* name;
    Nameserver::Mode dns;
    const char* web;  // null: nobody listens
  } cases[] = {
      {"no such name", Nameserver::NoSuchName, kOnline},
      {"a nameserver that never answers", Nameserver::Silent, kOnline},
      {"nobody at the address", Nameserver::Answer, nullptr},
      {"a server that never answers", Nameserver::Answer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers live for one round of the loop, so their ports are released before the next
    // case binds them again.
    Nameserver dns("192.0.2.53", 53, c.dns);
    std::unique_ptr<WebServer> web;
    if (c.web) web = std::make_unique<WebServer>("192.0.2.80", 80, c.web);
    const auto started = std::chrono::steady_clock::now();
    SignInResult r = checkSignIn(cancel_, s_, servers_);
    EXPECT_EQ(r.answer, SignInAnswer::Silent) << r.detail;
    // The extra second allows for scheduling delays; the limit is 2.5 seconds with the fixture's
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, s_.timeout + 1s);
  }
}

TEST_F(SignInCheck, WithoutNameserversNothingIsAsked) {
  // Would be reached if an empty nameserver list made the check fall back to the system's
  // resolver, which finds .99 in /etc/hosts.
  WebServer hosts("192.0.2.99", 80, kRedirect);
  SignInResult r = checkSignIn(cancel_, s_, {});
  EXPECT_EQ(r.answer, SignInAnswer::Silent);
  EXPECT_EQ(hosts.request(), "");
}

TEST_F(SignInCheck, TheCancellationCutsItShort) {
  Nameserver dns("192.0.2.53", 53, Nameserver::Answer);
  WebServer web("192.0.2.80", 80, "");
  // Far above the 3 seconds allowed below, so that a quick return can be explained by the
  // cancellation and not by the timeout.
  s_.timeout = 20s;
  std::thread later([this] {
    std::this_thread::sleep_for(300ms);
    cancel_.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  SignInResult r = checkSignIn(cancel_, s_, servers_);
  // Joined before the test ends, as destroying a joinable std::thread terminates the process and
  // the thread still uses the fixture's cancel_.
  later.join();
  EXPECT_EQ(r.answer, SignInAnswer::Silent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A peer answers when something accepts the connection; a closed port, a
// name that does not resolve and a peer that never answers do not.
TEST_F(SignInCheck, APeerAnswersOnlyWhenItAccepts) {
  Nameserver dns("192.0.2.53", 53, Nameserver::Answer);
  WebServer web("192.0.2.80", 80, kOnline);
  // A literal address needs no look-up, so the empty nameserver list does no harm here.
  EXPECT_TRUE(peerAnswers(cancel_, {{"192.0.2.80", 80}}, {}, 53, 1s));
  // The first peer refuses and the second has to be resolved to .80 through the nameserver: one
  // failure must not settle the answer for the whole list.
  EXPECT_TRUE(peerAnswers(cancel_, {{"192.0.2.99", 9}, {"network-test.example", 80}}, servers_, 53, 1s));
  EXPECT_FALSE(peerAnswers(cancel_, {{"192.0.2.80", 9}}, {}, 53, 1s));
  // The nameserver is running but not passed in, so the name has nowhere to be looked up.
  EXPECT_FALSE(peerAnswers(cancel_, {{"nowhere.example", 80}}, {}, 53, 1s));
  // A peer whose connection is never answered: its SYNs are dropped.
  ASSERT_EQ(run({"nft", "add table inet qvdrop; add chain inet qvdrop in { type filter hook input priority 0; }; "
                        "add rule inet qvdrop in tcp dport 444 drop"}),
            0);
  const auto started = std::chrono::steady_clock::now();
  // Without the drop rule the kernel would refuse port 444 at once, as nobody listens there.
  // Dropping the SYN leaves the dial hanging until its own 500 ms run out.
  EXPECT_FALSE(peerAnswers(cancel_, {{"192.0.2.80", 444}}, {}, 53, 500ms));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the dial waited and was not refused, with 50 ms of slack; the upper
  // one shows that the timeout was kept.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  (void)run({"nft", "delete", "table", "inet", "qvdrop"});
}

// yggdrasil's peer connections as the session sees them: only a connection
// that is established counts, a listening socket never does.
TEST(PeerConnections, AProcessWithAnEstablishedConnection) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the kernel chose one; it is read back into `a` for the connect
  // below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_FALSE(holdsPeerConnection(getpid()));
  int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds before anything is accepted, because the kernel completes the handshake for a
  // connection waiting in the listener's backlog.
  ASSERT_EQ(connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(holdsPeerConnection(getpid()));
  close(out);
  int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(in);
  // Both ends are closed by now, so the process is back to its listener alone. This and the first
  // check assume that the test process holds no other established TCP connection.
  EXPECT_FALSE(holdsPeerConnection(getpid()));
  close(listener);
  // No process has the id -1; the answer must be a plain false.
  EXPECT_FALSE(holdsPeerConnection(-1));
}

}  // namespace
}  // namespace qv
