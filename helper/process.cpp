#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "launch.h"

namespace qv {

// The reading side of a child's output pipe. The reader thread owns the read
// end and closes it when it stops; stop() waits for that, so that no event of
// this child is sent after stop() has returned.
struct childOutput {
  int fd = -1;
  // Written by stop() when the child has ended but something it left behind
  // (a background process of a script) still holds the pipe's write end.
  int quitFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  // Runs only once no reader holds the record any more.
  ~childOutput() {
    if (fd >= 0) close(fd);
    if (quitFd >= 0) close(quitFd);
  }
};

namespace {

using namespace std::chrono_literals;

// The longest line forwarded, line feed included. A line must fit into the
// reading buffer with its line feed, as the client's limits assume.
constexpr size_t kLineBuffer = 65536;
constexpr auto kStopGrace = 5s;
// SIGKILL ends a process at once unless it is stuck in the kernel (a hung
// file system); the teardown does not wait for such a process for ever.
constexpr auto kKillBound = 5s;

void appendLine(std::string& batch, const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  appendEvent(batch, "log", std::string_view(p, n));
}

// Forwards the child's output line by line until the output ends, a read
// fails, or stop() gives up on output left behind by the child.
void readOutput(childOutput& out, events& ev) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kLineBuffer]);
  // The lines of one read go out together; the buffer is kept between reads.
  std::string batch;
  if (buf) {
    size_t begin = 0, end = 0, scanned = 0;
    // Set while the rest of a line that did not fit is being thrown away.
    // Reading goes on, so the child never blocks on a full pipe.
    bool skipping = false;
    pollfd pfds[2] = {{out.fd, POLLIN, 0}, {out.quitFd, POLLIN, 0}};
    for (;;) {
      if (begin == end) {
        begin = end = scanned = 0;
      } else if (end == kLineBuffer && begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      }
      if (end == kLineBuffer) {
        skipping = true;
        begin = end = scanned = 0;
      }
      int pr = poll(pfds, 2, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[1].revents) break;
      ssize_t n = read(out.fd, buf.get() + end, kLineBuffer - end);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n == 0 && !skipping && begin < end) {
          appendLine(batch, buf.get() + begin, end - begin);
          ev.sendEncoded(batch);
        }
        break;
      }
      end += static_cast<size_t>(n);
      while (scanned < end) {
        auto* lf = static_cast<char*>(std::memchr(buf.get() + scanned, '\n', end - scanned));
        if (!lf) {
          scanned = end;
          if (skipping) begin = end = scanned = 0;
          break;
        }
        size_t at = static_cast<size_t>(lf - buf.get());
        if (skipping)
          skipping = false;
        else
          appendLine(batch, buf.get() + begin, at - begin);
        begin = scanned = at + 1;
      }
      if (!batch.empty()) {
        ev.sendEncoded(batch);
        batch.clear();
      }
    }
  }
  closeFd(out.fd);
  {
    std::lock_guard lock(out.mu);
    out.finished = true;
  }
  out.cv.notify_all();
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent i/o condition";
    case SIGXCPU: return "cpu time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "i/o possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

}  // namespace

// ---- doneQueue ----

doneQueue::doneQueue() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("eventfd: " + errnoText(errno));
}

doneQueue::~doneQueue() {
  if (fd_ >= 0) close(fd_);
}

void doneQueue::put(Error result) {
  std::lock_guard lock(mu_);
  slot_ = std::move(result);
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

std::optional<Error> doneQueue::tryTake() {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  std::optional<Error> r = std::move(slot_);
  slot_.reset();
  // Reading the counter back makes the descriptor quiet until the next put.
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
  return r;
}

std::optional<Error> doneQueue::takeFor(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  auto deadline = std::chrono::steady_clock::now() + (forever ? 0ms : timeout);
  for (;;) {
    if (auto r = tryTake()) return r;
    int ms = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd p{fd_, POLLIN, 0};
    (void)poll(&p, 1, ms);
  }
}

Error doneQueue::take() { return *takeFor(std::chrono::milliseconds(-1)); }

// ---- child ----

child::~child() {
  if (pidfd >= 0) close(pidfd);
}

Error exitResult(int waitStatusCode, int waitStatus) {
  if (waitStatusCode == CLD_EXITED) {
    if (waitStatus == 0) return Error();
    return Error("exit status " + std::to_string(waitStatus));
  }
  std::string s = "signal: ";
  if (const char* d = signalDescription(waitStatus))
    s += d;
  else
    s += "signal " + std::to_string(waitStatus);
  if (waitStatusCode == CLD_DUMPED) s += " (core dumped)";
  return Error(std::move(s));
}

namespace {

Started startProgram(Cancellation& cancel, events& ev, const std::string& program,
                     const std::vector<std::string>& args, const executable* opened) {
  if (cancel.fired()) return {nullptr, cancel.error()};

  // The record and its descriptors come first: once the program runs, the
  // only failure left is a thread that cannot be created.
  std::shared_ptr<child> c;
  try {
    c = std::make_shared<child>();
    c->program = program;
    c->args = args;
    c->output = std::make_shared<childOutput>();
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("start ") + program + ": " + e.what())};
  }
  c->output->quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->output->quitFd < 0) return {nullptr, sysError("eventfd", errno)};

  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return {nullptr, sysError("open /dev/null", errno)};
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) {
    Error e = sysError("pipe", errno);
    close(devnull);
    return {nullptr, e};
  }
  spawned s = spawnProcess(spawnRequest{&program, &args, devnull, p[1], p[1], Network::Shared, opened});
  close(devnull);
  // Only the child may hold the write end, so that the output ends when the
  // child (and whatever inherited its output) has ended.
  close(p[1]);
  if (s.err) {
    close(p[0]);
    return {nullptr, s.err};
  }
  c->pid = s.pid;
  c->pidfd = s.pidfd;
  c->output->fd = p[0];

  bool readerStarted = false;
  try {
    startDetached([c, &ev] { readOutput(*c->output, ev); });
    readerStarted = true;
    startDetached([c] { c->done.put(reap(c->pidfd)); });
  } catch (const std::exception& e) {
    (void)pidfdSignal(c->pidfd, SIGKILL);
    (void)reap(c->pidfd);
    if (readerStarted) {
      std::unique_lock lock(c->output->mu);
      c->output->cv.wait(lock, [&] { return c->output->finished; });
    } else {
      closeFd(c->output->fd);
    }
    return {nullptr, Error(std::string("start ") + program + ": " + e.what())};
  }
  return {c, Error()};
}

}  // namespace

Started start(Cancellation& cancel, events& ev, const std::string& program,
              const std::vector<std::string>& args) {
  return startProgram(cancel, ev, program, args, nullptr);
}

Started start(Cancellation& cancel, events& ev, const executable& program,
              const std::vector<std::string>& args) {
  return startProgram(cancel, ev, program.path(), args, &program);
}

void stop(const std::shared_ptr<child>& c) {
  if (!c || c->pidfd < 0) return;
  if (c->stopped.exchange(true)) return;
  (void)pidfdSignal(c->pidfd, SIGTERM);
  if (!c->done.takeFor(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) {
    (void)pidfdSignal(c->pidfd, SIGKILL);
    // A process that outlives this bound is left to its waiter thread,
    // which keeps the record alive; its output is given up below.
    (void)c->done.takeFor(std::chrono::duration_cast<std::chrono::milliseconds>(kKillBound));
  }
  // The child's last lines are still forwarded; only output held open by
  // something the child left running is abandoned after a while.
  if (!c->output) return;
  childOutput& out = *c->output;
  std::unique_lock lock(out.mu);
  if (!out.cv.wait_for(lock, kOutputDrain, [&] { return out.finished; })) {
    uint64_t one = 1;
    (void)!write(out.quitFd, &one, sizeof one);
    // The reader sees the request at its next poll: its writes of events do
    // not block for long (see events), so this wait ends almost at once.
    out.cv.wait(lock, [&] { return out.finished; });
  }
}

int openPidfd(pid_t pid) { return pidfdOpen(pid); }

Error endProcess(int pidfd, std::chrono::milliseconds killWait) {
  auto gone = [pidfd](std::chrono::milliseconds wait) {
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int n = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  };
  if (pidfdSignal(pidfd, SIGTERM) < 0 && errno == ESRCH) return Error();
  if (gone(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) return Error();
  if (pidfdSignal(pidfd, SIGKILL) < 0 && errno == ESRCH) return Error();
  if (gone(killWait)) return Error();
  return Error("процесс не завершился после SIGKILL");
}

}  // namespace qv
