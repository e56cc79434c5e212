#include "executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Whether root alone may change the entry described by `st`: it belongs to
// root and, unless it is a symbolic link (whose own mode means nothing),
// carries no group or other write bit. A group may hold users, so a group
// write bit counts like an other write bit. The client makes the same check
// on the programs it hands to pkexec (rootControlled in
// client/system_pkexec.cpp); a change to what counts as root-controlled
// belongs in both.
bool rootOnly(const struct stat& st) {
  return st.st_uid == 0 && (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// The file that a symbolic link at `path` leads to, when root alone could
// have placed every link on the way and what they lead to; otherwise an
// empty string. The system installation links its programs to the
// distribution's own files, which is as safe as a file in their place; a
// link anywhere a user can write, or one a user owns, is never followed.
//
// The path is resolved one component and one link at a time, as the kernel
// would, and each step is checked: every directory passed through, every
// link followed (so each link sits in a directory already found to be
// root's) and the file at the end. Resolving the whole chain first and
// checking only where it ended would follow a root link into a link that a
// user owns, and so let the user choose which of root's programs runs.
std::string rootLinkTarget(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  auto push = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= p.size()) {
      size_t slash = p.find('/', at);
      if (slash == std::string::npos) slash = p.size();
      if (slash > at) parts.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  struct stat st;
  if (lstat("/", &st) != 0 || !rootOnly(st)) return {};
  // The part walked so far: a directory, free of links, that root alone
  // controls together with everything above it.
  std::string done = "/";
  push(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      const auto slash = done.find_last_of('/');
      done = slash == 0 ? "/" : done.substr(0, slash);
      continue;
    }
    const std::string next = done == "/" ? "/" + name : done + "/" + name;
    if (lstat(next.c_str(), &st) != 0 || !rootOnly(st)) return {};
    if (S_ISLNK(st.st_mode)) {
      // The kernel's own bound on links in one resolution.
      if (++links > 40) return {};
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
      target.resize(static_cast<size_t>(n));
      if (target.front() == '/') done = "/";
      push(target);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return {};
    done = next;
  }
  return done;
}

}  // namespace

executable::executable(std::string path) : path_(std::move(path)) {
  // O_PATH needs no read permission and never blocks, not even on a FIFO
  // put in the program's place; with O_NOFOLLOW it yields the link itself
  // where a symbolic link stands, which is followed only within files that
  // root alone controls.
  fd_ = open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    err_ = errno;
    return;
  }
  struct stat st;
  int statErr = fstat(fd_, &st) == 0 ? 0 : errno;
  if (statErr == 0 && S_ISLNK(st.st_mode)) {
    closeFd(fd_);
    const std::string target = rootLinkTarget(path_);
    if (target.empty()) {
      err_ = ELOOP;
      return;
    }
    fd_ = open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    statErr = fstat(fd_, &st) == 0 ? 0 : errno;
  }
  if (statErr != 0) {
    err_ = statErr;
  } else if (S_ISLNK(st.st_mode)) {
    err_ = ELOOP;
  } else if (!S_ISREG(st.st_mode)) {
    // What exec says of a directory or a device.
    err_ = EACCES;
  }
  if (err_ != 0) closeFd(fd_);
}

executable::~executable() { closeFd(fd_); }

executable::executable(executable&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), err_(other.err_) {}

executable& executable::operator=(executable&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    err_ = other.err_;
  }
  return *this;
}

}  // namespace qv
