#include "watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
class FakeProxy : public AnsweringServer {
 public:
  FakeProxy() : AnsweringServer("127.0.0.1", 0, "HTTP/1.1 200 Connection established\r\n\r\n") {}
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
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

// 2000 begins with 200, so comparing the first three digits alone would let it pass. Silent
// expects 0 seconds because the message shows the 500 ms limit in whole seconds.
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
  // The kernel picked this port and nobody listens on it now, so connecting is refused.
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
  // Well above the 100 ms before the cancellation and well below the 10 s limit, so a check that
  // sat out its limit fails here.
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

// A proxy that falls silent right after a check is noticed within about 100 + 200 + 50 + 200 = 550
// ms, inside the 2 s the tests allow. With resume off no bus is needed.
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

// What the helper watches with: a check every 4 s, and a path broken after
// two failed checks in a row, so that a silent drop is noticed within 20 s.
TEST(PathWatch, TheSessionsSettings) {
  const WatchSettings s;
  EXPECT_EQ(s.interval, 4s);
  EXPECT_EQ(s.failures, 2);
  EXPECT_LT(s.interval + s.timeout + (s.failures - 1) * (s.retry + s.timeout), 20s);
}

// The checks follow one another an interval apart, the first one interval
// after the arm.
TEST(PathWatch, ChecksAnIntervalApart) {
  FakeProxy proxy;
  WatchSettings s = fast();
  s.interval = 150ms;
  PathWatch w(proxy.address(), "x:443", s, [](const std::string&) {});
  const auto armed = std::chrono::steady_clock::now();
  w.arm();
  ASSERT_TRUE(eventually([&] { return w.checks() >= 3; }, 5s));
  // The n-th check begins n intervals after the arm at the earliest, however
  // late this thread looks.
  const uint64_t made = w.checks();
  EXPECT_GE(std::chrono::steady_clock::now() - armed, static_cast<int>(made) * s.interval);
  EXPECT_FALSE(readable(w.dropFd(), 0ms)) << w.takeDrop();
}

// The path counts as broken at the failed check that makes the stated
// number in a row, not one earlier and not one later.
TEST(PathWatch, BrokenAfterExactlyTheStatedFailures) {
  for (int failures : {1, 2, 3}) {
    SCOPED_TRACE(failures);
    FakeProxy proxy;
    proxy.answer("HTTP/1.1 503 busy\r\n\r\n");
    WatchSettings s = fast();
    s.interval = 20ms;
    s.retry = 20ms;
    s.failures = failures;
    PathWatch w(proxy.address(), "x:443", s, [](const std::string&) {});
    w.arm();
    ASSERT_TRUE(readable(w.dropFd(), 5s));
    EXPECT_EQ(w.takeDrop(), "прокси не отвечает через Yggdrasil: прокси ответил: HTTP/1.1 503 busy");
    // A drop ends the checking: the count is the one at the drop.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w.checks(), static_cast<uint64_t>(failures));
  }
}

TEST(PathWatch, SilentProxyIsADrop) {
  FakeProxy proxy;
  std::vector<std::string> said;
  PathWatch w(proxy.address(), "x:443", fast(), [&](const std::string& s) { said.push_back(s); });
  w.arm();
  // The streamed takeDrop() runs only when the expectation fails, so a passing run does not clear
  // anything.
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
  // The first check, about 100 ms after arm(), meets the 503. The reply changes at 150 ms, so the
  // retry near 300 ms succeeds after one failure of the three needed.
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
  // The drop has not been taken, so disarm() alone must make the descriptor quiet again.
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
    // Time for two or three checks, so a line repeated with each of them would show in the count.
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("выход из сна не отслеживается"), std::string::npos) << said[0];
}

// A private system bus in the sandbox's /run, where the watch looks for
// the system's, with the logind stand-in on it.
class SleepSignal {
 public:
  SleepSignal() {
    mkdir("/run/dbus", 0755);
    bus_ = spawn({"dbus-daemon", "--system", "--nofork", "--nopidfile"}, -1, -1);
    if (!eventually([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }, 10s)) return;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    logind_ = spawn({"python3", sourceDir() + "/tests/fakes/logind_standin.py"}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    ready_ = line() == "ready";
  }
  ~SleepSignal() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    for (pid_t p : {logind_, bus_}) {
      if (p <= 0) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  // PrepareForSleep(true) for "sleep", (false) for "resume"; true once sent.
  bool send(const char* word) {
    std::fprintf(to_, "%s\n", word);
    std::fflush(to_);
    return line() == "sent";
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (out < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  std::string line() {
    char buf[64];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return {};
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  pid_t bus_ = -1, logind_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

// The machine going to sleep is not a resume: nothing is rebuilt until the
// wake-up, which counts at once. Needs the sandbox's own /run.
TEST(PathWatch, OnlyTheWakeUpIsAResume) {
  ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
  SleepSignal logind;
  ASSERT_TRUE(logind.ready()) << "no bus or logind stand-in";
  FakeProxy proxy;
  WatchSettings s = fast();
  s.interval = 60s;
  s.resume = true;
  std::vector<std::string> said;
  std::mutex mu;
  PathWatch w(proxy.address(), "x:443", s, [&](const std::string& line) {
    std::lock_guard lock(mu);
    said.push_back(line);
  });
  w.arm();
  // The subscription is made on the watch's own thread: a resume that is
  // heard proves it is in place.
  bool heard = false;
  for (int i = 0; i < 50 && !heard; ++i) {
    ASSERT_TRUE(logind.send("resume"));
    heard = readable(w.dropFd(), 100ms);
  }
  ASSERT_TRUE(heard) << "the watch never heard a resume";
  EXPECT_EQ(w.takeDrop(), "система вышла из сна");
  // A resume sent more than once above is heard by now.
  do w.clearChanges();
  while (readable(w.changeFd(), 200ms));
  w.arm();

  ASSERT_TRUE(logind.send("sleep"));
  EXPECT_FALSE(readable(w.dropFd(), 500ms)) << w.takeDrop();
  EXPECT_FALSE(readable(w.changeFd(), 0ms));
  ASSERT_TRUE(logind.send("resume"));
  ASSERT_TRUE(readable(w.dropFd(), 5s));
  EXPECT_EQ(w.takeDrop(), "система вышла из сна");
  EXPECT_TRUE(readable(w.changeFd(), 0ms));
  EXPECT_EQ(w.checks(), 0u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(said.empty()) << said.front();
}

// A link of the machine that comes or goes, a route that changes: the
// watch checks soon after, and a rebuild waiting between attempts hears of
// it. Needs the sandbox's own network namespace.
TEST(PathWatch, LinkChangesAreHeard) {
  // Outside the sandbox the test stops here, before it would add links to the machine's own
  // namespace.
  ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
  FakeProxy proxy;
  WatchSettings s = fast();
  // With a minute between regular checks, one seen within 2 s must come from an announced change.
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
