#include "peers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config_docs.h"
#include "profile.h"
#include "test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::readFile;
using qv::testing::TempDir;

// What yggdrasil 0.5.12 answered to "getpeers" for the peers below: the
// first refused, the second and fourth up (one node under two names), the
// third refused.
const std::vector<std::string> kConfigured = {"tls://127.0.0.1:17001?key=&sni=example.com", "tcp://127.0.0.1:17002",
                                              "tcp://[::1]:17003", "tcp://localhost:17002"};

std::string realAnswer() { return readFile(QV_SOURCE_DIR "/helper/testdata/getpeers.json"); }

TEST(DecodePeers, SortsYggdrasilsAnswerOntoTheProfilesPeers) {
  std::vector<std::string> configured = kConfigured;
  // A peer that yggdrasil does not list at all (added since it started).
  configured.push_back("quic://192.0.2.9:443");
  std::vector<PeerState> peers;
  ASSERT_TRUE(decodePeers(realAnswer(), configured, peers).ok());
  ASSERT_EQ(peers.size(), 5u);
  const struct {
    bool up;
    int64_t latencyUs;
    std::string error;
  } want[] = {
      // The query of the pinned key is not part of the URI yggdrasil reports.
      {false, -1, "dial tcp 127.0.0.1:17001: connect: connection refused"},
      // An old error of a peer that is up again is not its state.
      {true, 550, ""},
      {false, -1, "dial tcp [::1]:17003: connect: connection refused"},
      {true, 310, ""},
      {false, -1, ""},
  };
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(configured[i]);
    EXPECT_EQ(peers[i].uri, configured[i]);
    EXPECT_EQ(peers[i].up, want[i].up);
    EXPECT_EQ(peers[i].latencyUs, want[i].latencyUs);
    EXPECT_EQ(peers[i].error, want[i].error);
  }
}

TEST(DecodePeers, RefusesWhatIsNoAnswerToTheQuestion) {
  const struct {
    const char* name;
    std::string answer;
    const char* want;
  } cases[] = {
      {"not JSON", "{\"status\":", "yggdrasil: ответ не читается"},
      {"an error", R"({"status":"error","error":"Unknown action 'getpeers'","response":null})",
       "yggdrasil: запрос не выполнен: Unknown action 'getpeers'"},
      {"no response", R"({"status":"success"})", "yggdrasil: ответ без сведений о пирах"},
      {"peers not a list", R"({"status":"success","response":{"peers":{}}})", "yggdrasil: ответ без сведений о пирах"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerState> peers;
    EXPECT_EQ(decodePeers(c.answer, kConfigured, peers).message(), c.want);
  }
  // An inbound connection from a node of the same address is not the
  // profile's peer; no peers at all is an answer.
  std::vector<PeerState> peers;
  ASSERT_TRUE(decodePeers(R"({"status":"success","response":{"peers":[{"remote":"tcp://127.0.0.1:17002","up":true,"inbound":true}]}})",
                          kConfigured, peers)
                  .ok());
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_FALSE(peers[1].up);
  ASSERT_TRUE(decodePeers(R"({"status":"success","response":{"peers":null}})", kConfigured, peers).ok());
  EXPECT_EQ(peers.size(), 4u);
}

// An admin socket played by the test: it answers every connection with
// what `answer` gives at the time, or keeps it open without a word.
class FakeAdmin {
 public:
  explicit FakeAdmin(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAdmin() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  void set(std::function<std::string()> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[256];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("\"getpeers\"") != std::string::npos) ++questions_;
      std::function<std::string()> answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      if (!answer) {
        held_.push_back(c);  // silent: the connection stays open
        continue;
      }
      std::string text = answer();
      (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::mutex mu_;
  std::function<std::string()> answer_;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(AskPeers, ASocketThatDoesNotAnswerInTimeKnowsNothing) {
  TempDir dir;
  const std::string path = adminSocketPath(dir.path());
  {
    PeersSeen seen = askPeers(path, kConfigured, 300ms);
    EXPECT_FALSE(seen.known);
    EXPECT_NE(seen.err.message().find("no such file or directory"), std::string::npos) << seen.err.text();
  }
  FakeAdmin admin(path);
  const auto started = std::chrono::steady_clock::now();
  PeersSeen seen = askPeers(path, kConfigured, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(seen.known);
  EXPECT_EQ(seen.err.message(), "yggdrasil не ответил за 300 мс");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(peersSummary(seen), "нет данных");
  admin.set(realAnswer);
  seen = askPeers(path, kConfigured, 300ms);
  ASSERT_TRUE(seen.known) << seen.err.text();
  EXPECT_EQ(peersSummary(seen), "2 из 4 на связи");
  EXPECT_EQ(peersMembers(seen, PeerDetail::UpOrDown).dump(),
            R"({"known":true,"peers":[{"up":false,"uri":"tls://127.0.0.1:17001?key=&sni=example.com"},)"
            R"({"up":true,"uri":"tcp://127.0.0.1:17002"},{"up":false,"uri":"tcp://[::1]:17003"},)"
            R"({"up":true,"uri":"tcp://localhost:17002"}]})");
  EXPECT_EQ(peersMembers(seen, PeerDetail::WithTimes)["peers"][1].dump(),
            R"({"rtt_us":550,"up":true,"uri":"tcp://127.0.0.1:17002"})");
}

TEST(AdminSocket, LivesInTheSessionDirectoryOrNowhere) {
  EXPECT_EQ(adminSocketPath("/tmp/quorvane-session-abc123"), "/tmp/quorvane-session-abc123/admin.sock");
  EXPECT_EQ(adminSocketPath(std::string(96, 'd')), std::string(96, 'd') + "/admin.sock");
  // A path that does not fit into a socket address gets no socket at all
  // rather than a shortened one somewhere else.
  EXPECT_EQ(adminSocketPath(std::string(97, 'd')), "");
}

// The document says where the node answers; a profile line without
// "peers_state" gets the node without any admin socket, as always.
TEST(AdminSocket, YggdrasilsDocumentNamesTheSocketOnlyWhenAsked) {
  Profile p;
  p.Peers = {"tcp://192.0.2.1:1"};
  EXPECT_EQ(std::get<std::string>(yggConfig(p).at("AdminListen").v), "none");
  EXPECT_EQ(std::get<std::string>(yggConfig(p, "/tmp/quorvane-session-x/admin.sock").at("AdminListen").v),
            "unix:///tmp/quorvane-session-x/admin.sock");
  for (const char* line : {"{\"host\":\"200::1\",\"peers_state\":true}\n", "{\"host\":\"200::1\",\"PEERS_STATE\":true}\n"}) {
    Profile q;
    ASSERT_TRUE(decodeProfile(line, q).ok()) << line;
    EXPECT_TRUE(q.PeersState) << line;
  }
  Profile without;
  ASSERT_TRUE(decodeProfile("{\"host\":\"200::1\"}\n", without).ok());
  EXPECT_FALSE(without.PeersState);
  Profile bad;
  EXPECT_EQ(decodeProfile("{\"peers_state\":1}\n", bad).message(),
            "json: cannot decode a number into \"peers_state\", which takes a boolean");
}

// The events a watch sent, read from the client's end of a socket pair.
class Channel {
 public:
  Channel() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev = std::make_unique<events>(fds_[0]);
  }
  ~Channel() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Every line that arrived within `wait`.
  std::vector<std::string> lines(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t lf;
      while ((lf = buf_.find('\n')) != std::string::npos) {
        out.push_back(buf_.substr(0, lf));
        buf_.erase(0, lf + 1);
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::array fd{fds_[1]};
      if (left.count() <= 0 || waitReadable(fd, left) != 0) return out;
      char b[4096];
      ssize_t n = recv(fds_[1], b, sizeof b, 0);
      if (n <= 0) return out;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::unique_ptr<events> ev;

 private:
  int fds_[2];
  std::string buf_;
};

std::string answerWith(const std::vector<bool>& up) {
  nlohmann::json peers = nlohmann::json::array();
  for (size_t i = 0; i < up.size(); ++i)
    peers.push_back({{"remote", "tcp://192.0.2." + std::to_string(i + 1) + ":7443"},
                     {"up", static_cast<bool>(up[i])},
                     {"inbound", false},
                     {"latency", 1000000 + static_cast<int>(i)},
                     {"last_error", up[i] ? "" : "dial tcp: connection refused"}});
  return nlohmann::json{{"status", "success"}, {"response", {{"peers", peers}}}}.dump(2);
}

TEST(PeersWatch, TellsOfChangesOnlyAndNamesAPeerThatWentDown) {
  TempDir dir;
  const std::string path = adminSocketPath(dir.path());
  FakeAdmin admin(path);
  std::mutex mu;
  std::vector<bool> up = {true, true, true};
  admin.set([&] {
    std::lock_guard lock(mu);
    return answerWith(up);
  });
  const std::vector<std::string> peers = {"tcp://192.0.2.1:7443", "tcp://192.0.2.2:7443?key=00",
                                          "tcp://192.0.2.3:7443"};
  Channel channel;
  {
    PeersWatch watch(*channel.ev, path, peers, PeersWatchSettings{40ms, 200ms});
    std::vector<std::string> first = channel.lines(400ms);
    // The first look is told at once; looks that find the same, whatever
    // the round-trip times, are not.
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
    EXPECT_EQ(first[0], R"({"known":true,"peers":[{"up":true,"uri":"tcp://192.0.2.1:7443"},)"
                        R"({"up":true,"uri":"tcp://192.0.2.2:7443?key=00"},{"up":true,"uri":"tcp://192.0.2.3:7443"}],)"
                        R"("text":"3 из 3 на связи","type":"peers"})");
    EXPECT_GE(admin.questions(), 5);
    {
      std::lock_guard lock(mu);
      up[1] = false;
    }
    std::vector<std::string> lost = channel.lines(400ms);
    ASSERT_EQ(lost.size(), 2u) << ::testing::PrintToString(lost);
    EXPECT_EQ(lost[0], R"x({"text":"Quorvane: пир недоступен: tcp://192.0.2.2:7443?key=00 (dial tcp: connection refused)",)x"
                       R"("type":"log"})");
    EXPECT_NE(lost[1].find(R"("text":"2 из 3 на связи","type":"peers")"), std::string::npos) << lost[1];
    // A socket that stops answering: no data, and no peer named as lost.
    admin.set(nullptr);
    std::vector<std::string> silent = channel.lines(600ms);
    ASSERT_EQ(silent.size(), 1u) << ::testing::PrintToString(silent);
    EXPECT_EQ(silent[0], R"({"known":false,"peers":[],"text":"нет данных","type":"peers"})");
    admin.set([&] {
      std::lock_guard lock(mu);
      return answerWith(up);
    });
    std::vector<std::string> back = channel.lines(600ms);
    ASSERT_EQ(back.size(), 1u) << ::testing::PrintToString(back);
    EXPECT_NE(back[0].find("\"2 из 3 на связи\""), std::string::npos);
  }
  // Stopped with the session: no look after its end.
  const int asked = admin.questions();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(admin.questions(), asked);
}

TEST(PeersWatch, LooksNoMoreOftenThanItsPeriod) {
  TempDir dir;
  const std::string path = adminSocketPath(dir.path());
  FakeAdmin admin(path);
  admin.set([] { return answerWith({true}); });
  Channel channel;
  {
    PeersWatch watch(*channel.ev, path, {"tcp://192.0.2.1:7443"}, PeersWatchSettings{200ms, 200ms});
    std::this_thread::sleep_for(1100ms);
  }
  // A look at once and one every 200 ms: six in 1.1 s, and a late look
  // can only make fewer.
  EXPECT_GE(admin.questions(), 3);
  EXPECT_LE(admin.questions(), 6);
}

}  // namespace
}  // namespace qv
