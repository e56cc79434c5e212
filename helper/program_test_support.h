// Shared pieces of the tests of the rooms that start outside programs
// (process, command, executable).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The peer of the control channel: collects the texts of "log" events that
// arrive on the other end of a socket pair.
class eventSink {
 public:
  // The socket pair, the sender and the reader thread are set up in that order. The thread starts
  // last because its loop reads fds_[1] at once.
  eventSink() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    ev_ = std::make_unique<events>(fds_[0]);
    reader_ = std::thread([this] { loop(); });
  }
  ~eventSink() {
    // Joins the reader before the descriptors close, so it never reads a closed number and the
    // thread object is not destroyed while joinable.
    finish();
    close(fds_[0]);
    close(fds_[1]);
  }
  events& ev() { return *ev_; }

  // Ends the stream and returns every log text received.
  std::vector<std::string> finish() {
    if (reader_.joinable()) {
      // Shutting down the write side lets the reader drain what is still buffered and then see end
      // of stream. A second call finds the thread joined and just returns the same texts.
      shutdown(fds_[0], SHUT_WR);
      reader_.join();
    }
    std::lock_guard lock(mu_);
    return texts_;
  }

  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate runs before the first wait, so a text that arrived earlier counts too. The
    // match is on the whole text.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& t : texts_)
        if (t == text) return true;
      return false;
    });
  }

 private:
  void loop() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t lf;
      // A stream keeps no message boundaries: if one read brings two full lines and half a third,
      // two events are stored and the half waits in pending for the next read.
      while ((lf = pending.find('\n')) != std::string::npos) {
        auto j = nlohmann::json::parse(pending.substr(0, lf));
        pending.erase(0, lf + 1);
        EXPECT_EQ(j.at("type"), "log");
        {
          std::lock_guard lock(mu_);
          texts_.push_back(j.at("text").get<std::string>());
        }
        cv_.notify_all();
      }
    }
    EXPECT_EQ(pending, "") << "an event line arrived cut off";
  }

  int fds_[2];
  std::unique_ptr<events> ev_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

[[maybe_unused]] std::vector<std::string> sh(const std::string& script) { return {"-c", script}; }

[[maybe_unused]] bool waitDone(child& c, std::chrono::milliseconds timeout) {
  int fd = c.done.fd();
  return waitReadable(std::span<const int>(&fd, 1), timeout) == 0;
}

struct tempDir {
  fs::path path;
  tempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qv-process-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path); }
};

}  // namespace
}  // namespace qv
