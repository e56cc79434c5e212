// Shared pieces of the helper's tests that start outside programs or change
// the system. Such tests run only inside tests/sandbox/sandbox, whose network,
// mount and PID namespaces keep every change away from the machine.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qv::testing {

// True when PID 1 of this PID namespace is the sandbox script, which is the
// only way these tests may touch links, nftables or /etc.
inline bool insideSandbox() {
  std::ifstream in("/proc/1/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmd.find("sandbox") != std::string::npos &&
         cmd.find(std::string("\0--inside\0", 10)) != std::string::npos;
}

inline std::string sourceDir() { return QV_SOURCE_DIR; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
}

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a program to completion with its output discarded; its exit status, or
// -1 when it could not run.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A background program whose standard output and standard error go to files;
// it is killed and reaped when the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A server that a test plays on a listening socket, on a thread of its own:
// every connection gets what `answer` makes of the first bytes it sent and is
// closed, or, when `answer` makes nothing, stays open without a word until
// the server goes. The server owns the socket.
class CannedServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  CannedServer(int listening, Answer answer) : fd_(listening), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[512];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      const std::optional<std::string> text = answer_(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
      if (!text) {
        held_.push_back(c);
        continue;
      }
      (void)!::send(c, text->data(), text->size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A TCP socket listening on the IPv4 address `addr` at `port`; with port 0,
// on a free one, which is written back into `port`.
inline int listenTcp(const char* addr, uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr << ":" << port << ": " << std::strerror(errno);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A server on an IPv4 address of the sandbox (port 0: a free one) that gives
// every connection the answer of the moment and closes it, or, while the
// answer is empty, holds it open without a word. It keeps the last request
// and counts them.
class AnsweringServer {
 public:
  AnsweringServer(const char* addr, uint16_t port, std::string answer)
      : answer_(std::move(answer)),
        port_(port),
        server_(listenTcp(addr, port_), [this](const std::string& request) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          if (!request.empty()) {
            request_ = request;
            ++requests_;
          }
          if (answer_.empty()) return std::nullopt;
          return answer_;
        }) {}
  void answer(std::string text) {
    std::lock_guard lock(mu_);
    answer_ = std::move(text);
  }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  uint16_t port() const { return port_; }

 private:
  std::mutex mu_;
  std::string answer_;
  std::string request_;
  int requests_ = 0;
  uint16_t port_;
  // Last, so that it stops before what it answers from goes.
  CannedServer server_;
};

// A valid profile line of a proxy on port 2080 with one more member,
// `member`, whose value is the raw JSON `value`.
inline std::string profileLineWith(const std::string& member, const std::string& value) {
  return R"({"host":"200:1111:2222:3333::5","port":2080,"peers":["tls://192.0.2.1:443"],"private_key":")" +
         std::string(128, 'a') + R"(",")" + member + R"(":)" + value + "}\n";
}

// Polls `pred` every 20 ms until it holds or `timeout` has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::testing

namespace qv::testing {

// Puts `dir` first on the search path (or makes it the whole search path)
// for the life of the object, so that fakes of outside programs are found
// instead of the real ones.
class SearchPath {
 public:
  enum Mode { Prepend, Only };
  SearchPath(const std::string& dir, Mode mode = Prepend) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    std::string path = mode == Only || !had_ ? dir : dir + ":" + old_;
    setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }
  SearchPath(const SearchPath&) = delete;
  SearchPath& operator=(const SearchPath&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

}  // namespace qv::testing
