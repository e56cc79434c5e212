// Outside programs: supervised children that run for the whole connection
// (yggdrasil, sing-box) and programs that run to completion (nft, resolvectl,
// the sing-box configuration check).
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

// An outside program opened once by its path, so that every later run
// executes exactly the file that was opened, whatever becomes of the name.
// The last component of the path is not followed as a symbolic link, unless
// the link and the file it leads to are root's alone (the link, the target
// and every directory above both owned by root and writable by nobody
// else); only a regular file is accepted. A failed open is kept and reported, in
// the same words as a failed exec, when the program is run.
class executable {
 public:
  explicit executable(std::string path);
  ~executable();
  executable(executable&& other) noexcept;
  executable& operator=(executable&& other) noexcept;
  executable(const executable&) = delete;
  executable& operator=(const executable&) = delete;

  const std::string& path() const { return path_; }
  // An O_PATH descriptor of the file, or -1 when opening failed.
  int fd() const { return fd_; }
  // The errno of the failed open, or 0.
  int openError() const { return err_; }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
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

// The absolute path of `name` on the search path (PATH), or empty.
std::string lookPath(std::string_view name);

// A program run to completion. `output` holds standard output and standard
// error together when capture was asked for; `err` is no error for status 0,
// the exit result otherwise, or the platform's error when it could not start.
struct CommandResult {
  std::string output;
  Error err;
};
enum class Output { Capture, Discard };
// Network::Private runs the program in a network namespace of its own, empty
// but for a loopback link that is down, which ends with the program: what it
// changes there never reaches the machine's network.
enum class Network { Shared, Private };
// `cancel` may be null. When it fires, the program is killed.
CommandResult runCommand(Cancellation* cancel, const std::string& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input = {}, Network network = Network::Shared);
CommandResult runCommand(Cancellation* cancel, const executable& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input = {});

// Ends a process that is not a child of this one, given as a pidfd that was
// opened on it (so a reused process number is never hit): SIGTERM, up to 5 s
// for it to go, then SIGKILL and up to `killWait` more. Returns an error when
// it still runs after that.
Error endProcess(int pidfd, std::chrono::milliseconds killWait = std::chrono::seconds(2));
// A pidfd for `pid`, close-on-exec, or -1 with errno set.
int openPidfd(pid_t pid);

}  // namespace qv

namespace qv {

// runCommand bounded in time: a program still running after `timeout` is
// killed, and the result is then "signal: killed". For the calls of the
// teardown, which must finish whatever an outside program does.
CommandResult runCommandFor(std::chrono::milliseconds timeout, const std::string& program,
                            const std::vector<std::string>& args, Output output,
                            std::string_view input = {});

}  // namespace qv
