#include "sign_in_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "block.h"
#include "command.h"
#include "process.h"
#include "profile.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace qv::testing;

namespace qv {
namespace {

// The check's own server on an address of the sandbox: it answers every
// request with `answer` (which a test changes) and counts the requests.
class CheckServer : public AnsweringServer {
 public:
  explicit CheckServer(uint16_t port) : AnsweringServer("192.0.2.80", port, "") {}
};

const char kOnline[] = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\nConnection: close\r\n\r\nNetworkManager is online\n";
const char kRedirect[] =
    "HTTP/1.1 302 Found\r\nLocation: http://wifi.example/login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class SignInWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)run({"ip", "link", "set", "lo", "up"});
    (void)run({"ip", "addr", "add", "192.0.2.80/32", "dev", "lo"});
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev_ = std::make_unique<events>(fds_[0]);
    s_.url = "http://192.0.2.80/nm";
    s_.expected = "NetworkManager is online";
    s_.timeout = 1s;
    s_.interval = 300ms;
    s_.peerDialPeriod = 100ms;
    s_.peerDialTimeout = 100ms;
  }
  void TearDown() override {
    ev_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string sent() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  // The page as the look reports it.
  void seen(SignInPage& page) {
    SignInResult r;
    r.answer = SignInAnswer::Page;
    r.page = "http://wifi.example/login";
    r.detail = "HTTP 302";
    page.saw(r);
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<events> ev_;
  Cancellation cancel_;
  SignInSettings s_;
};

// At most one check an interval however long the page stands; the first
// expected answer ends the wait, and the client is told once of each.
TEST_F(SignInWait, ChecksAtMostOnceAnIntervalUntilTheSignIn) {
  CheckServer server(80);
  server.answer(kRedirect);
  SignInPage page(*ev_, s_, {}, "");
  seen(page);
  std::thread signIn([&server] {
    std::this_thread::sleep_for(1500ms);
    server.answer(kOnline);
  });
  const auto started = std::chrono::steady_clock::now();
  SignInEnd end = waitForSignIn(page, cancel_, -1, -1, {});
  const auto took = std::chrono::steady_clock::now() - started;
  signIn.join();
  EXPECT_EQ(end, SignInEnd::SignedIn);
  EXPECT_LE(server.requests(), 1 + std::chrono::duration_cast<std::chrono::milliseconds>(took) / s_.interval);
  EXPECT_GE(server.requests(), 4);
  const std::string out = sent();
  const std::string told = encodeEvent("signin", "Эта сеть Wi-Fi просит войти через браузер: http://wifi.example/login",
                                       nlohmann::json{{"page", "http://wifi.example/login"}});
  EXPECT_NE(out.find(told), std::string::npos) << out;
  EXPECT_EQ(out.find(told), out.rfind(told)) << "told twice: " << out;
  EXPECT_NE(out.find(encodeEvent("signin_over", "вход в сеть выполнен")), std::string::npos) << out;
  EXPECT_FALSE(page.seen());
}

// A peer that could not be reached and now can ends the wait before the
// next check may; one that answers from the start says nothing.
TEST_F(SignInWait, APeerThatAnswersAgainEndsTheWait) {
  CheckServer server(80);
  server.answer(kRedirect);
  s_.interval = 60s;
  SignInPage page(*ev_, s_, {}, "", {"tcp://192.0.2.80:7443"});
  seen(page);
  std::unique_ptr<CheckServer> peer;
  std::thread back([&peer] {
    std::this_thread::sleep_for(600ms);
    peer = std::make_unique<CheckServer>(7443);
  });
  SignInEnd end = waitForSignIn(page, cancel_, -1, -1, {});
  back.join();
  EXPECT_EQ(end, SignInEnd::SignedIn);
  EXPECT_NE(sent().find(encodeEvent("signin_over", "сеть снова пропускает к пирам Yggdrasil")), std::string::npos);

  // Reachable from the start: only the check (or the user) ends the wait.
  SignInPage again(*ev_, s_, {}, "", {"tcp://192.0.2.80:7443"});
  seen(again);
  std::thread stop([this] {
    std::this_thread::sleep_for(800ms);
    cancel_.cancel();
  });
  EXPECT_EQ(waitForSignIn(again, cancel_, -1, -1, {}), SignInEnd::Cancelled);
  stop.join();
}

// The window in the block: refused without a page, opened once, not
// extended by a second request, closed by itself at its end.
TEST_F(SignInWait, TheWindowInTheBlock) {
  const std::string nft = lookPath("nft");
  ASSERT_FALSE(nft.empty());
  (void)run({"nft", "flush", "ruleset"});
  ASSERT_FALSE(installBlock(nft, false).err);
  s_.opening = 1s;
  s_.interval = 60s;
  // The machine's own nameserver, as its resolver file names it.
  (void)unlink("/etc/resolv.conf");
  writeFile("/etc/resolv.conf", "nameserver 192.0.2.54\n");
  SignInPage page(*ev_, s_, {"192.0.2.53"}, nft);
  Request r;
  r.name = "signin";
  page.openWindow(r);
  std::string out = sent();
  EXPECT_NE(out.find("\"ok\":false,\"request\":\"signin\",\"text\":\"страница входа в сеть не обнаружена"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("запрос окна для входа отклонён"), std::string::npos) << out;

  seen(page);
  page.openWindow(r);
  page.openWindow(r);
  out = sent();
  EXPECT_NE(out.find(encodeEvent("opening", "окно для входа в сеть открыто на 1 с", nlohmann::json{{"seconds", 1}})),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("уже открыто"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"type\":\"opening\""), out.rfind("\"type\":\"opening\"")) << "a second window: " << out;
  CommandResult listed = runCommand(nullptr, nft, {"list", "set", "inet", "quorvane_block", "signin_dns4"},
                                    Output::Capture);
  EXPECT_NE(listed.output.find("192.0.2.54"), std::string::npos) << listed.output;

  std::thread stop([this] {
    std::this_thread::sleep_for(1800ms);
    cancel_.cancel();
  });
  EXPECT_EQ(waitForSignIn(page, cancel_, -1, -1, {}), SignInEnd::Cancelled);
  stop.join();
  out = sent();
  EXPECT_NE(out.find(encodeEvent("opening", "окно для входа в сеть закрыто: время вышло", nlohmann::json{{"seconds", 0}})),
            std::string::npos)
      << out;
  (void)run({"nft", "flush", "ruleset"});
}

}  // namespace
}  // namespace qv
