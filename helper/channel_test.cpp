#include "channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

struct EncodeCase {
  const char* name;
  std::string type, text, line;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }


class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, ExactLine) {
  const auto& c = GetParam();
  EXPECT_EQ(encodeEvent(c.type, c.text), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    EventLine, Encode,
    ::testing::Values(
        EncodeCase{"Empty", "stopped", "", "{\"text\":\"\",\"type\":\"stopped\"}\n"},
        EncodeCase{"PlainAndCyrillic", "status", "Настройка VPN…",
                   "{\"text\":\"Настройка VPN…\",\"type\":\"status\"}\n"},
        EncodeCase{"QuoteBackslashSlash", "log", "a\"b\\c/d",
                   "{\"text\":\"a\\\"b\\\\c/d\",\"type\":\"log\"}\n"},
        EncodeCase{"ShortEscapes", "log", "\b\t\n\f\r",
                   "{\"text\":\"\\b\\t\\n\\f\\r\",\"type\":\"log\"}\n"},
        EncodeCase{"OtherControlsLowerHex", "log", std::string("\x00\x01\x0b\x1b\x1f", 5),
                   "{\"text\":\"\\u0000\\u0001\\u000b\\u001b\\u001f\",\"type\":\"log\"}\n"},
        EncodeCase{"DeleteIsNotEscaped", "log", "\x7f", "{\"text\":\"\x7f\",\"type\":\"log\"}\n"},
        EncodeCase{"HtmlCharacters", "error", "<a>&b",
                   "{\"text\":\"\\u003ca\\u003e\\u0026b\",\"type\":\"error\"}\n"},
        EncodeCase{"LineAndParagraphSeparators", "log", "x\u2028y\u2029z\u2027",
                   "{\"text\":\"x\\u2028y\\u2029z\u2027\",\"type\":\"log\"}\n"},
        EncodeCase{"FourByteCharacterKept", "log", "\xF0\x9F\x98\x80",
                   "{\"text\":\"\xF0\x9F\x98\x80\",\"type\":\"log\"}\n"},
        EncodeCase{"LoneContinuationByte", "log", "a\x80z",
                   "{\"text\":\"a\uFFFDz\",\"type\":\"log\"}\n"},
        EncodeCase{"TruncatedSequenceEachByte", "log", "\xE2\x80",
                   "{\"text\":\"\uFFFD\uFFFD\",\"type\":\"log\"}\n"},
        EncodeCase{"TruncatedBeforeQuote", "log", "\xE2\"",
                   "{\"text\":\"\uFFFD\\\"\",\"type\":\"log\"}\n"},
        EncodeCase{"Overlong", "log", "\xC0\xAF", "{\"text\":\"\uFFFD\uFFFD\",\"type\":\"log\"}\n"},
        EncodeCase{"Surrogate", "log", "\xED\xA0\x80",
                   "{\"text\":\"\uFFFD\uFFFD\uFFFD\",\"type\":\"log\"}\n"},
        EncodeCase{"AboveUnicode", "log", "\xF4\x90\x80\x80",
                   "{\"text\":\"\uFFFD\uFFFD\uFFFD\uFFFD\",\"type\":\"log\"}\n"},
        EncodeCase{"TypeEscapedToo", "<x>", "", "{\"text\":\"\",\"type\":\"\\u003cx\\u003e\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
};

std::string readAll(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST(Events, ConcurrentSendersKeepLinesWhole) {
  SocketPair sp;
  std::string all;
  std::thread reader([&] { all = readAll(sp.fd[1]); });
  {
    events ev(sp.fd[0]);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        std::string text(5000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < 50; ++i) ev.send("log", text);
      });
    for (auto& s : senders) s.join();
  }
  shutdown(sp.fd[0], SHUT_WR);
  reader.join();
  std::set<std::string> expected;
  for (int t = 0; t < 4; ++t) expected.insert(encodeEvent("log", std::string(5000 + t, 'a' + t)));
  size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    size_t lf = all.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    EXPECT_TRUE(expected.count(all.substr(pos, lf - pos + 1))) << "line " << lines << " is torn";
    pos = lf + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Events, WriteToClosedPeerIsDroppedAndNextSendTriesAgain) {
  SocketPair sp;
  close(sp.fd[1]);
  sp.fd[1] = -1;
  events ev(sp.fd[0]);
  // A closed peer would raise SIGPIPE on a plain write; the test process
  // would die here if send did not suppress it.
  ev.send("stopped", "Отключено");
  ev.send("stopped", "Отключено");
  SUCCEED();
}

TEST(Events, WritesToAPipeToo) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  {
    events ev(p[1]);
    ev.send("hello", "token");
  }
  close(p[1]);
  EXPECT_EQ(readAll(p[0]), "{\"text\":\"token\",\"type\":\"hello\"}\n");
  close(p[0]);
}

}  // namespace
}  // namespace qv
