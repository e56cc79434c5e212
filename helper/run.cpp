#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "cancel.h"
#include "channel.h"
#include "isolation.h"
#include "profile.h"
#include "requests.h"
#include "session.h"
#include "sockets.h"
#include "unblock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialTimeout = 5s;
constexpr auto kProfileTimeout = 10s;
constexpr size_t kProfileReadLimit = 65537;
constexpr size_t kProfileLineMax = 65536;

// SIGTERM, SIGINT, SIGHUP and SIGQUIT keep their default action until the
// cancellation exists, so that a helper stopped while it still waits for its
// profile simply ends. From then on they are blocked in every thread (threads
// started later inherit the mask) and read from a signalfd by a thread of
// their own, because nothing but async-signal-safe calls may run inside a
// handler and firing the cancellation takes locks.
class SignalRegistration {
 public:
  Error start(Cancellation& cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGHUP);
    // ^\ in the terminal of a helper started by hand: a request to stop
    // like the others, not a reason to leave the system half changed.
    sigaddset(&set_, SIGQUIT);
    if (int e = pthread_sigmask(SIG_BLOCK, &set_, &old_)) return sysError("block signals", e);
    blocked_ = true;
    sfd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd_ < 0) return sysError("signalfd", errno);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return sysError("eventfd", errno);
    thread_ = std::thread([this, &cancel] {
      std::array fds{sfd_, stop_};
      for (;;) {
        int ready = waitReadable(fds, -1ms);
        if (ready != 0) return;
        signalfd_siginfo info;
        while (read(sfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          // Later signals only repeat the request: the teardown that the
          // first one started must finish to leave the system as it was.
          cancel.cancel();
        }
      }
    });
    return Error();
  }

  // Stops reading the signals and gives them back their default action. A
  // signal that is already pending was a request to stop, which the fired
  // cancellation has served; it is consumed here rather than left to end the
  // process with its default action after the outcome was decided.
  void release() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (sfd_ >= 0) {
      signalfd_siginfo info;
      while (read(sfd_, &info, sizeof info) > 0) {
      }
      close(sfd_);
      sfd_ = -1;
    }
    if (stop_ >= 0) {
      close(stop_);
      stop_ = -1;
    }
    if (blocked_) {
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      blocked_ = false;
    }
  }

  ~SignalRegistration() { release(); }

 private:
  sigset_t set_{}, old_{};
  bool blocked_ = false;
  int sfd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// Everything run acquires, released in the order the run sequence fixes:
// the session directory, then the machine-wide lock taken before it, then
// the signal registration together with firing
// the cancellation, then the socket. The watcher ends once the cancellation
// has fired and is joined before its socket is closed, so that the
// descriptor number cannot be reused under it.
struct Acquired {
  int sock = -1;
  std::unique_ptr<Cancellation> cancel;
  // The event writer, and the client's requests when its profile line
  // announced them: the watcher reads them and answers a bad one, so both
  // live until it has been joined.
  std::unique_ptr<events> ev;
  std::unique_ptr<RequestQueue> requests;
  SignalRegistration signals;
  std::thread watcher;
  std::string sessionDir;
  // The machine-wide lock, taken before the session directory is made, so
  // that a recovery never removes the directory of a session that is being
  // set up; released when the session has ended, before the final event
  // (or here, on an early way out).
  int lock = -1;

  ~Acquired() {
    if (!sessionDir.empty()) removeTree(sessionDir);
    if (lock >= 0) close(lock);
    if (cancel) {
      signals.release();
      cancel->cancel();
    }
    if (watcher.joinable()) watcher.join();
    if (sock >= 0) close(sock);
  }
};

// A client that announced no requests sends nothing after the profile
// line, so whatever arrives is dropped; the end of the stream, or any read
// error, means the client has gone and the connection must be torn down.
void watchControl(int sock, Cancellation& cancel) {
  std::array fds{sock, cancel.fd()};
  char buf[4096];
  while (!cancel.fired()) {
    int ready = waitReadable(fds, -1ms);
    if (ready == 1) return;
    if (ready == 0) {
      ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    cancel.cancel();
    return;
  }
}

void removeContents(int dirFd) {
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* d = fdopendir(listFd);
  if (!d) {
    close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    // O_NOFOLLOW keeps a symbolic link from leading the removal outside the
    // tree: the link itself is removed by the unlinkat below.
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      removeContents(sub);
      close(sub);
      (void)unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// The user on whose behalf the helper runs: the one pkexec names as its
// caller. pkexec sets PKEXEC_UID itself and clears the rest of the
// environment, so the caller cannot choose it. Started some other way, the
// helper serves the real user of its process, which is root when root
// started it by hand.
Error callerUid(uid_t& uid) {
  const char* value = std::getenv("PKEXEC_UID");
  if (!value) {
    uid = getuid();
    return Error();
  }
  std::string_view text(value);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoull(std::string(text)) >= static_cast<uid_t>(-1))
    return Error("неверный PKEXEC_UID: не номер пользователя");
  uid = static_cast<uid_t>(std::stoull(std::string(text)));
  return Error();
}

// The control socket must be the caller's: it lies in a directory the
// caller owns, and the process listening on it runs as the caller. A root
// helper writing its hello and later the events to any socket that a path
// names would speak for the caller to whatever listens there.
Error checkSocketDir(const std::string& path, uid_t caller) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  // Reported as the connect would report a directory that is not there.
  if (stat(dir.c_str(), &st) != 0) return sysError("connect " + path, errno);
  if (st.st_uid != caller)
    return Error("сокет управления " + path + ": его каталог принадлежит uid " + std::to_string(st.st_uid) +
                 ", а не пользователю, запустившему подключение (uid " + std::to_string(caller) + ")");
  return Error();
}

Error checkSocketPeer(int fd, const std::string& path, uid_t caller) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sysError("SO_PEERCRED " + path, errno);
  if (cred.uid != caller)
    return Error("сокет управления " + path + " слушает процесс uid " + std::to_string(cred.uid) +
                 ", а не пользователь, запустивший подключение (uid " + std::to_string(caller) + ")");
  return Error();
}

// quorvane-helper --unblock: the block that an ended session left goes,
// and nothing else; what was done is one line on standard output.
Error runUnblock() {
  if (geteuid() != 0) return Error("для снятия блокировки нужны права администратора");
  if (Error err = isolateHelper()) return err;
  return unblock([](const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
  });
}

Error runSequence(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--unblock") return runUnblock();
  if (args.size() != 2) return Error("этот компонент запускается только приложением Quorvane");
  if (geteuid() != 0) return Error("для TUN нужны права администратора");
  if (Error err = isolateHelper()) return err;
  uid_t caller = 0;
  if (Error err = callerUid(caller)) return err;
  if (Error err = checkSocketDir(args[0], caller)) return err;

  Acquired a;
  Dialed dialed = dialControl(args[0], kDialTimeout);
  if (dialed.err) return dialed.err;
  a.sock = dialed.fd;
  // Nothing is written before the listener has proved to be the caller's.
  if (Error err = checkSocketPeer(a.sock, args[0], caller)) return err;

  a.ev = std::make_unique<events>(a.sock);
  events& ev = *a.ev;
  ev.send("hello", args[1]);

  std::string line;
  if (Error err = readProfileLine(a.sock, Clock::now() + kProfileTimeout, line, kProfileReadLimit))
    return err;
  if (line.size() > kProfileLineMax) return Error("слишком большая конфигурация");
  Profile profile;
  if (Error err = decodeProfile(line, profile)) return err;
  // The read deadline applied only to the reads above; the socket itself
  // never carried one.

  a.cancel = std::make_unique<Cancellation>();
  if (Error err = a.signals.start(*a.cancel)) return err;

  if (profile.Requests) {
    a.requests = std::make_unique<RequestQueue>();
    a.watcher = std::thread(watchRequests, a.sock, std::ref(*a.cancel), std::ref(*a.requests), std::ref(ev));
  } else {
    a.watcher = std::thread(watchControl, a.sock, std::ref(*a.cancel));
  }

  // A profile that the session refuses is refused before any lock, as the
  // session itself does it.
  if (validate(profile).ok()) {
    if (Error err = takeSessionLock(a.lock)) {
      ev.send("error", err.message());
      return err;
    }
  }

  std::string dir;
  if (Error err = makeSessionDir(dir)) return err;
  a.sessionDir = dir;

  bool blocked = false;
  Error err = session(*a.cancel, ev, a.sessionDir, profile, &blocked, a.lock, a.requests.get());
  // The final event tells the client that the machine is free again: a new
  // connection right after it must not find the lock still held. Nothing is
  // written into the session directory any more.
  if (a.lock >= 0) {
    close(a.lock);
    a.lock = -1;
  }
  if (err) {
    ev.sendFinal("error", err.message(), blocked);
    return err;
  }
  ev.sendFinal("stopped", "Отключено", blocked);
  return Error();
}

}  // namespace

Dialed dialControl(const std::string& path, std::chrono::milliseconds timeout) {
  Dialed r;
  const std::string what = "connect " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path would name the abstract socket namespace, and a path that
  // fills sun_path would lose its terminator.
  if (path.empty()) {
    r.err = sysError(what, ENOENT);
    return r;
  }
  if (path.size() >= sizeof addr.sun_path) {
    r.err = sysError(what, ENAMETOOLONG);
    return r;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    r.err = sysError("socket", errno);
    return r;
  }
  auto fail = [&](Error e) {
    close(fd);
    r.err = std::move(e);
    return r;
  };
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    int e = errno;
    if (e == EAGAIN) {
      // A Unix-domain listener whose backlog is full refuses a non-blocking
      // connect with EAGAIN instead of queueing it; the attempt is repeated
      // until the listener accepts or the time is up.
      if (Clock::now() >= deadline) return fail(Error(what + ": timed out"));
      poll(nullptr, 0, std::min(msLeft(deadline), 20));
      continue;
    }
    if (e != EINPROGRESS && e != EINTR) return fail(sysError(what, e));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, msLeft(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(Error(what + ": timed out"));
    if (n < 0) return fail(sysError(what, errno));
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) return fail(sysError(what, errno));
    if (soErr != 0) return fail(sysError(what, soErr));
    break;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(sysError(what, errno));
  r.fd = fd;
  return r;
}

Error readProfileLine(int fd, Clock::time_point deadline, std::string& line, size_t limit) {
  const std::string what = "read profile line";
  line.clear();
  char buf[4096];
  for (;;) {
    if (line.size() >= limit) return Error(what + ": end of stream before the line feed");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, msLeft(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(what, errno);
    }
    if (n == 0) {
      if (Clock::now() < deadline) continue;
      return Error(what + ": no line within 10 s of the hello");
    }
    size_t want = std::min(sizeof buf, limit - line.size());
    ssize_t got = recv(fd, buf, want, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError(what, errno);
    }
    if (got == 0) return Error(what + ": end of stream before the line feed");
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(got)));
    if (lf) {
      line.append(buf, static_cast<size_t>(lf - buf) + 1);
      return Error();
    }
    line.append(buf, static_cast<size_t>(got));
  }
}

const char kSessionDirPrefix[] = "quorvane-session-";

Error makeSessionDir(std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string name = base + "/" + kSessionDirPrefix + "XXXXXX";
  if (!mkdtemp(name.data())) return sysError("mkdir " + base + "/quorvane-session-*", errno);
  // mkdtemp applies the umask; the directory must be the owner's alone and
  // no less, whatever mask the helper inherited.
  int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0700) < 0) {
    Error err = sysError("chmod " + name, errno);
    if (fd >= 0) close(fd);
    removeTree(name);
    return err;
  }
  close(fd);
  path = std::move(name);
  return Error();
}

void removeTree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    (void)unlink(path.c_str());
    return;
  }
  removeContents(fd);
  close(fd);
  (void)rmdir(path.c_str());
}

Error run(const std::vector<std::string>& args) {
  // Exceptions of the standard library (a thread that cannot start, memory
  // running out) end the run like any other failure: with their text.
  try {
    return runSequence(args);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
}

int runProgram(int argc, char** argv) {
  // A client that has gone must not end the helper in the middle of its
  // teardown; writes report the broken pipe as an error instead.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  Error err = run(args);
  if (!err) return 0;
  std::string line = err.message() + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace qv
