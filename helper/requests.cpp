/*
 * Carries client requests from the socket to the session's thread. The watcher cuts the byte
 * stream into lines, decodes each and pushes it into a bounded queue, whose eventfd wakes the
 * session to pop requests and run their handlers. Refusals are answered on whichever side finds
 * them. When the session ends, the queue is closed first and then drained.
 */
#include "requests.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "printable.h"

namespace qv {

using namespace std::chrono_literals;

void reply(events& ev, const std::string& request, bool ok, const std::string& text, const nlohmann::json& more) {
  // Anything but an object is dropped; "ok" and "request" are set afterwards, so a handler's own
  // members cannot replace them.
  nlohmann::json members = more.is_object() ? more : nlohmann::json::object();
  members["ok"] = ok;
  members["request"] = request;
  ev.send("reply", text, members);
}

// In semaphore mode each read takes one off the counter, so the descriptor stays readable until
// the last queued request is popped.
RequestQueue::RequestQueue() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE); }

RequestQueue::~RequestQueue() {
  if (fd_ >= 0) (void)::close(fd_);
}

bool RequestQueue::push(Request r) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= kRequestsPending || fd_ < 0) return false;
  items_.push_back(std::move(r));
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  return true;
}

bool RequestQueue::pop(Request& r) {
  std::lock_guard lock(mu_);
  if (items_.empty()) return false;
  uint64_t n;
  (void)!::read(fd_, &n, sizeof n);
  r = std::move(items_.front());
  items_.pop_front();
  return true;
}

void RequestQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void serveRequests(RequestQueue& queue, const RequestTable& table, events& ev) {
  Request r;
  while (queue.pop(r)) {
    auto row = table.find(r.name);
    if (row == table.end()) {
      const std::string why = "неизвестный запрос «" + printableText(r.name) + "»";
      ev.send("log", "Quorvane: " + why);
      reply(ev, r.name, false, why);
      continue;
    }
    // pop() has released the lock by now, so the watcher can push while a handler runs.
    row->second(r);
  }
}

void refuseRequests(RequestQueue& queue, events& ev, const std::string& why) {
  // Closing before the drain matters: a request pushed after the last pop would otherwise never be
  // answered.
  queue.close();
  Request r;
  while (queue.pop(r)) reply(ev, r.name, false, why);
}

namespace {

// Splits the stream into lines of at most kRequestLineMax bytes and hands
// each whole line on; a longer one is reported once and passed over up to
// its line feed.
class LineReader {
 public:
  template <class Line, class TooLong>
  void feed(const char* data, size_t n, Line&& line, TooLong&& tooLong) {
    while (n > 0) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
      size_t take = lf ? static_cast<size_t>(lf - data) + 1 : n;
      if (!skipping_) {
        // The line feed counts: with 65000 bytes held, a piece of 536 still fits and one of 537
        // starts skipping. If that piece ends the line, skipping stops in this same pass.
        if (buf_.size() + take > kRequestLineMax) {
          skipping_ = true;
          buf_.clear();
          tooLong();
        } else {
          buf_.append(data, take);
        }
      }
      if (lf) {
        if (!skipping_) line(buf_);
        buf_.clear();
        skipping_ = false;
      }
      data += take;
      n -= take;
    }
  }

 private:
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace

void watchRequests(int sock, Cancellation& cancel, RequestQueue& queue, events& ev) {
  std::array fds{sock, cancel.fd()};
  std::array<char, 16384> buf;
  LineReader lines;
  auto onLine = [&](const std::string& line) {
    Request r;
    if (Error e = decodeRequest(line, r)) {
      ev.send("log", "Quorvane: запрос отклонён: " + e.message());
      reply(ev, r.name, false, "запрос отклонён: " + e.message());
      return;
    }
    // Copied because the move below may empty r, and a refusal still needs the name.
    const std::string name = r.name;
    if (!queue.push(std::move(r))) reply(ev, name, false, "слишком много запросов сразу; повторите позже");
  };
  auto onTooLong = [&] { reply(ev, "", false, "слишком большой запрос"); };
  while (!cancel.fired()) {
    int ready = waitReadable(fds, -1ms);
    if (ready == 1) return;
    if (ready == 0) {
      ssize_t n = recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        lines.feed(buf.data(), static_cast<size_t>(n), onLine, onTooLong);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    // Reached at end of stream (n is 0), on other receive errors and when the wait reports neither
    // descriptor; an unfinished last line is dropped.
    cancel.cancel();
    return;
  }
}

}  // namespace qv
