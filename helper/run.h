// The helper's run sequence: check how it was started, connect back to the
// client, send the hello, read and decode the profile line, arm the
// cancellation, make the session directory, run the session and report its
// outcome. Everything it acquires is released on every way out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error.h"

namespace qv {

// Runs one connection. `args` are the program's arguments without its name:
// the control socket's path and the hello token; or "--unblock" alone,
// which lifts the block that an ended session left (unblock.h).
Error run(const std::vector<std::string>& args);

// The program's main: run with the command line's arguments, its outcome
// the exit status and, on failure, one line on standard error, which pkexec
// passes on to the client's connection log.
int runProgram(int argc, char** argv);

// The steps of run that tests reach on their own.

struct Dialed {
  int fd = -1;  // a connected, blocking, close-on-exec stream socket
  Error err;
};
// Connects to the Unix-domain stream socket at `path`, giving up after
// `timeout`.
Dialed dialControl(const std::string& path, std::chrono::milliseconds timeout);

// Reads up to and including the first line feed, through a limit of
// `limit` bytes in total, until `deadline`. Bytes after the line feed that
// arrived in the same read are dropped.
Error readProfileLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line,
                      size_t limit = 65537);

// The name of every session directory: this prefix and six characters.
extern const char kSessionDirPrefix[];

// Creates "quorvane-session-" plus a random suffix, mode 0700, in TMPDIR or
// /tmp.
Error makeSessionDir(std::string& path);

// Removes `path` and, when it is a directory, everything below it, without
// following symbolic links. Failures are ignored.
void removeTree(const std::string& path);

}  // namespace qv
