// quorvane-recover: run as root (by hand, at boot, or by the client through
// pkexec) after a session was interrupted; see recover.h.
#include <signal.h>

#include <string>
#include <vector>

#include "recover.h"

int main(int argc, char** argv) {
  // A reader of the report that goes away must not stop the recovery
  // halfway; the lines are then simply lost.
  signal(SIGPIPE, SIG_IGN);
  return qv::recoverMain(std::vector<std::string>(argv + 1, argv + argc));
}
