#include "channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Every event line is whole and one of `expected`; returns the number of
// lines, or -1 after the first torn one.
long wholeLines(const std::string& all, const std::set<std::string>& expected) {
  long lines = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t lf = all.find('\n', pos);
    if (lf == std::string::npos || !expected.count(all.substr(pos, lf - pos + 1))) return -1;
    pos = lf + 1;
    ++lines;
  }
  return lines;
}

// Lines of tens of kilobytes through a socket with a small send buffer: the
// kernel moves each write in several pieces, between which another
// sender's write would land if the writer's lock did not keep them apart.
TEST(Events, ConcurrentSendersKeepLongLinesWhole) {
  SocketPair sp;
  int small = 16384;
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string all;
  std::thread reader([&] { all = readAll(sp.fd[1]); });
  std::set<std::string> expected;
  {
    events ev(sp.fd[0]);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      std::string text(40000 + t, static_cast<char>('a' + t));
      expected.insert(encodeEvent("status", text));
      senders.emplace_back([&ev, text] {
        for (int i = 0; i < 50; ++i) ev.send("status", text);
      });
    }
    for (auto& s : senders) s.join();
  }
  shutdown(sp.fd[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(wholeLines(all, expected), 200) << "a line is torn or missing";
}

// Sending to a client that has gone is dropped without SIGPIPE (the test
// would die of it), and the next send is still attempted: here the same
// descriptor number leads to a new peer by then, which must get the event.
TEST(Events, WriteToClosedPeerIsDroppedAndNextSendTriesAgain) {
  SocketPair sp;
  close(sp.fd[1]);
  sp.fd[1] = -1;
  events ev(sp.fd[0]);
  ev.send("stopped", "Отключено");

  SocketPair fresh;
  ASSERT_EQ(dup3(fresh.fd[0], sp.fd[0], O_CLOEXEC), sp.fd[0]);
  ev.send("error", "второй");
  close(sp.fd[0]);
  sp.fd[0] = fresh.fd[0];  // closed once, by `sp`
  fresh.fd[0] = -1;
  shutdown(sp.fd[0], SHUT_WR);
  EXPECT_EQ(readAll(fresh.fd[1]), encodeEvent("error", "второй"));
}

// Runs `fn` on a thread and reports whether it returned within `limit`;
// a writer that blocks for good would hang the test otherwise.
template <class F>
bool returns(F fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([fn, done] {
    fn();
    *done = true;
  }).detach();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return *done;
}

// A client that stays connected but does not read: "log" lines are dropped
// once the socket is full, the final event gives up after its bounded wait,
// and what the client finally reads is made of whole lines only (a line
// whose beginning went out is finished before anything else).
TEST(Events, ClientThatDoesNotReadHoldsNothingUp) {
  SocketPair sp;
  // Far less than the 2 MB sent below, whatever the machine's default.
  int buffer = 65536;
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  auto ev = std::make_shared<events>(sp.fd[0]);
  std::set<std::string> expected;
  std::string text(10000, 'x');
  expected.insert(encodeEvent("log", text));
  expected.insert(encodeEvent("stopped", "Отключено"));
  expected.insert(encodeEvent("error", "после"));
  ASSERT_TRUE(returns([ev, text] {
    for (int i = 0; i < 200; ++i) ev->send("log", text);
    ev->send("stopped", "Отключено");
  })) << "a send blocked";
  std::string first;
  std::thread reader([&] { first = readAll(sp.fd[1]); });
  // Once the client reads again, events go through.
  ev->send("error", "после");
  shutdown(sp.fd[0], SHUT_WR);
  reader.join();
  EXPECT_GT(wholeLines(first, expected), 0) << "a line is torn";
  EXPECT_TRUE(first.ends_with(encodeEvent("error", "после")));
  EXPECT_LT(first.size(), 200u * encodeEvent("log", text).size()) << "no log line was dropped";
}

// A client that stops reading for longer than the helper waits, and reads
// again only after the helper has gone: what it reads is whole lines only.
// A batch of a child's lines, a long line and the final event each meet a
// socket that has room for part of them; none of them may begin there and
// stay unfinished, which the helper's exit would leave as a torn last line.
struct StallCase {
  const char* name;
  size_t batchLines, batchText, lineText;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
class Stalled : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalled, ReaderResumesToWholeLinesOnly) {
  const StallCase& c = GetParam();
  SocketPair sp;
  int buffer = 65536;
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  std::set<std::string> expected;
  std::string batch;
  for (size_t i = 0; i < c.batchLines; ++i) {
    std::string text(c.batchText, static_cast<char>('a' + i % 26));
    appendEvent(batch, "log", text);
    expected.insert(encodeEvent("log", text));
  }
  const std::string line(c.lineText, 'L');
  expected.insert(encodeEvent("error", line));
  expected.insert(encodeEvent("stopped", "Отключено"));
  {
    events ev(sp.fd[0]);
    ev.sendEncoded(batch);
    ev.sendEncoded(batch);
    if (c.lineText) ev.send("error", line);
    ev.send("stopped", "Отключено");
  }
  shutdown(sp.fd[0], SHUT_WR);
  const std::string all = readAll(sp.fd[1]);
  EXPECT_GT(wholeLines(all, expected), 0) << "a line is torn, of " << all.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Events, Stalled,
    ::testing::Values(StallCase{"ManyShortLines", 300, 300, 0}, StallCase{"FewLongLines", 6, 20000, 0},
                      StallCase{"LongFinalLine", 50, 1000, 60000}),
    [](const auto& info) { return std::string(info.param.name); });

// The final event waits for a client that reads late, within its bound;
// "log" lines do not.
TEST(Events, FinalEventWaitsForASlowClient) {
  SocketPair sp;
  int buffer = 65536;
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  events ev(sp.fd[0]);
  std::string text(10000, 'x');
  for (int i = 0; i < 200; ++i) ev.send("log", text);
  std::string all;
  std::thread reader([&] {
    std::this_thread::sleep_for(events::kEventWait / 4);
    all = readAll(sp.fd[1]);
  });
  ev.send("stopped", "Отключено");
  shutdown(sp.fd[0], SHUT_WR);
  reader.join();
  EXPECT_TRUE(all.ends_with(encodeEvent("stopped", "Отключено")));
}

TEST(Events, LogLinesEndWithTheTeardown) {
  SocketPair sp;
  {
    events ev(sp.fd[0]);
    ev.send("log", "before");
    ev.endLogs();
    ev.send("log", "after");
    std::string batch;
    appendEvent(batch, "log", "batch");
    ev.sendEncoded(batch);
    ev.send("stopped", "Отключено");
  }
  shutdown(sp.fd[0], SHUT_WR);
  EXPECT_EQ(readAll(sp.fd[1]), encodeEvent("log", "before") + encodeEvent("stopped", "Отключено"));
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
