#include "process.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "executable.h"
#include "program_test_support.h"

namespace qv {
namespace {

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until the process count of this test settles back to `n`; threads of
// a finished child end shortly after its result was delivered.
bool threadsSettleTo(int n) {
  for (auto until = clk::now() + 5s; clk::now() < until; std::this_thread::sleep_for(10ms))
    if (threadCount() == n) return true;
  return false;
}

TEST(Start, ProgramThatExitsAtOnceLeavesItsResultAndStopReturnsAtOnce) {
  Cancellation cancel;
  eventSink sink;
  Started s = start(cancel, sink.ev(), "/bin/sh", sh("exit 3"));
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  ASSERT_TRUE(s.c);
  ASSERT_TRUE(waitDone(*s.c, 8s));
  // Another party may look at the result as long as it puts it back.
  auto r = s.c->done.tryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "exit status 3");
  s.c->done.put(*r);

  auto t0 = clk::now();
  stop(s.c);
  EXPECT_LT(clk::now() - t0, 2s);
  EXPECT_FALSE(s.c->done.tryTake()) << "stop takes the result";
}

TEST(Start, ProgramIgnoringSigtermIsKilledAfterTheGracePeriod) {
  Cancellation cancel;
  eventSink sink;
  // An ignored disposition survives exec, so sleep itself ignores SIGTERM.
  Started s = start(cancel, sink.ev(), "/bin/sh", sh("trap '' TERM; echo ready; exec sleep 60"));
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  ASSERT_TRUE(sink.waitFor("ready", 8s));
  // stop() sends SIGTERM first thing, and SIGKILL ends the program at once:
  // its duration is the grace period, which must be 5 s and not longer.
  auto t0 = clk::now();
  stop(s.c);
  auto took = clk::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 6500ms);
  // The process has been reaped: its pidfd reports no process any more.
  EXPECT_EQ(syscall(SYS_pidfd_send_signal, s.c->pidfd, 0, nullptr, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Start, StopEndsARunningProgramWithSigterm) {
  Cancellation cancel;
  eventSink sink;
  tempDir dir;
  fs::path mark = dir.path / "term";
  Started s = start(cancel, sink.ev(), "/bin/sh",
                    {"-c", "trap 'echo got > \"$1\"; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
                     "sh", mark.string()});
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  ASSERT_TRUE(sink.waitFor("ready", 8s));
  auto t0 = clk::now();
  stop(s.c);
  EXPECT_LT(clk::now() - t0, 4s);
  EXPECT_TRUE(fs::exists(mark));
}

struct lineCase {
  const char* name;
  std::string script;
  std::vector<std::string> want;
};

TEST(Start, OutputIsForwardedLineByLine) {
  const std::string x65535 = std::string(65535, 'x');
  const std::vector<lineCase> cases = {
      {"mixed line ends", "printf 'a\\r\\nb\\n\\nc'", {"a", "b", "", "c"}},
      {"no output", "true", {}},
      {"one empty line", "printf '\\n'", {""}},
      {"only one carriage return is removed", "printf 'a\\r\\r\\n'", {"a\r"}},
      {"carriage return at the end of output", "printf 'tail\\r'", {"tail"}},
      {"bytes kept as they are", "printf 'tab\\there <&> \"q\"\\n'", {"tab\there <&> \"q\""}},
      {"standard error interleaved",
       "echo out1; echo err1 >&2; echo out2; printf 'err2\\n' >&2",
       {"out1", "err1", "out2", "err2"}},
      {"longest line that fits",
       "head -c 65535 /dev/zero | tr '\\0' x; printf '\\nnext\\n'",
       {x65535, "next"}},
      {"line one byte too long is skipped",
       "head -c 65536 /dev/zero | tr '\\0' x; printf '\\nnext\\n'",
       {"next"}},
      {"carriage return counts towards the limit",
       "head -c 65535 /dev/zero | tr '\\0' x; printf '\\r\\nnext\\n'",
       {"next"}},
      {"very long line skipped, reading goes on",
       "echo first; head -c 1000000 /dev/zero | tr '\\0' y; printf '\\nnext\\nlast'",
       {"first", "next", "last"}},
      {"unterminated over-long tail is dropped",
       "echo first; head -c 70000 /dev/zero | tr '\\0' z",
       {"first"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cancellation cancel;
    eventSink sink;
    Started s = start(cancel, sink.ev(), "/bin/sh", sh(tc.script));
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    ASSERT_TRUE(waitDone(*s.c, 8s));
    stop(s.c);
    // stop() returns after the child's output has been forwarded.
    EXPECT_EQ(sink.finish(), tc.want);
  }
}

TEST(Start, StartFailuresNameTheProgramAndLeaveNothingRunning) {
  tempDir dir;
  fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::path folder = dir.path / "folder";
  fs::create_directory(folder);
  fs::path badInterpreter = dir.path / "bad-interpreter";
  std::ofstream(badInterpreter) << "#!/nonexistent/interpreter\n";
  fs::permissions(badInterpreter, fs::perms::owner_all);

  // The spawner thread lives for good once the first program was started.
  ASSERT_TRUE(runCommand(nullptr, "/bin/true", {}, Output::Discard).err.ok());
  const int threads = threadCount();

  const struct {
    std::string program;
    std::string want;
  } cases[] = {
      {"/nonexistent/program", "fork/exec /nonexistent/program: no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
      {folder.string(), "fork/exec " + folder.string() + ": permission denied"},
      {badInterpreter.string(), "fork/exec " + badInterpreter.string() + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    Cancellation cancel;
    eventSink sink;
    Started s = start(cancel, sink.ev(), tc.program, {"arg"});
    EXPECT_FALSE(s.c);
    EXPECT_EQ(s.err.text(), tc.want);
    EXPECT_EQ(runCommand(nullptr, tc.program, {}, Output::Capture).err.text(), tc.want);
    EXPECT_EQ(sink.finish(), std::vector<std::string>{});
  }
  EXPECT_TRUE(threadsSettleTo(threads)) << threadCount() << " threads, was " << threads;
  // No child of this process is left, not even a zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Start, RefusesWhenTheCancellationHasFired) {
  Cancellation cancel;
  cancel.cancel();
  eventSink sink;
  tempDir dir;
  fs::path mark = dir.path / "ran";
  Started s = start(cancel, sink.ev(), "/bin/sh", {"-c", "touch \"$1\"", "sh", mark.string()});
  EXPECT_FALSE(s.c);
  EXPECT_EQ(s.err.text(), "context canceled");
  EXPECT_TRUE(s.err.is(canceledError()));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(mark));
}

TEST(Start, ThreadsEndWithTheChild) {
  ASSERT_TRUE(runCommand(nullptr, "/bin/true", {}, Output::Discard).err.ok());
  const int threads = threadCount();
  {
    Cancellation cancel;
    eventSink sink;  // its reader thread is part of the count below
    const int withSink = threadCount();
    Started s = start(cancel, sink.ev(), "/bin/sh", sh("echo hi"));
    ASSERT_TRUE(s.err.ok());
    stop(s.c);
    EXPECT_TRUE(threadsSettleTo(withSink));
  }
  EXPECT_TRUE(threadsSettleTo(threads));
}

TEST(Start, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal is bound to the forking thread; the session may
  // start programs from a thread that ends before the program should.
  Cancellation cancel;
  eventSink sink;
  Started s;
  std::thread([&] { s = start(cancel, sink.ev(), "/bin/sh", sh("echo up; exec sleep 60")); }).join();
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  ASSERT_TRUE(sink.waitFor("up", 8s));
  EXPECT_FALSE(waitDone(*s.c, 500ms)) << s.c->done.tryTake()->text();
  stop(s.c);
}

// Each child lists its own descriptors: a shell that probes every number
// with its built-in test opens nothing itself. A look from outside could
// catch a freshly exec'd program while it still has a library or locale
// file of its own open, which is how this test once saw an extra descriptor.
const std::string kListOwnDescriptors =
    "i=0; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done";

TEST(Start, ChildrenInheritOnlyTheirStandardStreams) {
  Cancellation cancel;
  eventSink sink;
  // A descriptor without close-on-exec, as libcurl's sockets are, open while
  // the programs start: it must not reach them, nor must any descriptor that
  // the helper opened or that this test process inherited.
  int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  const std::set<std::string> want = {"0", "1", "2"};
  // A running child's pipe, pidfd and queues must not reach the next one.
  Started running = start(cancel, sink.ev(), "/bin/sh", sh("echo up; exec sleep 60"));
  ASSERT_TRUE(running.err.ok());
  ASSERT_TRUE(sink.waitFor("up", 8s));
  // /bin/sh itself is a symbolic link, which an executable refuses.
  const executable shell(fs::canonical("/bin/sh").string());

  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "opened beforehand" : "by path");
    eventSink listing;
    Started s = opened ? start(cancel, listing.ev(), shell, sh(kListOwnDescriptors))
                       : start(cancel, listing.ev(), "/bin/sh", sh(kListOwnDescriptors));
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    ASSERT_TRUE(waitDone(*s.c, 8s));
    stop(s.c);
    std::vector<std::string> lines = listing.finish();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);

    CommandResult r = opened ? runCommand(&cancel, shell, sh(kListOwnDescriptors), Output::Capture, "input")
                             : runCommand(&cancel, "/bin/sh", sh(kListOwnDescriptors), Output::Capture, "input");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::set<std::string> got;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) got.insert(line);
    EXPECT_EQ(got, want) << r.output;
  }
  stop(running.c);
  close(inheritable);
}

TEST(ExitResult, Wording) {
  const struct {
    int code, status;
    const char* want;
  } cases[] = {
      {CLD_EXITED, 0, "<nil>"},
      {CLD_EXITED, 1, "exit status 1"},
      {CLD_EXITED, 255, "exit status 255"},
      {CLD_KILLED, SIGTERM, "signal: terminated"},
      {CLD_KILLED, SIGKILL, "signal: killed"},
      {CLD_KILLED, SIGHUP, "signal: hangup"},
      {CLD_KILLED, SIGINT, "signal: interrupt"},
      {CLD_KILLED, SIGPIPE, "signal: broken pipe"},
      {CLD_DUMPED, SIGABRT, "signal: aborted (core dumped)"},
      {CLD_DUMPED, SIGSEGV, "signal: segmentation fault (core dumped)"},
      {CLD_DUMPED, SIGQUIT, "signal: quit (core dumped)"},
      {CLD_KILLED, 40, "signal: signal 40"},
  };
  for (const auto& tc : cases) EXPECT_EQ(exitResult(tc.code, tc.status).text(), tc.want);
}

TEST(ExitResult, OfRealPrograms) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"exit 0", "<nil>"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    Cancellation cancel;
    eventSink sink;
    Started s = start(cancel, sink.ev(), "/bin/sh", sh(tc.script));
    ASSERT_TRUE(s.err.ok());
    Error r = s.c->done.take();
    EXPECT_EQ(r.text(), tc.want);
    s.c->done.put(r);
    stop(s.c);
    EXPECT_EQ(runCommand(nullptr, "/bin/sh", sh(tc.script), Output::Discard).err.text(), tc.want);
  }
}

TEST(ExitResult, CoreDump) {
  tempDir dir;
  CommandResult r = runCommand(nullptr, "/bin/sh",
                               {"-c", "cd \"$1\" || exit 9; ulimit -c unlimited 2>/dev/null; kill -SEGV $$",
                                "sh", dir.path.string()},
                               Output::Capture);
  bool dumped = false;
  for (auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().rfind("core", 0) == 0) dumped = true;
  if (dumped)
    EXPECT_EQ(r.err.text(), "signal: segmentation fault (core dumped)");
  else
    EXPECT_EQ(r.err.text().rfind("signal: segmentation fault", 0), 0u) << r.err.text();
}

TEST(ParentDeath, KillingTheSupervisorSendsSigtermToItsChild) {
  tempDir dir;
  fs::path mark = dir.path / "term";
  Cancellation cancel;
  eventSink sink;
  // The grandchild gives up on its own after 30 s, so that it does not stay
  // behind for good when the parent-death signal is broken.
  Started driver = start(cancel, sink.ev(), QV_PROCESS_DRIVER,
                         {"/bin/sh", "-c",
                          "trap 'echo got > \"$1\"; exit 0' TERM; echo ready; "
                          "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done",
                          "sh", mark.string()});
  ASSERT_TRUE(driver.err.ok()) << driver.err.text();
  ASSERT_TRUE(sink.waitFor(R"({"text":"ready","type":"log"})", 8s));
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, driver.c->pidfd, SIGKILL, nullptr, 0), 0);
  Error result = driver.c->done.take();
  EXPECT_EQ(result.text(), "signal: killed");
  driver.c->done.put(result);
  bool got = false;
  for (auto until = clk::now() + 8s; !got && clk::now() < until; std::this_thread::sleep_for(20ms))
    got = fs::exists(mark);
  EXPECT_TRUE(got) << "the supervised child did not receive SIGTERM";
  stop(driver.c);
}
}  // namespace
}  // namespace qv
