// quorvane-recover: puts the system back after a session whose helper died
// before its teardown (killed, out of memory, power lost). It works from the
// same modules as the helper, so it removes exactly what the helper adds.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv {

// What recovery looks at. The program itself always uses the defaults; tests
// aim the fields at their own files.
struct RecoverPaths {
  std::string resolver = "/etc/resolv.conf";
  // Where the helper, started through pkexec with its cleaned environment,
  // makes its session directories.
  std::string sessionBase = "/tmp";
  std::string lock;  // empty: the session lock of the helper
  std::string proc = "/proc";
};

enum class RecoverMode { Apply, DryRun };

// Exit statuses of quorvane-recover.
enum RecoverStatus : int {
  kRecoverClean = 0,    // nothing of an interrupted session remains
  kRecoverFailed = 1,   // something could not be put back (or, dry run: something was found)
  kRecoverUsage = 2,    // wrong usage
  kRecoverRunning = 3,  // a session holds the lock; nothing was changed
};

// Puts back whatever an interrupted session left, each step on its own, and
// reports one line per thing put back or left through `say`. With
// `keepBlock` the helper's own block table stays.
int recover(const RecoverPaths& paths, RecoverMode mode, const std::function<void(const std::string&)>& say,
            bool keepBlock = false);

// The program: arguments without the program name, lines to standard output,
// usage errors to standard error.
int recoverMain(const std::vector<std::string>& args);

}  // namespace qv
