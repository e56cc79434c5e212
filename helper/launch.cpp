#include "launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "process.h"

extern char** environ;

namespace qv {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

namespace {

// The environment of a program run in a network namespace of its own: a
// scratch run whose effects must end with it. nft's interactive mode keeps a
// history in $HOME/.nft.history and reads $HOME/.editrc; with no home of
// its own (Debian's name for none, which only root could make) it writes
// nothing into root's home.
char* scratchEnvironment[] = {const_cast<char*>("HOME=/nonexistent"),
                              const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};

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

  char** envp = req.network == Network::Private ? scratchEnvironment : environ;
  if (!req.opened) {
    execve(req.program->c_str(), argv, envp);
    failChild(errPipe, errno);
  }
  (void)execveat(fds[3], "", argv, envp, AT_EMPTY_PATH);
  // A script runs through its interpreter, which opens it again under the
  // name /dev/fd/N; the kernel refuses that with ENOENT while the descriptor
  // is close-on-exec. The interpreter then inherits the descriptor, which
  // refers to the very file opened and grants no access by itself (O_PATH).
  // A missing interpreter fails the second attempt with ENOENT again.
  if (errno == ENOENT) {
    int inherited = fcntl(fds[3], F_DUPFD, 3);
    if (inherited < 0) failChild(errPipe, errno);
    (void)execveat(inherited, "", argv, envp, AT_EMPTY_PATH);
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

}  // namespace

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

}  // namespace qv
