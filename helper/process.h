// Supervised children: the outside programs that run for the whole
// connection (yggdrasil, sing-box), their output and their end. Programs run
// to completion live in command.h, programs opened once in executable.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "error.h"
#include "executable.h"

namespace qv {

// The one-slot queue that receives a child's exit result exactly once. Only
// the waiter fills it; whoever takes the result while the child is still to
// be stopped must put it back, because stop() takes it from the same slot.
class doneQueue {
 public:
  doneQueue();
  ~doneQueue();
  doneQueue(const doneQueue&) = delete;
  doneQueue& operator=(const doneQueue&) = delete;

  void put(Error result);
  // Blocks until a result is there and takes it.
  Error take();
  // Takes the result if one is there.
  std::optional<Error> tryTake();
  // Waits up to `timeout` for a result and takes it.
  std::optional<Error> takeFor(std::chrono::milliseconds timeout);
  // Readable while a result is in the slot, for polling with other sources.
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  std::optional<Error> slot_;
  int fd_ = -1;
};

// One started outside program.
struct child;
// The reading side of a child's output, shared with its reader thread.
struct childOutput;

// Starts `program` (an absolute path, used unchanged) with `args`, standard
// input from /dev/null and standard output and standard error on one pipe
// whose lines become "log" events. Refuses with the cancellation's error when
// it has fired already; otherwise returns the platform's error when the
// program cannot be started.
struct Started;
Started start(Cancellation& cancel, events& ev, const std::string& program,
              const std::vector<std::string>& args);
// The same for a program opened beforehand: the opened file itself runs.
Started start(Cancellation& cancel, events& ev, const executable& program,
              const std::vector<std::string>& args);

struct child {
  pid_t pid = -1;
  int pidfd = -1;
  std::string program;
  std::vector<std::string> args;
  doneQueue done;
  std::shared_ptr<childOutput> output;
  std::atomic<bool> stopped{false};
  ~child();
};

struct Started {
  std::shared_ptr<child> c;
  Error err;
};

// SIGTERM, up to 5 s for the result, then SIGKILL and a wait without limit.
// A null child is accepted and does nothing. Signals go through the pidfd, so
// a reused process number is never hit. Returns once the child's remaining
// output has been forwarded (waiting at most 3 s for output that something
// the child left running holds open), so no "log" event of it follows.
// A second call returns at once.
void stop(const std::shared_ptr<child>& c);

// The exit result in the platform's words: no error for status 0, "exit
// status N", or "signal: terminated" / "signal: killed" / ... with
// " (core dumped)" where the program left a core dump.
Error exitResult(int waitStatusCode, int waitStatus);  // si_code, si_status of waitid

// Ends a process that is not a child of this one, given as a pidfd that was
// opened on it (so a reused process number is never hit): SIGTERM, up to 5 s
// for it to go, then SIGKILL and up to `killWait` more. Returns an error when
// it still runs after that.
Error endProcess(int pidfd, std::chrono::milliseconds killWait = std::chrono::seconds(2));
// A pidfd for `pid`, close-on-exec, or -1 with errno set.
int openPidfd(pid_t pid);

}  // namespace qv
