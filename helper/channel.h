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

class events {
 public:
  // Writes to `fd`, which stays owned by the caller.
  explicit events(int fd) : fd_(fd) {}
  events(const events&) = delete;
  events& operator=(const events&) = delete;

  // Sends one event. Failures of the write are dropped: the caller never
  // learns of them and the next send tries again.
  void send(std::string_view type, std::string_view text);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace qv
