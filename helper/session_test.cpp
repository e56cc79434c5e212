// The claiming and preparing steps of a session, each in its own sandbox:
// what is refused before anything of the system is touched, and what is left
// behind (nothing but the lock file) when a session ends early. The whole
// road with the real programs is the integration suite's
// (tests/integration/session_test.py).
#include "session.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "test_support.h"

using namespace qv::testing;
using namespace std::chrono_literals;

namespace qv {
namespace {

constexpr char kLock[] = "/run/quorvane-client.lock";

// What the events' writer has sent so far to the test's end of the socket
// pair, read without blocking.
std::string received(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
  return out;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev_ = std::make_unique<events>(fds_[0]);
  }
  void TearDown() override {
    ev_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }

  Error runSession(const std::string& host = "200::10") {
    return session(cancel_, *ev_, dir_.path(), host, 1080, {"tcp://127.0.0.1:9"},
                   std::string(128, 'a'));
  }

  // Everything the session sent so far.
  std::string sent() { return received(fds_[1]); }

  std::vector<std::string> sessionFiles() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename());
    return names;
  }

  // Another process's view: can the machine-wide lock be taken right now?
  static bool lockFree() {
    int fd = open(kLock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<events> ev_;
  Cancellation cancel_;
  TempDir dir_;
};

TEST_F(Session, InvalidProfileIsRefusedBeforeTheLockFileIsMade) {
  Error err = runSession("400::1");
  EXPECT_EQ(err.text(), "нужен IPv6 Yggdrasil внутри 200::/7");
  struct stat st;
  EXPECT_NE(lstat(kLock, &st), 0);
  EXPECT_EQ(sent(), "");
}

TEST_F(Session, SecondSessionIsRefusedAtTheLockAndWritesNothing) {
  int held = open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  Error err = runSession();
  EXPECT_EQ(err.text(), "другое подключение Quorvane уже работает");
  EXPECT_TRUE(sessionFiles().empty());
  EXPECT_EQ(sent(), "");
  close(held);
}

TEST_F(Session, LeftoverOverlayInterfaceIsRefusedAndTheLockReleased) {
  ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "quorvane0", "mode", "tun"}), 0);
  Error err = runSession();
  EXPECT_EQ(err.text(), "интерфейс quorvane0 уже существует");
  EXPECT_TRUE(sessionFiles().empty());
  EXPECT_EQ(sent(), "");
  EXPECT_TRUE(lockFree());
}

TEST_F(Session, LockFileBehindASymbolicLinkIsNotOpened) {
  // The helper runs as root: a link left in the lock file's place must not
  // make it create or lock a file somewhere else.
  ASSERT_EQ(symlink("/run/elsewhere", kLock), 0);
  Error err = runSession();
  EXPECT_EQ(err.message().rfind("open /run/quorvane-client.lock: ", 0), 0u) << err.text();
  struct stat st;
  EXPECT_NE(lstat("/run/elsewhere", &st), 0);
  EXPECT_TRUE(sessionFiles().empty());
}

TEST_F(Session, CancellationBeforeTheCheckEndsInTheCheckStep) {
  cancel_.cancel();
  Error err = runSession();
  EXPECT_EQ(err.text(), "конфигурация sing-box: : context canceled");
  EXPECT_TRUE(err.is(canceledError()));
  // The documents were written before the check, owner-only; nothing after
  // the check happened.
  for (const char* name : {"ygg.json", "tun.json"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(run({"nft", "list", "table", "inet", "quorvane_client"}), 0);
  EXPECT_EQ(sent(), "");
  EXPECT_TRUE(lockFree());
  struct stat st;
  ASSERT_EQ(lstat(kLock, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}


// The pauses of a rebuild after failed attempts: from one second, twice as
// long each time, never longer than half a minute however long the path
// stays broken.
TEST(RebuildSettings, PausesGrowToHalfAMinuteAndStayThere) {
  const RebuildSettings s;
  std::vector<std::chrono::milliseconds> pauses{s.firstPause};
  while (pauses.size() < 10) pauses.push_back(s.next(pauses.back()));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s}));
}

// The loop of a rebuild, with a scripted attempt in place of the programs.
class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev_ = std::make_unique<events>(fds_[0]);
    changes_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(changes_, 0);
  }
  void TearDown() override {
    ev_.reset();
    close(fds_[0]);
    close(fds_[1]);
    close(changes_);
  }

  // Runs the loop; every attempt fails until the one numbered `succeeds`
  // (0: none does). Records when each attempt began.
  Error rebuild(const RebuildSettings& settings, int succeeds = 0) {
    return rebuildPath(cancel_, *ev_, "прокси не отвечает", changes_,
                       [&](bool&) {
                         starts_.push_back(std::chrono::steady_clock::now());
                         if (static_cast<int>(starts_.size()) == succeeds) return Error();
                         return Error("нет ответа");
                       },
                       settings);
  }

  std::string sent() { return received(fds_[1]); }

  int fds_[2] = {-1, -1};
  int changes_ = -1;
  std::unique_ptr<events> ev_;
  Cancellation cancel_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

TEST_F(Rebuild, EachPauseLastsAsLongAsTheSettingsSay) {
  const RebuildSettings s{40ms, 80ms};
  ASSERT_FALSE(rebuild(s, 5));
  ASSERT_EQ(starts_.size(), 5u);
  auto pause = s.firstPause;
  for (size_t i = 1; i < starts_.size(); ++i, pause = s.next(pause))
    EXPECT_GE(starts_[i] - starts_[i - 1], pause) << "before attempt " << i + 1;
  const std::string events = sent();
  EXPECT_NE(events.find(encodeEvent("status", "Переподключение…")), std::string::npos) << events;
  EXPECT_NE(events.find("попытка 4 не удалась: нет ответа; следующая через 0 с"), std::string::npos) << events;
  EXPECT_EQ(events.substr(events.size() - encodeEvent("connected", "Подключено").size()),
            encodeEvent("connected", "Подключено"));
}

// The user's disconnect ends the session within moments, not when a pause
// of half a minute runs out.
TEST_F(Rebuild, TheDisconnectCutsAPauseShort) {
  std::thread user([this] {
    std::this_thread::sleep_for(200ms);
    cancel_.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Error e = rebuild(RebuildSettings{30s, 30s});
  const auto took = std::chrono::steady_clock::now() - t0;
  user.join();
  EXPECT_TRUE(e.is(canceledError())) << e.text();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_NE(sent().find("попытка 1 не удалась: нет ответа; следующая через 30 с"), std::string::npos);
}

}  // namespace
}  // namespace qv
