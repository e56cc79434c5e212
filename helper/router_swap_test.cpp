// The router replaced while connected, with a shell script playing the
// router: it reads tun.json when it starts, ends at once when the document
// says "dies" (or a test's switch says so), and otherwise shows that it runs
// and stays. The real router's part is the leak suite's (programs_live).
#include "router_swap.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cancel.h"
#include "channel.h"
#include "test_support.h"

using namespace qv::testing;
using namespace std::chrono_literals;

namespace qv {
namespace {

const char kRouter[] = R"sh(
  doc="$1/tun.json"
  echo "$(cat "$doc")" >> "$1/started"
  if grep -q dies "$doc" || [ -e "$1/all-die" ]; then exit 3; fi
  echo "$$" > "$1/ready"
  exec sleep 1000
)sh";

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev_ = std::make_unique<events>(fds_[0]);
    files_.dirFd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    files_.dir = dir_.path();
    ASSERT_GE(files_.dirFd, 0);
    ASSERT_TRUE(writeConfig(files_.dirFd, files_.dir, files_.name, oldDoc_).err.ok());
    steps_.check = [this](const std::string& path) {
      checked_.push_back(readFile(path));
      return readFile(path).find("refused") != std::string::npos ? Error("unknown field \"refused\"") : Error();
    };
    steps_.stop = [this](const std::shared_ptr<child>& c) {
      ++stops_;
      stop(c);
    };
    steps_.start = [this] {
      std::filesystem::remove(dir_ / "ready");
      return start(cancel_, *ev_, "/bin/sh", {"-c", kRouter, "sh", dir_.path()});
    };
    steps_.ready = [this](child& c) -> Error {
      for (int i = 0; i < 400; ++i) {
        if (std::optional<Error> ended = c.done.tryTake()) {
          c.done.put(*ended);
          return Error("sing-box остановлен: " + ended->text());
        }
        if (std::filesystem::exists(dir_ / "ready")) return {};
        std::this_thread::sleep_for(5ms);
      }
      return Error("never ready");
    };
    steps_.redirect = [this] {
      ++redirects_;
      return Error();
    };
    Started s = steps_.start();
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    router_ = s.c;
    ASSERT_TRUE(steps_.ready(*router_).ok());
  }
  void TearDown() override {
    stop(router_);
    close(files_.dirFd);
    ev_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }

  std::string onDisk() { return readFile(dir_ / "tun.json"); }
  bool running(const std::shared_ptr<child>& c) { return c && !c->done.tryTake().has_value(); }

  TempDir dir_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<events> ev_;
  Cancellation cancel_;
  SessionFiles files_;
  RouterSteps steps_;
  std::vector<std::string> checked_;
  int stops_ = 0, redirects_ = 0;
  std::shared_ptr<child> router_;
  const docObject oldDoc_{{"doc", "old"}};
};

TEST_F(Swap, ANewDocumentTheRouterAcceptsReplacesTheRouter) {
  const std::shared_ptr<child> old = router_;
  const docObject next{{"doc", "new"}};
  Error e = swapRouter(router_, files_, oldDoc_, next, steps_);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_NE(router_, old);
  EXPECT_TRUE(old->stopped);
  EXPECT_TRUE(running(router_));
  EXPECT_EQ(onDisk(), encodeConfig(next));
  EXPECT_EQ(checked_, std::vector<std::string>{encodeConfig(next)});
  EXPECT_FALSE(std::filesystem::exists(dir_ / files_.nextName));
  EXPECT_EQ(redirects_, 1);
  // The new router read the new document.
  EXPECT_NE(readFile(dir_ / "started").find("new"), std::string::npos);
}

// The machine is held closed from before the old router stops until the
// new one carries traffic, and only then; a refused document holds nothing.
TEST_F(Swap, TheHoldCoversTheGapAndNothingElse) {
  std::vector<std::string> order;
  const auto stop = steps_.stop;
  const auto ready = steps_.ready;
  steps_.stop = [&, stop](const std::shared_ptr<child>& c) {
    order.push_back("stop");
    stop(c);
  };
  steps_.ready = [&, ready](child& c) {
    Error e = ready(c);
    order.push_back(e ? "failed" : "ready");
    return e;
  };
  steps_.hold = [&] {
    order.push_back("hold");
    return std::function<void()>([&] { order.push_back("release"); });
  };
  ASSERT_TRUE(swapRouter(router_, files_, oldDoc_, docObject{{"doc", "new"}}, steps_).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"hold", "stop", "ready", "release"}));
  order.clear();
  EXPECT_FALSE(swapRouter(router_, files_, oldDoc_, docObject{{"refused", true}}, steps_).ok());
  EXPECT_TRUE(order.empty());
  // A new router that ends: held until the old document's router runs.
  EXPECT_FALSE(swapRouter(router_, files_, oldDoc_, docObject{{"dies", true}}, steps_).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"hold", "stop", "failed", "stop", "ready", "release"}));
  EXPECT_TRUE(running(router_));
}

TEST_F(Swap, ADocumentTheRouterRefusesLeavesTheRunningOneAlone) {
  const std::shared_ptr<child> old = router_;
  Error e = swapRouter(router_, files_, oldDoc_, docObject{{"refused", true}}, steps_);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "sing-box не принял новые настройки: unknown field \"refused\"");
  EXPECT_EQ(router_, old);
  EXPECT_TRUE(running(router_));
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(onDisk(), encodeConfig(oldDoc_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / files_.nextName));
  EXPECT_EQ(redirects_, 0);
}

TEST_F(Swap, ANewRouterThatEndsIsFollowedByTheOldDocumentsRouter) {
  Error e = swapRouter(router_, files_, oldDoc_, docObject{{"dies", true}}, steps_);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.text().starts_with("новые настройки не заработали, остались прежние: sing-box остановлен: exit status 3"))
      << e.text();
  EXPECT_TRUE(running(router_));
  EXPECT_EQ(onDisk(), encodeConfig(oldDoc_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / files_.nextName));
  // The old document's router points DNS at its link once more.
  EXPECT_EQ(redirects_, 1);
}

// When no router can be had at all, the last one is left ended with the
// reason as its result: the session sees a router that ended, as after any
// other end of it, and rebuilds or ends.
TEST_F(Swap, WithoutAnyRouterTheSessionSeesItsEnd) {
  writeFile(dir_ / "all-die", "");
  Error e = swapRouter(router_, files_, oldDoc_, docObject{{"doc", "new"}}, steps_);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.text().starts_with("новые настройки не заработали: sing-box остановлен")) << e.text();
  EXPECT_NE(e.text().find("; прежние тоже: sing-box остановлен"), std::string::npos) << e.text();
  ASSERT_TRUE(router_);
  std::optional<Error> ended = router_->done.tryTake();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->text().find("sing-box остановлен"), std::string::npos) << ended->text();
  EXPECT_EQ(redirects_, 0);
}

}  // namespace
}  // namespace qv
