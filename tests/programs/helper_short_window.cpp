// quorvane-helper with a sign-in window of a few seconds, for the leak
// lab's case of a window that runs out: the installed helper has no such
// setting at all, and this program is never installed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "portal.h"
#include "run.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  qv::signInDefaults().opening = std::chrono::seconds(4);
  std::vector<std::string> args(argv + 1, argv + argc);
  qv::Error err = qv::run(args);
  if (!err) return 0;
  std::string line = err.message() + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
