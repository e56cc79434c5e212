#include "channel.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// What the kernel charges a socket's send buffer beyond the bytes
// themselves: every piece it moves (a few tens of kilobytes at most)
// carries its own bookkeeping and page rounding. Generous, so that lines
// taken to fit always do.
size_t charged(size_t bytes) { return bytes + (bytes / 16384 + 1) * 8192; }

// The end of the line that begins at `from`, after its line feed.
size_t lineEnd(std::string_view lines, size_t from) {
  size_t lf = lines.find('\n', from);
  return lf == std::string_view::npos ? lines.size() : lf + 1;
}

// A Unix stream socket polls writable once three quarters of its buffer
// are free, which may still be too little for the next line; the room is
// looked at again after this pause.
constexpr std::chrono::milliseconds kRoomPause{5};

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

long events::room() {
  // Pipes (tests only) move their bytes in pages of their own; they are
  // written as they always were.
  if (!socket_) return -1;
  int size = 0, queued = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return static_cast<long>(size) - queued;
}

bool events::holds(size_t bytes) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return false;
  if (static_cast<size_t>(size) >= charged(bytes)) return true;
  // Root may go past the system's limit for one socket; the kernel doubles
  // what it is given.
  int want = static_cast<int>(std::min<size_t>(charged(bytes), size_t{1} << 28));
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0)
    (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  len = sizeof size;
  return getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && static_cast<size_t>(size) >= charged(bytes);
}

events::Fit events::fit(std::string_view lines, size_t from, Clock::time_point deadline, bool droppable) {
  const size_t first = lineEnd(lines, from);
  bool holdable = true, asked = false;
  for (;;) {
    const long free = room();
    // Without the figures lines go as they always went, and one that the
    // kernel cuts short is finished later, before anything else.
    if (free < 0) return {lines.size(), false};
    size_t end = from;
    while (end < lines.size()) {
      size_t next = lineEnd(lines, end);
      if (charged(next - from) > static_cast<size_t>(free)) break;
      end = next;
    }
    if (end > from) return {end, false};
    if (!asked) {
      asked = true;
      holdable = holds(first - from);
      if (holdable) continue;
    }
    if (!holdable) {
      // A line longer than any buffer this socket may have: dropped where
      // it may be, otherwise begun into an empty buffer, the best there is.
      if (droppable) return {first, true};
      int queued = -1;
      if (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0) return {first, false};
    }
    if (Clock::now() >= deadline) return {from, false};
    if (pollfd p{fd_, POLLOUT, 0}; poll(&p, 1, 0) > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd none{-1, 0, 0};
      (void)poll(&none, 1, static_cast<int>(std::max<long long>(0, std::min(left, kRoomPause).count())));
    } else if (!waitWritable(fd_, deadline)) {
      return {from, false};
    }
  }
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
  // A line begins only when the socket has room for all of it. One begun
  // and left unfinished would stay so for good once the helper exits, and
  // the client would read a torn line at the end of the stream.
  size_t off = 0;
  while (off < lines.size()) {
    const Fit f = fit(lines, off, deadline, droppable);
    if (f.skip) {
      off = f.end;
      continue;
    }
    if (f.end == off) {
      // Out of time with nothing of the next line written: the rest is
      // given up whole.
      if (droppable) stalled_ = true;
      return;
    }
    while (off < f.end) {
      long n = writeSome(lines.substr(off, f.end - off));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && waitWritable(fd_, deadline)) continue;
      if (!(n < 0 && errno == EAGAIN)) return;  // the client has gone
      // Out of time although the room was there (a kernel that counts
      // otherwise). A line that has begun to go out is finished later,
      // ahead of anything else.
      if (off > 0 && lines[off - 1] != '\n') pending_.assign(lines.substr(off, lineEnd(lines, off) - off));
      if (droppable) stalled_ = true;
      return;
    }
  }
  stalled_ = false;
}

}  // namespace qv
