// The helper binary as the client sees it: a process started with two
// arguments that dials a listening socket, sends its hello, takes one profile
// line and reports the outcome through events, its standard error and its
// exit status. Runs that get past the profile line go through the test
// sandbox, because the session behind them takes its lock in /run.
#include "run.h"

#include "run_test_support.h"

namespace qv {
namespace {

TEST_F(Helper, WrongArgumentCountIsRefusedWithoutConnecting) {
  Listener l(scratch.dir);
  for (auto args : std::vector<std::vector<std::string>>{{}, {l.path}, {l.path, kToken, "x"}}) {
    Process p(helperArgs(args), scratch.tmpdir());
    Exit e = p.wait(5s);
    EXPECT_TRUE(e.exited(1)) << e.status;
    EXPECT_EQ(e.err, "этот компонент запускается только приложением Quorvane\n");
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(l.accept(0ms), -1) << "connected with " << args.size() << " arguments";
  }
}

TEST_F(Helper, OrdinaryUserIsRefused) {
  // The build tree may not be reachable for nobody; a copy in the scratch
  // directory is.
  std::string copy = scratch.dir + "/quorvane-helper";
  {
    std::ifstream in(QV_HELPER_BIN, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0755);
  Listener l(scratch.dir);
  chmod(l.path.c_str(), 0777);
  Process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, l.path, kToken},
            scratch.tmpdir());
  Exit e = p.wait(5s);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_EQ(e.err, "для TUN нужны права администратора\n");
  EXPECT_EQ(l.accept(0ms), -1);
}

// The helper speaks only to its caller's socket: in a directory the caller
// owns, listened on by a process of the caller. Refused cases write nothing
// to the socket; those refused for the directory do not even connect.
TEST_F(Helper, SpeaksOnlyToTheCallersSocket) {
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* what;
    uid_t dirOwner;
    mode_t dirMode;
    uid_t listener;                 // whose listen() made the socket
    std::optional<std::string> pkexecUid;  // PKEXEC_UID, or none at all
    std::string refusal;            // "" when the hello must arrive
    bool connects;
  };
  const std::vector<Case> cases = {
      {"the caller's own socket", kUser, 0700, kUser, "65534", "", true},
      {"a root-only directory", 0, 0700, 0, "65534", "его каталог принадлежит uid 0, а не пользователю", false},
      {"root's listener in the caller's directory", kUser, 0700, 0, "65534",
       "слушает процесс uid 0, а не пользователь, запустивший подключение (uid 65534)", true},
      {"the caller's listener in a root directory", 0, 0755, kUser, "65534", "его каталог принадлежит uid 0", false},
      {"started by root, another user's listener", 0, 0755, kUser, std::nullopt, "слушает процесс uid 65534",
       true},
      {"started by root, root's socket", 0, 0700, 0, std::nullopt, "", true},
      {"PKEXEC_UID empty", kUser, 0700, kUser, "", "неверный PKEXEC_UID", false},
      {"PKEXEC_UID not a number", kUser, 0700, kUser, "65534x", "неверный PKEXEC_UID", false},
      {"PKEXEC_UID negative", kUser, 0700, kUser, "-1", "неверный PKEXEC_UID", false},
      {"PKEXEC_UID out of range", kUser, 0700, kUser, "4294967295", "неверный PKEXEC_UID", false},
      {"PKEXEC_UID too long", kUser, 0700, kUser, "000000000065534", "неверный PKEXEC_UID", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = scratch.dir + "/ctl" + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    std::string path = dir + "/control";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket's peer credentials are those of the process that called
    // listen(): a child of the wanted user does that for the shared socket.
    pid_t child = fork();
    if (child == 0) {
      if (setresgid(c.listener, c.listener, c.listener) != 0 || setresuid(c.listener, c.listener, c.listener) != 0)
        _exit(1);
      _exit(listen(fd, 4) == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    std::vector<std::string> argv = {"/usr/bin/env", "-u", "PKEXEC_UID"};
    if (c.pkexecUid) argv.push_back("PKEXEC_UID=" + *c.pkexecUid);
    argv.push_back(QV_HELPER_BIN);
    argv.push_back(path);
    argv.push_back(kToken);
    Process p(argv, scratch.tmpdir());
    // The connection, or -1 once the helper has ended without one.
    int conn = -1;
    for (auto deadline = Clock::now() + 5s; conn < 0 && Clock::now() < deadline;) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 20) == 1) {
        conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        // A connection it made before it ended still waits to be taken.
        if (poll(&pf, 1, 0) == 1) conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    }
    EXPECT_EQ(conn >= 0, c.connects);
    if (c.refusal.empty()) {
      ASSERT_GE(conn, 0);
      EXPECT_EQ(readLine(conn, 5s), line(hello()));
      close(conn);
      Exit e = p.wait(5s);
      EXPECT_TRUE(e.exited(1)) << e.status;
    } else {
      Exit e = p.wait(8s);
      EXPECT_TRUE(e.exited(1)) << e.status;
      EXPECT_NE(e.err.find(c.refusal), std::string::npos) << e.err;
      EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
      if (conn >= 0) {
        EXPECT_EQ(readRest(conn, 2s), "") << "the helper wrote to a socket that is not its caller's";
        close(conn);
      }
    }
    close(fd);
  }
}

TEST_F(Helper, NobodyListeningFailsWithTheConnectError) {
  std::string path = scratch.dir + "/nothing-here";
  Process p(helperArgs({path, kToken}), scratch.tmpdir());
  Exit e = p.wait(8s);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_NE(e.err.find(path), std::string::npos) << e.err;
  EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  EXPECT_EQ(e.err.back(), '\n');
}

TEST_F(Helper, SlowListenerThatNeverAcceptsIsGivenUpAfterFiveSeconds) {
  // A backlog of zero holds one pending connection; with that taken, the
  // helper's connection can never be queued.
  Listener l(scratch.dir, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, l.path.c_str(), sizeof a.sun_path - 1);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  Process p(helperArgs({l.path, kToken}), scratch.tmpdir());
  Exit e = p.wait(12s);
  for (int f : fillers) close(f);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_GE(e.took, 4500ms);
  EXPECT_LE(e.took, 9000ms);
  EXPECT_NE(e.err.find(l.path), std::string::npos) << e.err;
}

TEST_F(Helper, SlowClientThatNeverAnswersGetsOnlyTheHello) {
  Listener l(scratch.dir);
  Process p(helperArgs({l.path, kToken}), scratch.tmpdir());
  int c = l.accept(5s);
  ASSERT_GE(c, 0);
  Exit e = p.wait(20s);
  EXPECT_EQ(readRest(c, 2s), hello());
  close(c);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_GE(e.took, 9500ms);
  EXPECT_LE(e.took, 16000ms);
  EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
}

TEST_F(Helper, SigtermBeforeTheProfileEndsTheProcessAtOnce) {
  Listener l(scratch.dir);
  Process p(helperArgs({l.path, kToken}), scratch.tmpdir());
  int c = l.accept(5s);
  ASSERT_GE(c, 0);
  EXPECT_EQ(readLine(c, 5s), line(hello()));
  auto sent = Clock::now();
  kill(p.pid(), SIGTERM);
  Exit e = p.wait(5s);
  close(c);
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGTERM) << e.status;
  EXPECT_LT(Clock::now() - sent, 3s);
}

// Profile lines and what becomes of them. Lines that reach the session run
// it; the interim one refuses an empty profile with the host message.
struct LineCase {
  const char* name;
  std::string send;
  bool closeAfter;           // the client closes its end after sending
  std::string eventsAfter;   // what follows the hello on the channel
  std::string stderrPrefix;  // start of the one standard-error line
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }


class ProfileLine : public Helper, public ::testing::WithParamInterface<LineCase> {};

std::string padded(std::string json, size_t total, bool lf) {
  json.resize(total - (lf ? 1 : 0), ' ');
  if (lf) json.push_back('\n');
  return json;
}

TEST_P(ProfileLine, Outcome) {
  const auto& c = GetParam();
  Listener l(scratch.dir);
  Process p(sandboxed({l.path, kToken}), scratch.tmpdir());
  int conn = l.accept(5s);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(readLine(conn, 5s), line(hello()));
  writeAll(conn, c.send);
  if (c.closeAfter) shutdown(conn, SHUT_WR);
  std::string rest = readRest(conn, 8s);
  close(conn);
  Exit e = p.wait(8s);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_EQ(rest, c.eventsAfter);
  EXPECT_EQ(e.err.rfind(c.stderrPrefix, 0), 0u) << e.err;
  EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  EXPECT_LT(e.took, 8s) << "the 10 s deadline must not be what ended it";
  EXPECT_TRUE(scratch.sessionDirs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Run, ProfileLine,
    ::testing::Values(
        LineCase{"Null", "null\n", false, encodeEvent("error", kHostMessage), kHostMessage + "\n"},
        LineCase{"SecondLineIgnored", "null\n{\"bad\n", false, encodeEvent("error", kHostMessage),
                 kHostMessage + "\n"},
        LineCase{"Longest", padded("null", 65536, true), false, encodeEvent("error", kHostMessage),
                 kHostMessage + "\n"},
        LineCase{"OneByteTooLong", padded("null", 65537, true), false, "", "слишком большая конфигурация\n"},
        LineCase{"LimitWithoutLineFeed", padded("null", 65537, false), false, "", "read profile line: end of"},
        LineCase{"ClosedBeforeLineFeed", "null", true, "", "read profile line: end of"},
        LineCase{"PortAsString", R"({"port":"1080"})" "\n", false, "", "json: "},
        LineCase{"TrailingValue", "null null\n", false, "", "json: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory the session gets, and the signal or the closed channel that
// ends a session while it is being brought up: the session then fails with
// the cancellation as the cause of its message. (Ending a session that is up,
// with "stopped" and status 0, needs the whole road; the integration suite
// in tests/integration covers it.)
struct StopCase {
  const char* name;
  int signal;  // 0: the client closes the channel instead
  bool ignoredAtStart = false;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }


class Stop : public Helper, public ::testing::WithParamInterface<StopCase> {};

std::string fdFlags(pid_t pid, const std::string& fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key, value;
  while (in >> key >> value)
    if (key == "flags:") return value;
  return "";
}

TEST_P(Stop, EndsTheSessionInOrder) {
  const auto& c = GetParam();
  Listener l(scratch.dir);
  Process p(sandboxedCopy(scratch.dir, {l.path, kToken}), scratch.tmpdir(),
            c.ignoredAtStart ? c.signal : 0);
  int conn = l.accept(5s);
  ASSERT_GE(conn, 0);
  pid_t helper = peerPid(conn);
  EXPECT_EQ(readLine(conn, 5s), line(hello()));
  writeAll(conn, validProfileLine());
  EXPECT_EQ(readLine(conn, 8s), line(encodeEvent("status", "Подключение к Yggdrasil…")));

  // The session directory exists only once the signals are registered.
  std::vector<std::string> dirs;
  for (auto until = Clock::now() + 5s; dirs.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    dirs = scratch.sessionDirs();
  }
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st{};
  ASSERT_EQ(lstat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ofstream(dirs[0] + "/left-behind") << "x";

  // Whatever the client sends after the profile line is dropped; only the
  // end of the stream stops the session.
  writeAll(conn, "{\"more\":1}\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scratch.sessionDirs().size(), 1u);

  // Every descriptor the helper made (sockets, signal and event descriptors)
  // is close-on-exec, so that no outside program the session starts inherits
  // the control channel. What the sandbox's shell left open is not its own.
  std::string fdDir = "/proc/" + std::to_string(helper) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  ASSERT_NE(d, nullptr);
  int checked = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) <= 2) continue;
    std::string flags = fdFlags(helper, e->d_name);
    char target[256] = {};
    (void)!readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    std::string kind = target;
    if (kind.rfind("socket:", 0) != 0 && kind.rfind("anon_inode:", 0) != 0) continue;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << e->d_name << " " << target;
    ++checked;
  }
  closedir(d);
  EXPECT_GE(checked, 3);

  std::string rest;
  if (c.signal) {
    kill(helper, c.signal);
    rest = readRest(conn, 8s);
  } else {
    close(conn);
    conn = -1;
  }
  Exit e = p.wait(8s);
  if (conn >= 0) close(conn);
  const std::string message = "Yggdrasil не создал интерфейс: context canceled";
  EXPECT_TRUE(e.exited(1)) << e.status << " " << e.err;
  EXPECT_EQ(e.err, message + "\n");
  EXPECT_EQ(e.out, "");
  if (c.signal) {
    EXPECT_EQ(rest, encodeEvent("error", message));
  }
  EXPECT_TRUE(scratch.sessionDirs().empty());
}

INSTANTIATE_TEST_SUITE_P(Run, Stop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT},
                                           StopCase{"Sighup", SIGHUP}, StopCase{"ClientCloses", 0},
                                           StopCase{"SighupIgnoredAtStart", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Helper, SessionDirectoryThatCannotBeMadeEndsTheRunWithoutEvent) {
  Listener l(scratch.dir);
  // The sandbox keeps its own scratch space in TMPDIR, so only the helper
  // gets the missing one.
  Process p({QV_SANDBOX, "/usr/bin/env", "TMPDIR=" + scratch.dir + "/missing", QV_HELPER_BIN, l.path, kToken},
            scratch.tmpdir());
  std::string rest = answerWithProfile(l);
  Exit e = p.wait(8s);
  EXPECT_TRUE(e.exited(1)) << e.status;
  EXPECT_EQ(rest, "");
  EXPECT_NE(e.err.find(scratch.dir + "/missing"), std::string::npos) << e.err;
}

// The machine-wide lock comes before the session directory, so that a
// recovery holding the lock never removes a directory that a session is
// still filling. With the lock held elsewhere and no place for the
// directory, the lock's refusal is what the client hears.
TEST_F(Helper, TheLockIsTakenBeforeTheSessionDirectoryIsMade) {
  Listener l(scratch.dir);
  // A background process keeps the lock; the helper inherits nothing of it.
  Process p({QV_SANDBOX, "/bin/sh", "-c",
             "exec 9>/run/quorvane-client.lock && flock -n 9 || exit 9; sleep 60 & exec 9>&-; "
             "TMPDIR=\"$0\" exec \"$@\"",
             scratch.dir + "/missing", QV_HELPER_BIN, l.path, kToken},
            scratch.tmpdir());
  std::string rest = answerWithProfile(l);
  Exit e = p.wait(8s);
  EXPECT_TRUE(e.exited(1)) << e.status << " " << e.err;
  EXPECT_EQ(rest, encodeEvent("error", "другое подключение Quorvane уже работает"));
  EXPECT_EQ(e.err, "другое подключение Quorvane уже работает\n");
}

TEST(RemoveTree, RemovesEverythingBelowButFollowsNoLink) {
  Scratch s;
  std::string outside = s.dir + "/outside", tree = s.dir + "/tree";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::ofstream(outside + "/keep") << "x";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0000), 0);
  std::ofstream(tree + "/a/f") << "x";
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()), 0);
  removeTree(tree);
  struct stat st;
  EXPECT_NE(lstat(tree.c_str(), &st), 0);
  EXPECT_EQ(lstat((outside + "/keep").c_str(), &st), 0);
}

}  // namespace
}  // namespace qv
