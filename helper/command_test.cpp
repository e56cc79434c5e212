/*
 * Tests runCommand and lookPath against real programs and files, mostly through short shell
 * scripts whose output and exit status are known beforehand. The tests for cancellation and for a
 * lingering background process also measure the time taken, with limits far below the length of
 * the sleep they start.
 */
#include "command.h"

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

#include "executable.h"
#include "process.h"
#include "program_test_support.h"

namespace qv {
namespace {

TEST(RunCommand, CapturesCombinedOutputAndStatus) {
  CommandResult r = runCommand(nullptr, "/bin/sh", sh("echo out; echo err >&2; printf tail; exit 2"),
                               Output::Capture);
  EXPECT_EQ(r.output, "out\nerr\ntail");
  EXPECT_EQ(r.err.text(), "exit status 2");
}

TEST(RunCommand, DeliversInputWithoutDeadlock) {
  // cat writes back while it is still being fed: more than both pipe
  // buffers together, so either side would block without the poll.
  std::string input;
  // The numbered lines make a lost or reordered piece show up in the comparison; 3u << 20 is 3
  // MiB.
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  CommandResult r = runCommand(nullptr, "/bin/cat", {}, Output::Capture, input);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_TRUE(r.output == input) << r.output.size() << " of " << input.size() << " bytes";

  // The input has no final line break, so the second read returns only at end of input. The answer
  // thus also shows that the input was closed.
  r = runCommand(nullptr, "/bin/sh", sh("read a; read b; echo \"$b $a\""), Output::Capture, "one\ntwo");
  EXPECT_EQ(r.output, "two one\n");
  EXPECT_TRUE(r.err.ok());
}

TEST(RunCommand, ProgramThatIgnoresItsInput) {
  // 1 MiB does not fit into a pipe of the usual size, so part of it is still unwritten when the
  // shell exits. The result must be the shell's status, not a write error.
  std::string input(1 << 20, 'i');
  CommandResult r = runCommand(nullptr, "/bin/sh", sh("echo early; exit 4"), Output::Capture, input);
  EXPECT_EQ(r.output, "early\n");
  EXPECT_EQ(r.err.text(), "exit status 4");
}

TEST(RunCommand, DiscardedOutputGoesToTheNullDevice) {
  CommandResult r = runCommand(
      nullptr, "/bin/sh",
      sh("echo lost; [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] "
         "&& [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"),
      Output::Discard);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, CancellationKillsTheProgramPromptly) {
  Cancellation cancel;
  std::thread firer([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto t0 = clk::now();
  // exec puts sleep in the shell's place, so the kill ends the one process that holds the output
  // and no drain time has to pass.
  CommandResult r = runCommand(&cancel, "/bin/sh", sh("echo started; exec sleep 60"), Output::Capture);
  auto took = clk::now() - t0;
  firer.join();
  EXPECT_EQ(r.err.text(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 5s);

  // Fired before: nothing is started at all.
  r = runCommand(&cancel, "/bin/true", {}, Output::Capture);
  EXPECT_TRUE(r.err.is(canceledError()));
}

TEST(RunCommand, BackgroundProcessHoldingTheOutputDoesNotHangIt) {
  auto t0 = clk::now();
  // sleep keeps the output pipe open for 30 s after the shell has gone; staying under 8 s takes
  // the drain limit.
  CommandResult r = runCommand(nullptr, "/bin/sh", sh("echo fg; sleep 30 & exit 0"), Output::Capture);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "fg\n");
  EXPECT_LT(clk::now() - t0, 8s);
}

TEST(LookPath, FindsExecutableRegularFilesOnAbsoluteEntries) {
  tempDir dir;
  fs::path a = dir.path / "a", b = dir.path / "b";
  fs::create_directories(a / "tool");  // a directory named like the program
  fs::create_directories(b);
  std::ofstream(a / "plain") << "x";
  for (auto p : {b / "tool", b / "plain"}) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::ofstream(fs::path("relative-tool")) << "x";  // never found through "."

  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // The leading colon makes an empty entry and the dot a relative one. Both are skipped, which
  // leaves a and then b; what a holds under these names is a directory and a file without execute
  // permission, so b's files win.
  setenv("PATH", (":.:" + a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_EQ(lookPath("tool"), (b / "tool").string());
  EXPECT_EQ(lookPath("plain"), (b / "plain").string());
  EXPECT_EQ(lookPath("relative-tool"), "");
  EXPECT_EQ(lookPath("missing"), "");
  EXPECT_EQ(lookPath((b / "tool").string()), (b / "tool").string());
  EXPECT_EQ(lookPath((a / "plain").string()), "");
  setenv("PATH", saved.c_str(), 1);
  fs::remove("relative-tool");

  std::string shPath = lookPath("sh");
  ASSERT_FALSE(shPath.empty());
  EXPECT_EQ(shPath[0], '/');
}
}  // namespace
}  // namespace qv
