/*
 * Checks that a cancellation keeps its first error, stays readable and runs callbacks once, and
 * that a derived one ends by deadline, parent or release. The long waits are only upper bounds,
 * which a passing run does not use up.
 */
#include "cancel.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

using namespace std::chrono_literals;

namespace qv {
namespace {

TEST(Cancellation, FiresOnceWithFirstError) {
  Cancellation c;
  EXPECT_FALSE(c.fired());
  EXPECT_TRUE(c.error().ok());
  c.cancel();
  c.fire(deadlineExceededError());
  EXPECT_TRUE(c.fired());
  EXPECT_EQ(c.error().message(), "context canceled");
  EXPECT_TRUE(c.error().is(canceledError()));
}

TEST(Cancellation, DescriptorBecomesAndStaysReadable) {
  Cancellation c;
  std::array fds{c.fd()};
  EXPECT_EQ(waitReadable(fds, 0ms), -1);
  c.cancel();
  EXPECT_EQ(waitReadable(fds, 0ms), 0);
  EXPECT_EQ(waitReadable(fds, 0ms), 0);
}

TEST(Cancellation, CallbacksRunOnceAndUnregister) {
  Cancellation c;
  int runs = 0, dropped = 0;
  auto keep = c.onFire([&] { ++runs; });
  {
    // This registration ends with the scope, before cancel(), so dropped stays 0.
    auto gone = c.onFire([&] { ++dropped; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Already fired, so the callback runs inside onFire itself.
  auto after = c.onFire([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(DeadlineCancellation, FiresAtDeadline) {
  Cancellation parent;
  DeadlineCancellation d(parent, 50ms);
  EXPECT_TRUE(d.get().waitFor(5s));
  EXPECT_EQ(d.get().error().message(), "context deadline exceeded");
  // Firing passes from parent to child, not back.
  EXPECT_FALSE(parent.fired());
}

TEST(DeadlineCancellation, FollowsParent) {
  Cancellation parent;
  // The hour outlasts the 5 s wait, so only the parent can end it in time.
  DeadlineCancellation d(parent, 1h);
  std::thread t([&] { parent.cancel(); });
  EXPECT_TRUE(d.get().waitFor(5s));
  t.join();
  EXPECT_EQ(d.get().error().message(), "context canceled");
}

TEST(DeadlineCancellation, ReleaseFiresAndStopsTimer) {
  Cancellation parent;
  auto start = std::chrono::steady_clock::now();
  DeadlineCancellation d(parent, 1h);
  d.release();
  EXPECT_TRUE(d.get().fired());
  // The timer had an hour to sleep; a quick return shows that release() woke it before joining.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  parent.cancel();  // no effect on a released child, no crash
}

}  // namespace
}  // namespace qv
