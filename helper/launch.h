// Starting outside programs: the one fork and exec that both the supervised
// children (process.h) and the programs run to completion (command.h) go
// through. Internal to those two rooms.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command.h"
#include "error.h"
#include "executable.h"

namespace qv {

using namespace std::chrono_literals;

// How long the output of a program that has ended is still read, for the case
// that a process it started in the background keeps the pipe open.
inline constexpr auto kOutputDrain = 3s;

int pidfdOpen(pid_t pid);
int pidfdSignal(int pidfd, int sig);
// Closes `fd` when it is open and marks it closed.
void closeFd(int& fd);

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

// Forks and execs on the one thread that lives as long as the helper; the
// outcome of the exec is known when this returns.
spawned spawnProcess(const spawnRequest& req);

// Waits for the pidfd's process and reaps it.
Error reap(int pidfd);

}  // namespace qv
