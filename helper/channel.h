// The helper's end of the control channel: the event writer. Every event is
// one compact JSON object {"text":…,"type":…} and a line feed, written with a
// single write under a lock so that lines of concurrent senders never mix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace qv {

// The event line for (type, text), line feed included.
std::string encodeEvent(std::string_view type, std::string_view text);
// The same line appended to `out`, so that a sender of many lines can reuse
// one buffer.
void appendEvent(std::string& out, std::string_view type, std::string_view text);

class events {
 public:
  // Writes to `fd`, which stays owned by the caller.
  explicit events(int fd) : fd_(fd) {}
  events(const events&) = delete;
  events& operator=(const events&) = delete;

  // Sends one event. Failures of the write are dropped: the caller never
  // learns of them and the next send tries again.
  void send(std::string_view type, std::string_view text);
  // Sends whole event lines made by appendEvent in as few writes as the
  // socket allows, under the same lock, so no other sender's line falls
  // between them. A busy child's output costs one write per read instead of
  // one per line. Failures are dropped as with send().
  void sendEncoded(std::string_view lines);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace qv
