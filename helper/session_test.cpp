// The claiming and preparing steps of a session, each in its own sandbox:
// what is refused before anything of the system is touched, and what is left
// behind (nothing but the lock file) when a session ends early. The whole
// road with the real programs is the integration suite's
// (tests/integration/session_test.py).
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

constexpr char kLock[] = "/run/quorvane-client.lock";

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
  std::string sent() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }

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

}  // namespace
}  // namespace qv
