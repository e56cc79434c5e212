/*
 * Runs unblock() against real nft tables and checks both what it says and what is left in the
 * ruleset afterwards. The fixture empties the ruleset around each test, and lift() collects the
 * lines said during one call.
 */
#include "unblock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block.h"
#include "command.h"
#include "session.h"
#include "test_support.h"

using namespace qv::testing;

namespace qv {
namespace {

// Each case in the test sandbox's own network namespace and /run.
class Unblock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)run({"nft", "flush", "ruleset"});
    nft_ = lookPath("nft");
    ASSERT_FALSE(nft_.empty());
  }
  void TearDown() override { (void)run({"nft", "flush", "ruleset"}); }

  // Clears the lines first, so a test that lifts twice compares just the latest call.
  Error lift() {
    said_.clear();
    return unblock([this](const std::string& line) { said_.push_back(line); }, nft_);
  }

  std::string nft_;
  std::vector<std::string> said_;
};

TEST_F(Unblock, LiftsTheHelpersOwnBlock) {
  for (bool local : {false, true}) {
    ASSERT_FALSE(installBlock(nft_, local).err);
    Error e = lift();
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(said_, std::vector<std::string>{"блокировка интернета без VPN снята"});
    EXPECT_FALSE(blockPresent(nft_));
  }
}

TEST_F(Unblock, NothingToLift) {
  // The ruleset is empty but nft_ is set, so this reaches the Absent case rather than the branch
  // for a missing nft.
  EXPECT_FALSE(lift());
  EXPECT_EQ(said_, std::vector<std::string>{"блокировки интернета без VPN нет"});
}

// A running session owns its block: the action changes nothing then.
TEST_F(Unblock, NotWhileASessionRuns) {
  ASSERT_FALSE(installBlock(nft_, true).err);
  int lock = -1;
  // The test plays the session: it holds the lock on its own descriptor until after lift()
  // returns.
  ASSERT_FALSE(takeSessionLock(lock));
  Error e = lift();
  close(lock);
  EXPECT_EQ(e.text(), "подключение Quorvane работает; блокировку снимает отключение");
  EXPECT_TRUE(blockPresent(nft_));
}

// Anybody else's table of the block's name stays, in either family.
TEST_F(Unblock, AForeignTableStays) {
  // The extra chain makes the table differ from the helper's own. Listing it afterwards must exit
  // with 0, which shows it survived; the flush then clears it so the next family is tested alone.
  for (const char* family : {"inet", "bridge"}) {
    ASSERT_EQ(run({"nft", "add", "table", family, "quorvane_block"}), 0);
    ASSERT_EQ(run({"nft", "add", "chain", family, "quorvane_block", "admin"}), 0);
    Error e = lift();
    EXPECT_EQ(e.text(), std::string("таблица ") + family + " quorvane_block установлена не Quorvane и оставлена; "
                        "посмотрите её: nft list table " + family + " quorvane_block");
    EXPECT_EQ(run({"nft", "list", "table", family, "quorvane_block"}), 0);
    (void)run({"nft", "flush", "ruleset"});
  }
}

}  // namespace
}  // namespace qv
