// What the helper's run tests share: a scratch directory, a listening
// client socket, the helper started as a process with its exit, and the
// fixture that needs root. Test-only; included by run_test.cpp alone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken =
    "0f8fad5b-d9cb-469f-a165-70867728950e7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kHostMessage = "нужен IPv6 Yggdrasil внутри 200::/7";

std::string validProfileLine() {
  return R"({"host":"200::1","name":"VPS","peers":["tcp://ygg.example:8363"],"port":1080,"private_key":")" +
         std::string(128, 'a') + "\"}\n";
}

// A scratch directory for one test: the listening socket and the helper's
// TMPDIR live in it.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/quorvane-run-test-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
  }
  ~Scratch() { removeTree(dir); }
  std::string tmpdir() const { return dir + "/tmp"; }
  std::vector<std::string> sessionDirs() const {
    std::vector<std::string> found;
    if (DIR* d = opendir(tmpdir().c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "quorvane-session-", 17) == 0) found.push_back(tmpdir() + "/" + e->d_name);
      closedir(d);
    }
    return found;
  }
};

struct Listener {
  int fd = -1;
  std::string path;
  Listener(const std::string& dir, int backlog = 4) {
    path = dir + "/control";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  ~Listener() { close(fd); }
  // The accepted connection, or -1 when none came in time.
  int accept(std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

pid_t peerPid(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  EXPECT_EQ(getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  return cred.pid;
}

// Reads one line (without its line feed), or nothing when the stream ends or
// the time runs out first.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds within) {
  std::string line;
  auto deadline = Clock::now() + within;
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Everything up to the end of the stream.
std::string readRest(int fd, std::chrono::milliseconds within) {
  std::string all;
  auto deadline = Clock::now() + within;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return all + "<timeout>";
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

struct Exit {
  int status = -1;  // raw wait status
  std::string out, err;
  std::chrono::milliseconds took{};
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// One started helper (or the sandbox or setpriv around it).
class Process {
 public:
  // `ignored`: a signal the process starts with ignored, as under nohup.
  Process(const std::vector<std::string>& argv, const std::string& tmpdir, int ignored = 0) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (ignored) signal(ignored, SIG_IGN);
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      close(devnull);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  pid_t pid() const { return pid_; }

  // Waits for the exit; a process still running after `limit` is killed and
  // reported with status -1.
  Exit wait(std::chrono::milliseconds limit) {
    Exit e;
    auto deadline = Clock::now() + limit;
    for (;;) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        e.status = st;
        break;
      }
      if (Clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    pid_ = -1;
    e.out = readRest(out_, 2s);
    e.err = readRest(err_, 2s);
    return e;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  Clock::time_point started_;
};

std::vector<std::string> helperArgs(std::vector<std::string> args) {
  args.insert(args.begin(), QV_HELPER_BIN);
  return args;
}
std::vector<std::string> sandboxed(std::vector<std::string> args) {
  args = helperArgs(std::move(args));
  args.insert(args.begin(), QV_SANDBOX);
  return args;
}

// A copy of the helper in `dir` with stand-ins of its two programs beside it,
// where the session takes them from: the configuration check passes and
// yggdrasil runs without ever bringing its interface up, so that the session
// waits in its first stage until it is cancelled.
std::vector<std::string> sandboxedCopy(const std::string& dir, std::vector<std::string> args) {
  std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0755);
  {
    std::ifstream in(QV_HELPER_BIN, std::ios::binary);
    std::ofstream out(bin + "/quorvane-helper", std::ios::binary);
    out << in.rdbuf();
  }
  std::ofstream(bin + "/sing-box") << "#!/bin/sh\nexit 0\n";
  std::ofstream(bin + "/yggdrasil") << "#!/bin/sh\nexec sleep 1000\n";
  for (const char* name : {"/quorvane-helper", "/sing-box", "/yggdrasil"})
    chmod((bin + name).c_str(), 0755);
  args.insert(args.begin(), bin + "/quorvane-helper");
  args.insert(args.begin(), QV_SANDBOX);
  return args;
}

std::string hello() { return encodeEvent("hello", kToken); }
std::string line(const std::string& s) { return s.substr(0, s.size() - 1); }

// Plays the client up to the profile line: takes the helper's call, checks
// its hello and sends a valid profile. Returns everything the helper sends
// after that until it closes the channel.
std::string answerWithProfile(Listener& l) {
  int conn = l.accept(5s);
  EXPECT_GE(conn, 0);
  if (conn < 0) return "(the helper never called)";
  EXPECT_EQ(readLine(conn, 5s), line(hello()));
  writeAll(conn, validProfileLine());
  std::string rest = readRest(conn, 8s);
  close(conn);
  return rest;
}

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper's runs need root";
  }
  Scratch scratch;
};

}  // namespace
}  // namespace qv
