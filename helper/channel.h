// The helper's end of the control channel: the event writer. Every event is
// one compact JSON object {"text":…,"type":…} and a line feed, written under
// a lock so that lines of concurrent senders never mix.
//
// Lines go out whole or not at all: one begins only when the socket has
// room for all of it, so that a client that reads again late, even after
// the helper has gone, never reads a torn line.
//
// Writes never block without limit: a client that stays connected but stops
// reading must not hold up the teardown. "log" lines are dropped when the
// client does not take them; every other event waits a bounded time for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qv {

// The event line for (type, text), line feed included.
std::string encodeEvent(std::string_view type, std::string_view text);
// The same with the members of the object `more` beside "text" and "type"
// (a reply to a request, the peers' state), all in byte order of their
// names and encoded as every event line: strings escaped alike, integers
// plain, no whitespace.
std::string encodeEvent(std::string_view type, std::string_view text, const nlohmann::json& more);
// The same line appended to `out`, so that a sender of many lines can reuse
// one buffer.
void appendEvent(std::string& out, std::string_view type, std::string_view text);

class events {
 public:
  // How long an event other than "log" waits for a client that does not
  // read before it is given up.
  static constexpr std::chrono::milliseconds kEventWait{3000};
  // How long "log" lines wait for a client that reads slower than a child
  // writes; once a wait has run out, they are dropped without waiting until
  // the client takes data again.
  static constexpr std::chrono::milliseconds kLogWait{200};

  // Writes to `fd`, which stays owned by the caller.
  explicit events(int fd);
  events(const events&) = delete;
  events& operator=(const events&) = delete;

  // Sends one event. Failures of the write are dropped: the caller never
  // learns of them and the next send tries again.
  void send(std::string_view type, std::string_view text);
  // An event with more members than "text" and "type" (see encodeEvent).
  void send(std::string_view type, std::string_view text, const nlohmann::json& more);
  // The final event ("stopped" or "error"), with the member "blocked": true
  // when the helper leaves the block table behind.
  void sendFinal(std::string_view type, std::string_view text, bool blocked);
  // Sends whole "log" lines made by appendEvent in as few writes as the
  // socket allows, under the same lock, so no other sender's line falls
  // between them. A busy child's output costs one write per read instead of
  // one per line. Lines the client does not take are dropped.
  void sendEncoded(std::string_view lines);
  // From now on "log" lines are dropped: the teardown has begun, and what
  // the programs print while they stop must not delay it.
  void endLogs() { logsEnded_ = true; }

 private:
  void write(std::string_view lines, bool droppable);
  bool flushPending(std::chrono::steady_clock::time_point deadline);
  // The bytes the socket's send buffer takes now, -1 when it cannot tell.
  long room();
  // Whether the send buffer can hold `bytes` at all, after growing it if
  // it is too small.
  bool holds(size_t bytes);
  // The end of the whole lines from `from` on that go out now, waiting for
  // room until `deadline`; `from` when out of time. `skip`: the line at
  // `from` can never fit and is dropped.
  struct Fit {
    size_t end;
    bool skip;
  };
  Fit fit(std::string_view lines, size_t from, std::chrono::steady_clock::time_point deadline, bool droppable);
  // One non-blocking write; -1 with errno as the platform sets it.
  long writeSome(std::string_view data);

  std::mutex mu_;
  int fd_;
  bool socket_ = true;
  // The rest of a line whose beginning has gone out: it goes before
  // anything else, or the client would see a torn line.
  std::string pending_;
  // Set when "log" lines waited in vain; they are then dropped at once.
  bool stalled_ = false;
  std::atomic<bool> logsEnded_{false};
};

}  // namespace qv
