/*
 * Checks the request channel between client and helper, from the bytes of a line to the reply.
 * Plain tests cover the event encoding, the decoding of request lines, the bounded queue and the
 * serving of queued requests from a table. The Watch fixture runs watchRequests on its own thread
 * over a socket pair: a test writes lines at one end, good requests land in the queue, refusals
 * come back as events on the same socket. Since the queue is filled from that other thread, those
 * tests wait on its descriptor before they pop.
 */
#include "requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The extra members of an event line go in byte order with "text" and
// "type", escaped as every event line.
TEST(EventWithMembers, ExactLine) {
  // Byte order puts "ok" and "request" before "text", but "up" and "zz" after "type". In the last
  // row the members collide with the two fixed ones, and the arguments of encodeEvent win.
  const struct {
    const char* name;
    nlohmann::json more;
    std::string line;
  } cases[] = {
      {"a reply", {{"ok", true}, {"request", "routes"}},
       "{\"ok\":true,\"request\":\"routes\",\"text\":\"готово\",\"type\":\"reply\"}\n"},
      {"members after type", {{"up", 2}, {"zz", false}},
       "{\"text\":\"готово\",\"type\":\"reply\",\"up\":2,\"zz\":false}\n"},
      {"nested, escaped", {{"peers", {{{"uri", "tls://a<b>&c"}, {"up", true}}}}},
       "{\"peers\":[{\"up\":true,\"uri\":\"tls://a\\u003cb\\u003e\\u0026c\"}],\"text\":\"готово\",\"type\":\"reply\"}\n"},
      {"invalid UTF-8 in a member", {{"a", "x\x80y"}}, "{\"a\":\"x\uFFFDy\",\"text\":\"готово\",\"type\":\"reply\"}\n"},
      {"text and type cannot be replaced", {{"text", "other"}, {"type", "other"}},
       "{\"text\":\"готово\",\"type\":\"reply\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeEvent("reply", "готово", c.more), c.line);
  }
}

TEST(RequestLine, IsReadByTheProfileLinesRules) {
  const struct {
    const char* name;
    std::string line;
    std::string request;  // empty: refused
    // Expected size of body.Direct.domain: one line carries the request's name and profile
    // members, and both must come out of one decode.
    size_t domains;
  } cases[] = {
      {"plain", "{\"request\":\"routes\"}\n", "routes", 0},
      {"letter case", "{\"REQUEST\":\"check\"}\n", "check", 0},
      {"with the profile's members",
       "{\"direct\":{\"domain\":[\"a.example\",\"b.example\"]},\"request\":\"routes\"}\n", "routes", 2},
      {"later value wins", "{\"request\":\"a\",\"request\":\"b\"}\n", "b", 0},
      {"unknown members ignored", "{\"name\":\"x\",\"request\":\"check\"}\n", "check", 0},
      {"no name", "{\"direct\":{}}\n", "", 0},
      {"null name", "{\"request\":null}\n", "", 0},
      {"name not a string", "{\"request\":5}\n", "", 0},
      {"not an object", "[\"check\"]\n", "", 0},
      {"not JSON", "check\n", "", 0},
      {"trailing value", "{\"request\":\"check\"} {}\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    Error e = decodeRequest(c.line, r);
    // A refused line is checked for its error alone; what r holds then is left open.
    if (c.request.empty()) {
      EXPECT_FALSE(e.ok());
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(r.name, c.request);
    EXPECT_EQ(r.body.Direct.domain.size(), c.domains);
  }
}

// "request" means something in request lines only; in the profile line it
// is one more ignored name, and "requests" announces the later lines.
TEST(RequestLine, TheProfileLineAnnouncesRequests) {
  Profile p;
  ASSERT_TRUE(decodeProfile("{\"host\":\"200::1\",\"request\":5,\"requests\":true}\n", p).ok());
  EXPECT_TRUE(p.Requests);
  Profile q;
  ASSERT_TRUE(decodeProfile("{\"host\":\"200::1\"}\n", q).ok());
  EXPECT_FALSE(q.Requests);
  Profile bad;
  // A wrong type is an error here, while the equally mistyped "request" above passes because that
  // name is ignored.
  EXPECT_FALSE(decodeProfile("{\"requests\":\"yes\"}\n", bad).ok());
}

TEST(RequestQueue, HoldsABoundedNumberAndSignalsWhileOneWaits) {
  RequestQueue q;
  std::array fd{q.fd()};
  // waitReadable gives the index of the readable descriptor, or -1 when the time runs out; with 0
  // ms it only looks.
  EXPECT_EQ(waitReadable(fd, 0ms), -1);
  for (size_t i = 0; i < kRequestsPending; ++i) EXPECT_TRUE(q.push(Request{"r" + std::to_string(i), {}}));
  EXPECT_FALSE(q.push(Request{"one too many", {}}));
  Request r;
  for (size_t i = 0; i < kRequestsPending; ++i) {
    // The descriptor has to stay readable until the last entry is popped, not just signal once per
    // push, or a reader that takes one entry per wake-up would leave the others behind.
    EXPECT_EQ(waitReadable(fd, 0ms), 0);
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(r.name, "r" + std::to_string(i));
  }
  EXPECT_FALSE(q.pop(r));
  EXPECT_EQ(waitReadable(fd, 0ms), -1);
  q.close();
  // The queue is empty at this point, so the refusal comes from close and not from the bound.
  EXPECT_FALSE(q.push(Request{"after the end", {}}));
}

// The helper's end of a socket pair, the test playing the client.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ev_ = std::make_unique<events>(fds_[0]);
    watcher_ = std::thread([this] { watchRequests(fds_[0], cancel_, queue_, *ev_); });
  }
  // The watcher still reads fds_[0], so it is cancelled and joined before that descriptor is
  // closed. It is not joinable when SetUp failed before starting it, and fds_[1] is -1 when a test
  // has closed the client's end itself.
  void TearDown() override {
    cancel_.cancel();
    if (watcher_.joinable()) watcher_.join();
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // With MSG_NOSIGNAL a closed peer shows up as a failed assertion instead of a SIGPIPE that ends
  // the whole test program. The assertion leaves only this function, not the calling test.
  void sendText(const std::string& s) { ASSERT_EQ(::send(fds_[1], s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // The next event line the helper wrote, within 5 s.
  std::string nextLine() {
    // One recv may bring several events or part of one; what follows the first line feed stays in
    // buf_ for the next call.
    while (buf_.find('\n') == std::string::npos) {
      std::array fd{fds_[1]};
      if (waitReadable(fd, 5000ms) != 0) return "(nothing)";
      char b[4096];
      ssize_t n = recv(fds_[1], b, sizeof b, 0);
      if (n <= 0) return "(end)";
      buf_.append(b, static_cast<size_t>(n));
    }
    size_t lf = buf_.find('\n');
    std::string line = buf_.substr(0, lf + 1);
    buf_.erase(0, lf + 1);
    return line;
  }
  bool waitQueued() {
    std::array fd{queue_.fd()};
    return waitReadable(fd, 5000ms) == 0;
  }

  int fds_[2] = {-1, -1};
  Cancellation cancel_;
  RequestQueue queue_;
  std::unique_ptr<events> ev_;
  std::thread watcher_;
  std::string buf_;
};

TEST_F(Watch, WholeLinesAreQueuedEvenWhenSplitOverReads) {
  sendText("{\"request\":");
  // The pause gives the watcher time to read the first half alone; the second send then completes
  // that line and brings another whole one with it.
  std::this_thread::sleep_for(50ms);
  sendText("\"check\"}\n{\"request\":\"routes\"}\n");
  ASSERT_TRUE(waitQueued());
  Request r;
  ASSERT_TRUE(queue_.pop(r));
  EXPECT_EQ(r.name, "check");
  // The second push may come later than the first pop, and pop returns false on an empty queue
  // rather than waiting.
  ASSERT_TRUE(waitQueued());
  ASSERT_TRUE(queue_.pop(r));
  EXPECT_EQ(r.name, "routes");
}

TEST_F(Watch, ABadOrOverlongLineIsRefusedAndTheNextOneRead) {
  sendText("not json\n");
  // The log line that says why comes first, then the reply.
  EXPECT_EQ(nextLine().rfind("{\"text\":\"Quorvane: запрос отклонён: json", 0), 0u);
  // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
  // parser's own wording open. The name is empty because none could be read.
  EXPECT_EQ(nextLine().rfind("{\"ok\":false,\"request\":\"\",\"text\":\"запрос отклонён: json", 0), 0u);
  // The limit counts the line feed: kRequestLineMax letters plus "\n" are one byte too many. The
  // good request in the same send shows that reading resumes right after the overlong line.
  sendText(std::string(kRequestLineMax, 'x') + "\n{\"request\":\"check\"}\n");
  EXPECT_EQ(nextLine(), "{\"ok\":false,\"request\":\"\",\"text\":\"слишком большой запрос\",\"type\":\"reply\"}\n");
  ASSERT_TRUE(waitQueued());
  Request r;
  ASSERT_TRUE(queue_.pop(r));
  EXPECT_EQ(r.name, "check");
}

TEST_F(Watch, TheLongestLineIsTaken) {
  const std::string head = "{\"request\":\"check\",\"pad\":\"";
  const std::string tail = "\"}\n";
  // The padding makes the line exactly kRequestLineMax bytes with its line feed; "pad" is an
  // unknown member and is ignored.
  sendText(head + std::string(kRequestLineMax - head.size() - tail.size(), 'x') + tail);
  ASSERT_TRUE(waitQueued());
}

TEST_F(Watch, AFullQueueRefusesTheRequest) {
  std::string lines;
  // The bound is inclusive, so one line more than the queue holds is sent; nothing pops, and the
  // last one is refused.
  for (size_t i = 0; i <= kRequestsPending; ++i) lines += "{\"request\":\"check\"}\n";
  sendText(lines);
  EXPECT_EQ(nextLine(),
            "{\"ok\":false,\"request\":\"check\",\"text\":\"слишком много запросов сразу; повторите позже\","
            "\"type\":\"reply\"}\n");
}

TEST_F(Watch, TheEndOfTheStreamFiresTheCancellation) {
  close(fds_[1]);
  // Keeps TearDown from closing the same number a second time.
  fds_[1] = -1;
  std::array fd{cancel_.fd()};
  EXPECT_EQ(waitReadable(fd, 5000ms), 0);
}

TEST(ServeRequests, EachRowAnswersAndAnUnknownNameIsRefused) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  events ev(fds[0]);
  RequestQueue q;
  std::vector<std::string> served;
  RequestTable table{{"check", [&](const Request& r) {
                        served.push_back(r.name);
                        reply(ev, r.name, true, "всё хорошо", {{"up", 3}});
                      }}};
  ASSERT_TRUE(q.push(Request{"check", {}}));
  ASSERT_TRUE(q.push(Request{"dance", {}}));
  // Runs on the test's own thread and has to return once the queue is drained, although nobody
  // closed it.
  serveRequests(q, table, ev);
  EXPECT_EQ(served, std::vector<std::string>{"check"});
  char b[4096];
  // Both replies were written before serveRequests returned, so one read without waiting gets
  // them, and a missing reply fails the test instead of hanging it.
  ssize_t n = recv(fds[1], b, sizeof b, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)),
            "{\"ok\":true,\"request\":\"check\",\"text\":\"всё хорошо\",\"type\":\"reply\",\"up\":3}\n"
            "{\"text\":\"Quorvane: неизвестный запрос «dance»\",\"type\":\"log\"}\n"
            "{\"ok\":false,\"request\":\"dance\",\"text\":\"неизвестный запрос «dance»\",\"type\":\"reply\"}\n");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace qv
