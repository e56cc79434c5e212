// One run of quorvane-recover, step by step. The steps share the report and
// the paths, so they are members of one class; the class is split over
// recover.cpp (the sequence, the lock, DNS, the firewall, the block, the
// session directories and the links) and recover_processes.cpp (finding and
// ending the programs of the dead session).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "recover.h"

namespace qv {

class SessionRecovery {
 public:
  SessionRecovery(const RecoverPaths& paths, RecoverMode mode, const std::function<void(const std::string&)>& say,
                  bool keepBlock)
      : paths_(paths), dry_(mode == RecoverMode::DryRun), keepBlock_(keepBlock), say_(say) {}

  int run();

 private:
  void done(const std::string& did, const std::string& would);
  void left(const std::string& why);
  void note(const std::string& what);

  int takeLock(int& fd);

  void resolver();
  void keepChanged(const std::string& path, const std::string& backup);
  void resolverTemporaries();
  void linkSettings();

  bool sessionPath(const std::string& dir) const;
  bool sessionProgram(pid_t pid, const std::vector<std::string>& argv, std::string& name) const;
  bool readArgv(pid_t pid, std::vector<std::string>& argv) const;
  bool programs();

  void table();
  void blockTable();
  void routingRules();

  std::vector<std::string> sessionDirectories();
  void removeDirectories(const std::vector<std::string>& dirs);

  void links(bool ended);

  const RecoverPaths& paths_;
  bool dry_;
  bool keepBlock_;
  const std::function<void(const std::string&)>& say_;
  bool said_ = false;
  bool failed_ = false;
  bool found_ = false;
};

}  // namespace qv
