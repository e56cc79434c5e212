#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(PrintableText, EscapesEveryByteATerminalWouldNotShow) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"/tmp/quorvane-session-abc123", "/tmp/quorvane-session-abc123"},
      {"каталог сеанса", "каталог сеанса"},
      {"a\x1b[2Kb", "a\\x1b[2Kb"},
      {"line\rfeed\n\ttab", "line\\x0dfeed\\x0a\\x09tab"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // A C1 control, as UTF-8 (U+009B) and as a lone byte.
      {"csi\xc2\x9b", "csi\\xc2\\x9b"},
      {"csi\x9b", "csi\\x9b"},
      // Not UTF-8: a cut sequence, an overlong form, a surrogate.
      {"cut\xd0", "cut\\xd0"},
      {"over\xc0\xaf", "over\\xc0\\xaf"},
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
      {"emoji \xf0\x9f\x94\x91", "emoji \xf0\x9f\x94\x91"},
  };
  for (const auto& tc : cases) EXPECT_EQ(printableText(tc.text), tc.want) << tc.want;
}

}  // namespace
}  // namespace qv
