// quorvane-helper with a sign-in window of a few seconds, for the leak
// lab's case of a window that runs out: the installed helper has no such
// setting at all, and this program is never installed.
#include <chrono>

#include "portal.h"
#include "run.h"

int main(int argc, char** argv) {
  qv::signInDefaults().opening = std::chrono::seconds(4);
  return qv::runProgram(argc, argv);
}
