#include "executable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "command.h"
#include "process.h"
#include "program_test_support.h"
#include "test_support.h"

namespace qv {
namespace {


// The session opens yggdrasil and sing-box once, in a directory that may
// belong to the user; a program renamed into their place afterwards must
// never run, whether the original is a compiled program or a script.
TEST(Executable, TheFileOpenedRunsAfterItsNameWasTakenOver) {
  tempDir dir;
  const fs::path path = dir.path / "program";
  const fs::path replacement = dir.path / "replacement";
  auto script = [](const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  for (const bool compiled : {true, false}) {
    SCOPED_TRACE(compiled ? "compiled program" : "script");
    fs::remove(path);
    if (compiled)
      fs::copy_file("/bin/echo", path);
    else
      script(path, "echo \"$@\"");
    const executable program(path.string());
    ASSERT_GE(program.fd(), 0) << program.openError();

    script(replacement, "echo replacement");
    fs::rename(replacement, path);

    Cancellation cancel;
    eventSink sink;
    Started s = start(cancel, sink.ev(), program, {"original"});
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    ASSERT_TRUE(waitDone(*s.c, 8s));
    Error result = *s.c->done.tryTake();
    s.c->done.put(result);
    EXPECT_EQ(result.text(), "<nil>");
    stop(s.c);
    EXPECT_EQ(sink.finish(), std::vector<std::string>{"original"});

    CommandResult r = runCommand(&cancel, program, {"check"}, Output::Capture);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.output, "check\n");
  }
}

TEST(Executable, OnlyARegularFileUnderTheNameItselfIsRun) {
  tempDir dir;
  const fs::path mark = dir.path / "ran";
  const fs::path target = dir.path / "target";
  std::ofstream(target) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  fs::permissions(target, fs::perms::owner_all);
  const fs::path link = dir.path / "link";
  fs::create_symlink(target, link);
  const fs::path folder = dir.path / "folder";
  fs::create_directory(folder);
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
  const fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  const fs::path badInterpreter = dir.path / "bad-interpreter";
  std::ofstream(badInterpreter) << "#!/nonexistent/interpreter\n";
  fs::permissions(badInterpreter, fs::perms::owner_all);

  const struct {
    fs::path program;
    std::string reason;
  } cases[] = {
      {link, "too many levels of symbolic links"},
      {folder, "permission denied"},
      {fifo, "permission denied"},
      {plain, "permission denied"},
      {dir.path / "missing", "no such file or directory"},
      {badInterpreter, "no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program.string());
    const executable program(tc.program.string());
    const std::string want = "fork/exec " + tc.program.string() + ": " + tc.reason;
    Cancellation cancel;
    eventSink sink;
    Started s = start(cancel, sink.ev(), program, {});
    EXPECT_FALSE(s.c);
    EXPECT_EQ(s.err.text(), want);
    EXPECT_EQ(runCommand(&cancel, program, {}, Output::Capture).err.text(), want);
  }
  EXPECT_FALSE(fs::exists(mark)) << "the target of the symbolic link ran";
}

// Whether root alone controls the directory (and everything above it), as
// the system installation's directories are.
bool rootOnly(fs::path dir) {
  for (;;) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (dir == dir.root_path()) return true;
    dir = dir.parent_path();
  }
}

// The system installation links its programs to the distribution's own
// files. Such a link, placed where root alone can write and leading to a
// file that root alone controls, is followed; the same link in a directory
// that others may write to, or leading into one, is not.
//
// The tree is made where the sandbox gives this test a /run of its own,
// which root alone controls, so that the test runs wherever the build tree
// lies (below /tmp, say).
TEST(Executable, ALinkIsFollowedOnlyWhereRootAloneControlsIt) {
  ASSERT_TRUE(qv::testing::insideSandbox()) << "run this test under tests/sandbox/sandbox";
  std::string pattern = "/run/qv-links-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(rootOnly(dir)) << dir << " or a directory above it is not root's alone";
  tempDir open;  // below /tmp, which everybody may write to
  ASSERT_FALSE(rootOnly(open.path));
  const fs::path mark = open.path / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + mark.string() + "'\n";
  for (const fs::path& target : {dir / "target", open.path / "target"}) {
    std::ofstream(target) << script;
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::create_directory(dir / "shared");
  fs::create_symlink("../target", dir / "shared" / "link");
  fs::create_symlink(open.path / "target", dir / "outward");
  // A program of root's own inside the directory whose mode the cases set.
  fs::copy_file(dir / "target", dir / "shared" / "own");
  fs::create_symlink("shared/own", dir / "inward");
  // Chains of links: root's all the way, or passing through a link or a
  // directory that a user owns although both ends are root's.
  constexpr uid_t user = 4242;
  fs::create_symlink("shared/link", dir / "twohop");
  fs::create_symlink("target", dir / "userlink");
  ASSERT_EQ(lchown((dir / "userlink").c_str(), user, user), 0);
  fs::create_symlink("userlink", dir / "touser");
  fs::create_directory(dir / "userdir");
  ASSERT_EQ(chown((dir / "userdir").c_str(), user, user), 0);
  fs::create_symlink("userdir/../target", dir / "viauser");

  const struct {
    const char* name;
    fs::path program;
    mode_t sharedMode;
    bool runs;
  } cases[] = {
      {"root's link to root's file", dir / "shared" / "link", 0755, true},
      {"link in a directory others may write", dir / "shared" / "link", 0777, false},
      {"root's link into a directory everybody may write", dir / "outward", 0755, false},
      {"link in a directory its group may write", dir / "shared" / "link", 0775, false},
      {"root's link into root's directory", dir / "inward", 0755, true},
      {"root's link into a directory its group may write", dir / "inward", 0775, false},
      {"root's link to root's link to root's file", dir / "twohop", 0755, true},
      {"root's link to root's file through a link a user owns", dir / "touser", 0755, false},
      {"root's link to root's file through a directory a user owns", dir / "viauser", 0755, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(chmod((dir / "shared").c_str(), tc.sharedMode), 0);
    fs::remove(mark);
    const executable program(tc.program.string());
    Cancellation cancel;
    CommandResult r = runCommand(&cancel, program, {}, Output::Capture);
    EXPECT_EQ(r.err.ok(), tc.runs) << r.err.text();
    EXPECT_EQ(fs::exists(mark), tc.runs);
    if (!tc.runs) {
      EXPECT_EQ(r.err.text(), "fork/exec " + tc.program.string() + ": too many levels of symbolic links");
    }
  }
  fs::remove_all(dir);
}
}  // namespace
}  // namespace qv
