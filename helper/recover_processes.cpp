// Finding and ending the programs of a dead session: yggdrasil and sing-box
// that a helper started and did not live to stop.
#include "recover_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "process.h"

namespace qv {
namespace {

// One read of a small file of /proc into buf as a C string: the kernel
// hands such a file over whole in one read. False when it is gone or empty.
template <size_t N>
bool readProcFile(const std::string& path, char (&buf)[N]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, N - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

bool realUidRoot(const std::string& procDir) {
  char buf[4096];
  if (!readProcFile(procDir + "/status", buf)) return false;
  const char* uid = std::strstr(buf, "\nUid:");
  if (!uid) return false;
  // Real, effective, saved and file-system user ids, all root.
  unsigned ids[4];
  return std::sscanf(uid + 5, "%u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4 && ids[0] == 0 &&
         ids[1] == 0 && ids[2] == 0 && ids[3] == 0;
}

}  // namespace

// yggdrasil and sing-box of a session run with exactly the arguments the
// helper gives them: the program's absolute path, then its options, then
// its configuration file from the session directory. The name alone would
// also match the user's own programs, and arguments alone a root process
// of any other program (an interpreter running a script of that name, or
// a program started under a borrowed name), so the running executable
// (/proc/PID/exe) must be the very file that the first argument names.
bool SessionRecovery::sessionProgram(pid_t pid, const std::vector<std::string>& argv, std::string& name) const {
  struct Shape {
    const char* program;
    std::vector<std::string> args;
    const char* file;
  };
  static const Shape shapes[] = {
      {"yggdrasil", {"-useconffile"}, "/ygg.json"},
      {"sing-box", {"run", "-c"}, "/tun.json"},
  };
  for (const Shape& s : shapes) {
    if (argv.size() != s.args.size() + 2) continue;
    const std::string& prog = argv[0];
    auto slash = prog.rfind('/');
    if (prog.empty() || prog[0] != '/' || prog.substr(slash + 1) != s.program) continue;
    if (!std::equal(s.args.begin(), s.args.end(), argv.begin() + 1)) continue;
    const std::string& config = argv.back();
    size_t fileLen = std::strlen(s.file);
    if (config.size() <= fileLen || config.compare(config.size() - fileLen, fileLen, s.file) != 0) continue;
    const std::string dir = config.substr(0, config.size() - fileLen);
    if (!sessionPath(dir)) continue;
    // The helper's directory: root's own, so the configuration in it is a
    // session's and not a name that somebody typed on a command line.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) continue;
    struct stat exe, named;
    const std::string exePath = paths_.proc + "/" + std::to_string(pid) + "/exe";
    if (stat(exePath.c_str(), &exe) != 0 || stat(prog.c_str(), &named) != 0) continue;
    if (exe.st_dev != named.st_dev || exe.st_ino != named.st_ino) continue;
    name = s.program;
    return true;
  }
  return false;
}

bool SessionRecovery::readArgv(pid_t pid, std::vector<std::string>& argv) const {
  argv.clear();
  const std::string base = paths_.proc + "/" + std::to_string(pid);
  char st[512];
  if (!readProcFile(base + "/stat", st)) return false;
  const char* paren = std::strrchr(st, ')');
  // A zombie has ended already; its parent only has to reap it.
  if (!paren || paren[1] != ' ' || paren[2] == 'Z' || paren[2] == 'X') return false;
  // The helper starts its programs as root; a process that any other user
  // started (a set-user-ID program among them, whose real user stays the
  // caller) is never one of them, whatever its arguments say.
  struct stat owner;
  if (stat(base.c_str(), &owner) != 0 || owner.st_uid != 0 || !realUidRoot(base)) return false;
  int fd = open((base + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && all.size() < 65536) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return !argv.empty();
}

// Returns whether any program was ended, so that the look at the links
// allows for the kernel taking them away.
bool SessionRecovery::programs() {
  DIR* d = opendir(paths_.proc.c_str());
  if (!d) return false;
  std::vector<pid_t> pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == 0 && pid > 0 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  bool ended = false;
  std::vector<std::string> argv;
  for (pid_t pid : pids) {
    std::string name;
    if (!readArgv(pid, argv) || !sessionProgram(pid, argv, name)) continue;
    const std::string what = "процесс " + std::to_string(pid) + " (" + name + ") прерванного сеанса";
    if (dry_) {
      found_ = true;
      done("", what + " будет остановлен");
      continue;
    }
    // The look is repeated once the pidfd holds the process, so that a
    // number reused in between is never signalled.
    int pidfd = openPidfd(pid);
    if (pidfd < 0) continue;
    std::string again;
    if (!readArgv(pid, argv) || !sessionProgram(pid, argv, again)) {
      close(pidfd);
      continue;
    }
    Error e = endProcess(pidfd);
    close(pidfd);
    if (e) {
      left(what + " не остановлен: " + e.message());
      continue;
    }
    ended = true;
    done(what + " остановлен", "");
  }
  return ended;
}

}  // namespace qv
