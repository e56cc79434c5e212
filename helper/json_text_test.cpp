#include "json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "channel.h"

namespace qv {
namespace {

// Overlong forms are the classic way to smuggle a character past a filter
// (a slash as C0 AF, a NUL as E0 80 80); each of their bytes must turn into
// U+FFFD exactly as any other invalid sequence does, in the event lines and
// in the configuration documents alike, and in what the profile reader keeps.
TEST(Utf8, OverlongAndOtherInvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"three-byte overlong NUL", "\xE0\x80\x80", R + R + R},
      {"three-byte overlong, top of the range", "\xE0\x9F\xBF", R + R + R},
      {"three-byte overlong slash between text", "a\xE0\x80\xAF" "b", "a" + R + R + R + "b"},
      {"smallest three-byte character kept", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"four-byte overlong", "\xF0\x80\x80\x80", R + R + R + R},
      {"four-byte overlong, top of the range", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"smallest four-byte character kept", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"two-byte overlong", "\xC1\xBF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string quoted;
    appendJsonString(quoted, c.in);
    EXPECT_EQ(quoted, "\"" + c.want + "\"");
    EXPECT_EQ(encodeEvent("log", c.in), "{\"text\":\"" + c.want + "\",\"type\":\"log\"}\n");
    EXPECT_EQ(sanitizeUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv
