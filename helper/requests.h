// The client's later lines on the control channel: requests that change or
// ask something while the session runs (the sites and programs that go
// around the VPN, the sign-in opening in the block, the connection check).
//
// They are read only when the profile line announced them ("requests":
// true); otherwise whatever follows the profile line is thrown away, as it
// always was. Each is one line of at most kRequestLineMax bytes, read by the
// profile line's rules into a Request, and answered by exactly one "reply"
// event:
//
//   {"ok":true|false,"request":NAME,"text":WHY,"type":"reply"}
//
// (a handler may add members of its own). Reading happens on the channel's
// watcher thread; the requests wait in a queue until the session, between
// its own steps, takes them and runs the handler of its table for each, so
// that a request never acts in the middle of a step of the session.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cancel.h"
#include "channel.h"
#include "profile.h"

namespace qv {

// One request line, its line feed included, as the profile line.
constexpr size_t kRequestLineMax = 65536;
// Requests read but not yet taken by the session; more are refused.
constexpr size_t kRequestsPending = 8;

// Answers one request: the "reply" event.
void reply(events& ev, const std::string& request, bool ok, const std::string& text,
           const nlohmann::json& more = nlohmann::json::object());

// The requests read and not yet served. Safe for one reader thread and the
// session's thread.
class RequestQueue {
 public:
  RequestQueue();
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Readable while a request waits.
  int fd() const { return fd_; }
  // False when the queue is full or closed; the request is not kept.
  bool push(Request r);
  // The oldest waiting request, if any.
  bool pop(Request& r);
  // From now on nothing is taken: the session is ending.
  void close();

 private:
  std::mutex mu_;
  std::deque<Request> items_;
  bool closed_ = false;
  int fd_ = -1;
};

// What a request does, by its name. A handler must answer with reply()
// exactly once, at once or later (a change that takes a while).
using RequestHandler = std::function<void(const Request&)>;
using RequestTable = std::map<std::string, RequestHandler>;

// Takes every waiting request and runs its handler; a name without a row
// is refused and logged.
void serveRequests(RequestQueue& queue, const RequestTable& table, events& ev);

// Closes the queue and answers every request still waiting with `why`: the
// session that would serve them is ending.
void refuseRequests(RequestQueue& queue, events& ev, const std::string& why);

// The watcher of a channel whose client sends requests: reads lines until
// the end of the stream or a read error, which fire the cancellation, as
// for a client that sends nothing. A line that is too long, cannot be
// decoded, or finds the queue full is refused at once (its bytes up to the
// next line feed are passed over), and the lines after it are read as
// usual.
void watchRequests(int sock, Cancellation& cancel, RequestQueue& queue, events& ev);

}  // namespace qv
