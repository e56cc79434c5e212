#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "json_text.h"

namespace qv {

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

void events::send(std::string_view type, std::string_view text) { sendEncoded(encodeEvent(type, text)); }

void events::sendEncoded(std::string_view lines) {
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off < lines.size()) {
    // MSG_NOSIGNAL: a client that has gone must not kill the helper with
    // SIGPIPE in the middle of its teardown. A plain write serves descriptors
    // that are not sockets (tests, pipes).
    ssize_t n = ::send(fd_, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, lines.data() + off, lines.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace qv
