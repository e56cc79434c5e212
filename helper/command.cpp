/*
 * Runs an outside program to its end, collecting its output and result, and finds programs on the
 * search path. Both runCommand forms lead to runProgram, which opens the child's descriptors,
 * starts it through spawnProcess and serves input, output, cancellation and exit from one poll
 * loop. The loop normally ends once the program has exited and its pipes are closed, or when the
 * drain time after the exit is over; the process is reaped after that. runCommandFor adds a time
 * limit by passing a cancellation bound to a deadline.
 */
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "launch.h"

namespace qv {

namespace {

// errno is left as write set it, because the caller tells EAGAIN and EINTR from a real failure
// after the signal calls have run.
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
  // If SIGPIPE was already blocked on entry, a pending one may be older than this write, so it is
  // left alone. The zero timeout keeps sigtimedwait from waiting.
  if (w < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

}  // namespace

std::string lookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
  };
  if (name.empty()) return {};
  // A name with a slash is not searched for: an absolute path comes back unchanged if it can be
  // run, and a relative one such as ./tool gives empty.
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
  // A negative descriptor counts as closed or never opened; the poll loop below goes by that sign.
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

  // childOut is passed twice so that standard output and standard error share one pipe and keep
  // the order they were written in.
  spawned s = spawnProcess(spawnRequest{&program, &args, childIn, childOut, childOut, network, opened});
  // If the helper kept its copy of the output's write end, read on outFd would never reach end of
  // file.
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
    // Once the kill is sent this descriptor is left out; if it stayed readable, poll would return
    // at once in each pass until the exit.
    if (cancel && !killed) iCancel = n, pfds[n++] = {cancel->fd(), POLLIN, 0};
    if (!exited) iExit = n, pfds[n++] = {s.pidfd, POLLIN, 0};
    int timeout = -1;
    // A background process may hold the output open after the exit, so poll waits only for the
    // rest of the drain time. Rounding up turns 0.4 ms into 1 ms, where 0 would make the loop
    // spin.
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
    // inFd is tested again because the exit branch above may have closed it since iIn was set.
    if (iIn >= 0 && inFd >= 0 && pfds[iIn].revents) {
      ssize_t w = writeWithoutSigpipe(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte gives the program its end of input; without that, one that
      // reads to the end would wait forever.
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
  // Reached only when poll itself failed: the program is killed so that reaping does not have to
  // wait for it to finish by itself.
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

CommandResult runCommandFor(std::chrono::milliseconds timeout, const std::string& program,
                            const std::vector<std::string>& args, Output output,
                            std::string_view input) {
  // Nothing cancels this one, so only the deadline can fire. It is declared first and therefore
  // outlives the cancellation built on it.
  Cancellation never;
  DeadlineCancellation bound(never, timeout);
  return runCommand(&bound.get(), program, args, output, input);
}

}  // namespace qv
