// A stand-in for the helper in the parent-death test: it supervises the
// program named by its arguments, forwards that program's output as event
// lines on its own standard output, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: process_test_driver PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  qv::Cancellation cancel;
  qv::events ev(STDOUT_FILENO);
  std::vector<std::string> args(argv + 2, argv + argc);
  qv::Started s = qv::start(cancel, ev, argv[1], args);
  if (s.err) {
    std::fprintf(stderr, "%s\n", s.err.text().c_str());
    return 1;
  }
  for (;;) pause();
}
