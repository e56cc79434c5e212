// Outside programs opened once by their path, and the check that decides
// whether root alone controls a path.
#pragma once

#include <string>

namespace qv {

// An outside program opened once by its path, so that every later run
// executes exactly the file that was opened, whatever becomes of the name.
// The last component of the path is not followed as a symbolic link, unless
// the link and the file it leads to are root's alone: the path is followed one
// link at a time, and every link on the way, every directory passed through
// and the file at the end must belong to root and be writable by nobody else
// (neither group nor others); only a regular file is accepted. A failed open is kept and reported, in
// the same words as a failed exec, when the program is run.
class executable {
 public:
  explicit executable(std::string path);
  ~executable();
  executable(executable&& other) noexcept;
  executable& operator=(executable&& other) noexcept;
  executable(const executable&) = delete;
  executable& operator=(const executable&) = delete;

  const std::string& path() const { return path_; }
  // An O_PATH descriptor of the file, or -1 when opening failed.
  int fd() const { return fd_; }
  // The errno of the failed open, or 0.
  int openError() const { return err_; }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace qv
