#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "json_text.h"

namespace qv {

using Clock = std::chrono::steady_clock;

void appendEvent(std::string& out, std::string_view type, std::string_view text) {
  out += "{\"text\":";
  appendJsonString(out, text);
  out += ",\"type\":";
  appendJsonString(out, type);
  out += "}\n";
}

std::string encodeEvent(std::string_view type, std::string_view text) {
  std::string line;
  line.reserve(text.size() + type.size() + 24);
  appendEvent(line, type, text);
  return line;
}

namespace {

void appendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out += v.dump();
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps an object's members in a std::map, whose order of
      // std::string keys is the byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendValue(out, e);
      }
      out += '}';
      return;
    }
    default:
      // Fractions never travel on the channel; null stands for "not known".
      out += "null";
      return;
  }
}

}  // namespace

std::string encodeEvent(std::string_view type, std::string_view text, const nlohmann::json& more) {
  nlohmann::json all = more.is_object() ? more : nlohmann::json::object();
  all["text"] = std::string(text);
  all["type"] = std::string(type);
  std::string line;
  appendValue(line, all);
  line += '\n';
  return line;
}

namespace {

// Waits until `fd` takes data or `deadline` has passed.
bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

events::events(int fd) : fd_(fd) {
  struct stat st;
  socket_ = fstat(fd, &st) != 0 || S_ISSOCK(st.st_mode);
}

void events::send(std::string_view type, std::string_view text) {
  if (type == "log") {
    if (logsEnded_) return;
    write(encodeEvent(type, text), true);
    return;
  }
  write(encodeEvent(type, text), false);
}

void events::send(std::string_view type, std::string_view text, const nlohmann::json& more) {
  write(encodeEvent(type, text, more), false);
}

void events::sendFinal(std::string_view type, std::string_view text, bool blocked) {
  if (!blocked) {
    send(type, text);
    return;
  }
  // Members in byte order of their names, as in every event line.
  std::string line = "{\"blocked\":true,";
  line += encodeEvent(type, text).substr(1);
  write(line, false);
}

void events::sendEncoded(std::string_view lines) {
  if (logsEnded_) return;
  write(lines, true);
}

long events::writeSome(std::string_view data) {
  // MSG_NOSIGNAL: a client that has gone must not kill the helper with
  // SIGPIPE in the middle of its teardown. Descriptors that are not sockets
  // (tests, pipes) are written only once poll says they take data.
  if (socket_) return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd_, data.data(), data.size());
}

bool events::flushPending(Clock::time_point deadline) {
  while (!pending_.empty()) {
    long n = writeSome(pending_);
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitWritable(fd_, deadline)) continue;
    // A client that has gone takes nothing more; the rest is worthless.
    if (!(n < 0 && errno == EAGAIN)) pending_.clear();
    return false;
  }
  return true;
}

void events::write(std::string_view lines, bool droppable) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  Clock::time_point deadline = now + kEventWait;
  if (droppable) deadline = stalled_ ? now : now + kLogWait;
  if (!flushPending(deadline)) {
    if (droppable) stalled_ = true;
    return;
  }
  size_t off = 0;
  while (off < lines.size()) {
    long n = writeSome(lines.substr(off));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitWritable(fd_, deadline)) continue;
    if (!(n < 0 && errno == EAGAIN)) return;  // the client has gone
    // Out of time. A line that has begun to go out is finished later, ahead
    // of anything else; lines not yet begun are dropped.
    if (off > 0 && lines[off - 1] != '\n') {
      size_t end = lines.find('\n', off);
      pending_.assign(lines.substr(off, end == std::string_view::npos ? end : end + 1 - off));
    }
    if (droppable) stalled_ = true;
    return;
  }
  stalled_ = false;
}

}  // namespace qv
