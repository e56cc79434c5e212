#include "check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(VersionFrom, ReadsTheProgramsOwnWords) {
  const struct {
    std::string output, want;
  } cases[] = {
      {"Build name: yggdrasil\nBuild version: 0.5.12\n", "0.5.12"},
      {"sing-box version 1.12.25\n\nEnvironment: go1.23.5 linux/amd64\nTags: with_gvisor\n", "1.12.25"},
      {"sing-box version 1.13.0-beta.3", "1.13.0-beta.3"},
      {"something else\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFrom(c.output), c.want) << c.output;
}

// What the check knows without a block, a redirection or an admin socket,
// and with a proxy that is not there: every part says so in its member, and
// the whole still answers within its time.
TEST(CheckMembers, EveryPartAnswersAndNoneWaitsPastTheBudget) {
  Profile p;
  p.Host = "127.0.0.1";
  p.Port = 9;  // nothing listens: the exit part fails at once
  p.Peers = {"tcp://192.0.2.1:7443"};
  CheckSources sources{p, "", std::nullopt, "", nullptr, nullptr, "Yggdrasil остановлен: exit status 1", {}};
  Cancellation cancel;
  auto began = std::chrono::steady_clock::now();
  nlohmann::json m = checkMembers(cancel, sources, CheckSettings{500ms});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_TRUE(m["exit"].contains("error")) << m.dump();
  EXPECT_EQ(m["block"].dump(), R"({"on":false})");
  EXPECT_EQ(m["dns"]["ok"], false);
  EXPECT_EQ(m["dns"]["method"], "");
  EXPECT_EQ(m["peers"].dump(), R"({"error":"сведения о пирах не запрошены","known":false,"peers":[]})");
  EXPECT_EQ(m["versions"]["helper"], kHelperVersion);
  EXPECT_EQ(m["versions"]["yggdrasil"], "");
  EXPECT_EQ(m["state"], "rebuilding");
  EXPECT_EQ(m["cause"], "Yggdrasil остановлен: exit status 1");
}

}  // namespace
}  // namespace qv
