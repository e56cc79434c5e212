#include "watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace qv::testing;
using namespace std::chrono_literals;

namespace qv {
namespace {

// A stand-in for the user's proxy on loopback: answers every request with
// the line it is given, or stays silent when the line is empty.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  void answer(std::string line) {
    std::lock_guard lock(mu_);
    answer_ = std::move(line);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[512];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
      if (answer_.empty()) {
        held_.push_back(c);
        continue;
      }
      (void)!send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string answer_ = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string request_;
  std::vector<int> held_;
  std::thread thread_;
};

struct CheckCase {
  const char* name;
  std::string answer;  // empty: silent
  const char* error;   // nullptr: the path works
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ProxyAnswer) {
  const CheckCase& c = GetParam();
  FakeProxy proxy;
  proxy.answer(c.answer);
  Error e = checkProxy(proxy.address(), "check.example:443", 500ms);
  if (!c.error) {
    EXPECT_FALSE(e) << e.message();
  } else {
    EXPECT_EQ(e.text(), c.error);
  }
  EXPECT_EQ(proxy.request(), "CONNECT check.example:443 HTTP/1.1\r\nHost: check.example:443\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, Check,
    ::testing::Values(CheckCase{"Established", "HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
                      CheckCase{"Http10", "HTTP/1.0 200 OK\r\n\r\n", nullptr},
                      CheckCase{"BareStatus", "HTTP/1.1 200\r\n\r\n", nullptr},
                      CheckCase{"Forbidden", "HTTP/1.1 403 Access violation\r\n\r\n",
                                "прокси ответил: HTTP/1.1 403 Access violation"},
                      CheckCase{"BadGateway", "HTTP/1.1 502 Bad Gateway\r\n", "прокси ответил: HTTP/1.1 502 Bad Gateway"},
                      CheckCase{"TwoHundredLookalike", "HTTP/1.1 2000 x\r\n", "прокси ответил: HTTP/1.1 2000 x"},
                      CheckCase{"Silent", "", "прокси не ответил за 0 с"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckProxy, NobodyListening) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  Error e = checkProxy("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "x:443", 1s);
  EXPECT_NE(e.text().find("connection refused"), std::string::npos) << e.text();
}

TEST(CheckProxy, CancellationCutsItShort) {
  FakeProxy proxy;
  proxy.answer("");
  Cancellation cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Error e = checkProxy(proxy.address(), "x:443", 10s, &cancel);
  t.join();
  EXPECT_TRUE(e.is(canceledError()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// At most so many within any window: the oldest that leaves the window
// makes room for one more.
TEST(RateLimit, AtMostCountWithinTheWindow) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  RateLimit limit(RateBound{2, 10s});
  struct Step {
    std::chrono::seconds at;
    bool allowed;
  };
  for (const Step& step : {Step{0s, true}, Step{1s, true}, Step{2s, false}, Step{9s, false}, Step{10s, true},
                           Step{10s, false}, Step{11s, true}, Step{12s, false}, Step{30s, true}})
    EXPECT_EQ(limit.take(t0 + step.at), step.allowed) << "at " << step.at.count() << " s";
}

// What the helper holds to: a resume rebuilds at most three times a minute,
// and so often may a change cut a rebuilding attempt short.
TEST(RateLimit, TheSessionsBounds) {
  const WatchSettings s;
  EXPECT_EQ(s.resumes.count, 3);
  EXPECT_EQ(s.resumes.window, std::chrono::minutes(1));
  EXPECT_EQ(s.cuts.count, 3);
  EXPECT_EQ(s.cuts.window, std::chrono::minutes(1));
}

WatchSettings fast() {
  WatchSettings s;
  s.interval = 100ms;
  s.timeout = 200ms;
  s.failures = 2;
  s.settle = 50ms;
  s.retry = 50ms;
  s.resume = false;
  return s;
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) > 0;
}

TEST(PathWatch, SilentProxyIsADrop) {
  FakeProxy proxy;
  std::vector<std::string> said;
  PathWatch w(proxy.address(), "x:443", fast(), [&](const std::string& s) { said.push_back(s); });
  w.arm();
  EXPECT_FALSE(readable(w.dropFd(), 600ms)) << w.takeDrop();
  EXPECT_GE(w.checks(), 2u);
  proxy.answer("");
  ASSERT_TRUE(readable(w.dropFd(), 2s));
  EXPECT_EQ(w.takeDrop(), "прокси не отвечает через Yggdrasil: прокси не ответил за 0 с");
  EXPECT_FALSE(readable(w.dropFd(), 0ms));
}

// One failed check is no drop: the next one that succeeds clears it.
TEST(PathWatch, OneFailureIsNoDrop) {
  FakeProxy proxy;
  WatchSettings s = fast();
  s.failures = 3;
  s.retry = 200ms;
  PathWatch w(proxy.address(), "x:443", s, [](const std::string&) {});
  w.arm();
  proxy.answer("HTTP/1.1 503 busy\r\n\r\n");
  std::this_thread::sleep_for(150ms);
  proxy.answer("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_FALSE(readable(w.dropFd(), 800ms)) << w.takeDrop();
}

TEST(PathWatch, DisarmedChecksNothing) {
  FakeProxy proxy;
  proxy.answer("");
  PathWatch w(proxy.address(), "x:443", fast(), [](const std::string&) {});
  EXPECT_FALSE(readable(w.dropFd(), 500ms));
  EXPECT_EQ(w.checks(), 0u);
  w.arm();
  ASSERT_TRUE(readable(w.dropFd(), 2s));
  w.disarm();
  EXPECT_FALSE(readable(w.dropFd(), 0ms));
}

TEST(PathWatch, WithoutTheBusItSaysSoOnce) {
  FakeProxy proxy;
  WatchSettings s = fast();
  s.resume = true;
  s.busAddress = "unix:path=/nonexistent/bus";
  std::mutex mu;
  std::vector<std::string> said;
  {
    PathWatch w(proxy.address(), "x:443", s, [&](const std::string& line) {
      std::lock_guard lock(mu);
      said.push_back(line);
    });
    w.arm();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("выход из сна не отслеживается"), std::string::npos) << said[0];
}

// A link of the machine that comes or goes, a route that changes: the
// watch checks soon after, and a rebuild waiting between attempts hears of
// it. Needs the sandbox's own network namespace.
TEST(PathWatch, LinkChangesAreHeard) {
  ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
  FakeProxy proxy;
  WatchSettings s = fast();
  s.interval = 60s;
  PathWatch w(proxy.address(), "x:443", s, [](const std::string&) {});
  w.arm();
  std::this_thread::sleep_for(100ms);
  w.clearChanges();
  EXPECT_EQ(w.checks(), 0u);
  ASSERT_EQ(run({"ip", "link", "add", "wire", "type", "bridge"}), 0);
  EXPECT_TRUE(readable(w.changeFd(), 2s));
  EXPECT_TRUE(eventually([&] { return w.checks() >= 1; }, 2s));
  // Changes of the tunnel's own links are the session's own doing.
  w.clearChanges();
  ASSERT_EQ(run({"ip", "link", "add", "quorvane0", "type", "bridge"}), 0);
  EXPECT_FALSE(readable(w.changeFd(), 300ms));
  (void)run({"ip", "link", "del", "quorvane0"});
  (void)run({"ip", "link", "del", "wire"});
}

// A burst of changes of the machine's links while the path is rebuilt (the
// watch disarmed): only so many within the window make changeFd readable,
// which cuts a rebuilding attempt short, and the rest is told of once.
// Armed, every change is told at once. Needs the sandbox's own network
// namespace.
TEST(PathWatch, ChangesCutAttemptsWithinTheirBound) {
  ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
  FakeProxy proxy;
  WatchSettings s = fast();
  s.interval = 60s;
  s.cuts = RateBound{2, 60s};
  std::mutex mu;
  std::vector<std::string> said;
  PathWatch w(proxy.address(), "x:443", s, [&](const std::string& line) {
    std::lock_guard lock(mu);
    said.push_back(line);
  });
  int cut = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(run({"ip", "link", "add", "burst" + std::to_string(i), "type", "bridge"}), 0);
    if (readable(w.changeFd(), cut < 2 ? 5s : 300ms)) {
      ++cut;
      w.clearChanges();
    }
  }
  EXPECT_EQ(cut, 2);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "Quorvane: сеть меняется слишком часто; попытки восстановления больше не прерываются её "
                       "изменениями");
  }
  w.arm();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run({"ip", "link", "del", "burst" + std::to_string(i)}), 0);
    EXPECT_TRUE(readable(w.changeFd(), 5s)) << i;
    w.clearChanges();
  }
}

}  // namespace
}  // namespace qv
