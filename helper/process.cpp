#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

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
// How long the output of a program that has ended is still read, for the case
// that a process it started in the background keeps the pipe open.
constexpr auto kOutputDrain = 3s;
constexpr auto kStopGrace = 5s;
// SIGKILL ends a process at once unless it is stuck in the kernel (a hung
// file system); the teardown does not wait for such a process for ever.
constexpr auto kKillBound = 5s;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Threads of the helper run with every signal blocked: the helper takes
// SIGTERM, SIGINT and SIGHUP through a signalfd, and a thread created with
// them unblocked would receive them with their default, fatal action.
template <class F>
void startDetached(F&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

struct spawnRequest {
  const std::string* program;
  const std::vector<std::string>* args;
  int in, out, err;  // descriptors of the helper, all close-on-exec
  Network network = Network::Shared;
  const executable* opened = nullptr;  // when set, this file runs, not the path
};

struct spawned {
  pid_t pid = -1;
  int pidfd = -1;
  Error err;
};

// Runs in the forked child: only async-signal-safe calls from here on, since
// the other threads of the helper may have held any lock at the fork.
[[noreturn]] void failChild(int errPipe, int e) {
  (void)!write(errPipe, &e, sizeof e);
  _exit(127);
}

[[noreturn]] void execChild(pid_t parent, int errPipe, const spawnRequest& req, char* const* argv) {

  // A blocked or ignored signal survives exec; the programs must see SIGTERM
  // and SIGPIPE with their default actions whatever the helper does with them.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    (void)sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // The kernel ties the parent-death signal to the thread that forked, which
  // is the spawner thread that lives as long as the helper. If the helper
  // died before the signal was armed, nobody would send it any more.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) failChild(errPipe, errno);
  if (getppid() != parent) _exit(127);

  if (req.network == Network::Private && unshare(CLONE_NEWNET) < 0) failChild(errPipe, errno);

  // Move the three sources above the standard numbers first, so that placing
  // one cannot overwrite another that still has to be placed.
  int fds[4] = {req.in, req.out, req.err, req.opened ? req.opened->fd() : -1};
  for (int& fd : fds) {
    if (fd >= 0 && fd < 3) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) failChild(errPipe, errno);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(fds[i], i) < 0) failChild(errPipe, errno);

  // The helper's own descriptors are all close-on-exec, but those of its
  // libraries are not (libcurl's sockets and wake-up pair, the files that
  // OpenSSL reads): whatever another thread holds open at the fork must not
  // reach a program, so everything above the standard streams is marked.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11 know no such flag.
    rlimit lim;
    rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (top == RLIM_INFINITY || top > 65536) top = 65536;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (!req.opened) {
    execve(req.program->c_str(), argv, environ);
    failChild(errPipe, errno);
  }
  (void)execveat(fds[3], "", argv, environ, AT_EMPTY_PATH);
  // A script runs through its interpreter, which opens it again under the
  // name /dev/fd/N; the kernel refuses that with ENOENT while the descriptor
  // is close-on-exec. The interpreter then inherits the descriptor, which
  // refers to the very file opened and grants no access by itself (O_PATH).
  // A missing interpreter fails the second attempt with ENOENT again.
  if (errno == ENOENT) {
    int inherited = fcntl(fds[3], F_DUPFD, 3);
    if (inherited < 0) failChild(errPipe, errno);
    (void)execveat(inherited, "", argv, environ, AT_EMPTY_PATH);
  }
  failChild(errPipe, errno);
}

spawned spawnNow(const spawnRequest& req) {
  spawned r;
  if (req.opened && req.opened->fd() < 0) {
    r.err = sysError("fork/exec " + *req.program, req.opened->openError());
    return r;
  }
  // Everything the child needs is prepared before the fork: it may not
  // allocate.
  std::vector<char*> argv;
  argv.reserve(req.args->size() + 2);
  argv.push_back(const_cast<char*>(req.program->c_str()));
  for (const auto& a : *req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A failed exec is reported through this pipe, which exec closes when it
  // succeeds, so the outcome is known before start() returns.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) < 0) {
    r.err = sysError("pipe", errno);
    return r;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    r.err = sysError("fork/exec " + *req.program, e);
    return r;
  }
  if (pid == 0) execChild(parent, errPipe[1], req, argv.data());
  close(errPipe[1]);

  // The child is not reaped before this pidfd exists, so the number cannot
  // have been reused yet.
  int pidfd = pidfdOpen(pid);
  int pidfdErr = errno;

  int execErr = 0;
  ssize_t n;
  do n = read(errPipe[0], &execErr, sizeof execErr);
  while (n < 0 && errno == EINTR);
  close(errPipe[0]);

  if (pidfd < 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    r.err = sysError("pidfd_open", pidfdErr);
    return r;
  }
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    siginfo_t info;
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    close(pidfd);
    r.err = sysError("fork/exec " + *req.program, execErr);
    return r;
  }
  r.pid = pid;
  r.pidfd = pidfd;
  return r;
}

// Children are forked from one thread that never ends: the parent-death
// signal fires when the forking thread exits, not the process, so a child
// forked from a short-lived thread would be terminated with it.
class spawner {
 public:
  static spawner& get() {
    // Never destroyed: the thread waits on these members until the process
    // ends.
    static spawner* s = new spawner();
    return *s;
  }

  spawned run(const spawnRequest& req) {
    std::packaged_task<spawned()> task([&req] { return spawnNow(req); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  spawner() {
    startDetached([this] { loop(); });
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<spawned()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<spawned()>> queue_;
};

spawned spawnProcess(const spawnRequest& req) {
  try {
    return spawner::get().run(req);
  } catch (const std::exception& e) {
    return spawned{-1, -1, Error("fork/exec " + *req.program + ": " + e.what())};
  }
}

// Waits for the pidfd's process and reaps it.
Error reap(int pidfd) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0) {
    if (errno != EINTR) return sysError("wait", errno);
  }
  return exitResult(info.si_code, info.si_status);
}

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

ssize_t writeWithoutSigpipe(int fd, const char* p, size_t n) {
  // A program that exits without reading its input would otherwise kill the
  // helper with SIGPIPE; the signal is kept pending on this thread and taken
  // back before it is unblocked.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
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

// ---- programs run to completion ----

std::string lookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return path[0] == '/' && executable(path) ? path : std::string();
  }
  const char* env = getenv("PATH");
  std::string_view search = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    // Relative entries (an empty one means the working directory) are
    // skipped: the helper runs as root and must not run a program that
    // happens to lie in whatever directory it was started from.
    if (!dir.empty() && dir[0] == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (executable(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

CommandResult runProgram(Cancellation* cancel, const std::string& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input, Network network, const executable* opened) {
  CommandResult r;
  if (cancel && cancel->fired()) {
    r.err = cancel->error();
    return r;
  }

  int childIn = -1, childOut = -1, inFd = -1, outFd = -1;
  auto closeAll = [&] {
    closeFd(childIn);
    closeFd(childOut);
    closeFd(inFd);
    closeFd(outFd);
  };
  int p[2];
  if (input.empty()) {
    childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (childIn < 0) r.err = sysError("open /dev/null", errno);
  } else if (pipe2(p, O_CLOEXEC) == 0) {
    childIn = p[0];
    inFd = p[1];
    // The helper's end never blocks: input and output are served from one
    // poll, so a program that writes a lot before it reads cannot deadlock.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
  } else {
    r.err = sysError("pipe", errno);
  }
  if (!r.err) {
    if (output == Output::Discard) {
      childOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (childOut < 0) r.err = sysError("open /dev/null", errno);
    } else if (pipe2(p, O_CLOEXEC) == 0) {
      outFd = p[0];
      childOut = p[1];
    } else {
      r.err = sysError("pipe", errno);
    }
  }
  if (r.err) {
    closeAll();
    return r;
  }

  spawned s = spawnProcess(spawnRequest{&program, &args, childIn, childOut, childOut, network, opened});
  closeFd(childIn);
  closeFd(childOut);
  if (s.err) {
    closeAll();
    r.err = s.err;
    return r;
  }

  size_t written = 0;
  bool exited = false, killed = false;
  auto drainUntil = std::chrono::steady_clock::now();
  char buf[16384];
  while (outFd >= 0 || inFd >= 0 || !exited) {
    pollfd pfds[4];
    int n = 0, iOut = -1, iIn = -1, iCancel = -1, iExit = -1;
    if (outFd >= 0) iOut = n, pfds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) iIn = n, pfds[n++] = {inFd, POLLOUT, 0};
    if (cancel && !killed) iCancel = n, pfds[n++] = {cancel->fd(), POLLIN, 0};
    if (!exited) iExit = n, pfds[n++] = {s.pidfd, POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    int pr = poll(pfds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;

    if (iCancel >= 0 && pfds[iCancel].revents) {
      (void)pidfdSignal(s.pidfd, SIGKILL);
      killed = true;
    }
    if (iExit >= 0 && pfds[iExit].revents) {
      exited = true;
      drainUntil = std::chrono::steady_clock::now() + kOutputDrain;
      // Nobody is left to read the rest of the input.
      closeFd(inFd);
    }
    if (iIn >= 0 && inFd >= 0 && pfds[iIn].revents) {
      ssize_t w = writeWithoutSigpipe(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(inFd);
    }
    if (iOut >= 0 && pfds[iOut].revents) {
      ssize_t got = read(outFd, buf, sizeof buf);
      if (got > 0)
        r.output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        closeFd(outFd);
    }
  }
  closeAll();
  if (!exited && !killed) (void)pidfdSignal(s.pidfd, SIGKILL);
  r.err = reap(s.pidfd);
  close(s.pidfd);
  return r;
}

}  // namespace

CommandResult runCommand(Cancellation* cancel, const std::string& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input, Network network) {
  return runProgram(cancel, program, args, output, input, network, nullptr);
}

CommandResult runCommand(Cancellation* cancel, const executable& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input) {
  return runProgram(cancel, program.path(), args, output, input, Network::Shared, &program);
}

// ---- programs opened once ----

namespace {

// Whether nobody but root can change what `path` names: the entry itself
// and every directory above it up to / belong to root, and none of them
// carries a group or other write bit (a symbolic link's own mode means
// nothing, so only its owner counts).
bool rootControlled(std::string path) {
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (path == "/") return true;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The file that a symbolic link at `path` leads to, when root alone could
// have placed the link and what it leads to; otherwise an empty string. The
// system installation links its programs to the distribution's own files,
// which is as safe as a file in their place; a link anywhere a user can
// write is never followed.
std::string rootLinkTarget(const std::string& path) {
  if (path.empty() || path.front() != '/' || !rootControlled(path)) return {};
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string target = real;
  free(real);
  return rootControlled(target) ? target : std::string();
}

}  // namespace

executable::executable(std::string path) : path_(std::move(path)) {
  // O_PATH needs no read permission and never blocks, not even on a FIFO
  // put in the program's place; with O_NOFOLLOW it yields the link itself
  // where a symbolic link stands, which is followed only within files that
  // root alone controls.
  fd_ = open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    err_ = errno;
    return;
  }
  struct stat st;
  int statErr = fstat(fd_, &st) == 0 ? 0 : errno;
  if (statErr == 0 && S_ISLNK(st.st_mode)) {
    closeFd(fd_);
    const std::string target = rootLinkTarget(path_);
    if (target.empty()) {
      err_ = ELOOP;
      return;
    }
    fd_ = open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    statErr = fstat(fd_, &st) == 0 ? 0 : errno;
  }
  if (statErr != 0) {
    err_ = statErr;
  } else if (S_ISLNK(st.st_mode)) {
    err_ = ELOOP;
  } else if (!S_ISREG(st.st_mode)) {
    // What exec says of a directory or a device.
    err_ = EACCES;
  }
  if (err_ != 0) closeFd(fd_);
}

executable::~executable() { closeFd(fd_); }

executable::executable(executable&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), err_(other.err_) {}

executable& executable::operator=(executable&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    err_ = other.err_;
  }
  return *this;
}

}  // namespace qv

namespace qv {

CommandResult runCommandFor(std::chrono::milliseconds timeout, const std::string& program,
                            const std::vector<std::string>& args, Output output,
                            std::string_view input) {
  Cancellation never;
  DeadlineCancellation bound(never, timeout);
  return runCommand(&bound.get(), program, args, output, input);
}

}  // namespace qv
