#include "executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qv {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Whether nobody but root can change what `path` names: the entry itself
// and every directory above it up to / belong to root, and none of them
// carries a group or other write bit (a symbolic link's own mode means
// nothing, so only its owner counts). The client makes the same check on the
// programs it hands to pkexec (rootControlled in client/system_pkexec.cpp);
// a change to what counts as root-controlled belongs in both.
bool rootControlled(std::string path) {
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (path == "/") return true;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The file that a symbolic link at `path` leads to, when root alone could
// have placed the link and what it leads to; otherwise an empty string. The
// system installation links its programs to the distribution's own files,
// which is as safe as a file in their place; a link anywhere a user can
// write is never followed.
std::string rootLinkTarget(const std::string& path) {
  if (path.empty() || path.front() != '/' || !rootControlled(path)) return {};
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string target = real;
  free(real);
  return rootControlled(target) ? target : std::string();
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
