// quorvane-helper: one VPN connection for the desktop client, run as root
// through pkexec. The outcome is the exit status and, on failure, one line
// on standard error, which pkexec passes on to the client's connection log.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // A client that has gone must not end the helper in the middle of its
  // teardown; writes report the broken pipe as an error instead.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  qv::Error err = qv::run(args);
  if (!err) return 0;
  std::string line = err.message() + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
