#include "isolation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qv {
namespace {

// Runs isolateHelper in a child that starts with the limits a hostile
// invoker would leave (a tiny file size and descriptor limit, lowered CPU
// time, address space and data limits, unlimited core files) and reports what it sees afterwards as one line on a pipe.
std::string isolatedChild() {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // Only soft limits are lowered: raising a hard limit again takes
    // CAP_SYS_RESOURCE, which a root confined by its container may lack.
    rlimit fsize, nofile;
    getrlimit(RLIMIT_FSIZE, &fsize);
    getrlimit(RLIMIT_NOFILE, &nofile);
    fsize.rlim_cur = 16;
    nofile.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &fsize);
    setrlimit(RLIMIT_NOFILE, &nofile);
    rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    // Lowered far enough to be seen, not so far that this child cannot go on.
    const struct {
      int resource;
      rlim_t lowered;
    } others[] = {{RLIMIT_CPU, 600}, {RLIMIT_AS, rlim_t(1) << 40}, {RLIMIT_DATA, rlim_t(1) << 40}};
    for (const auto& o : others) {
      rlimit lim;
      getrlimit(o.resource, &lim);
      lim.rlim_cur = o.lowered;
      setrlimit(o.resource, &lim);
    }
    Error err = isolateHelper();
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_FSIZE, &fsize);
    getrlimit(RLIMIT_NOFILE, &nofile);
    auto shown = [](int resource) {
      rlimit lim;
      getrlimit(resource, &lim);
      return lim.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(lim.rlim_cur);
    };
    struct sigaction tstp, ttin, ttou;
    sigaction(SIGTSTP, nullptr, &tstp);
    sigaction(SIGTTIN, nullptr, &ttin);
    sigaction(SIGTTOU, nullptr, &ttou);
    std::string out = "err=" + err.text() +
                      " dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) +
                      " core=" + std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max) +
                      " fsize=" + (fsize.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(fsize.rlim_cur)) +
                      " nofile=" + std::to_string(nofile.rlim_cur) + " cpu=" + shown(RLIMIT_CPU) +
                      " as=" + shown(RLIMIT_AS) + " data=" + shown(RLIMIT_DATA) +
                      " own_session=" + (getsid(0) == getpid() ? "yes" : "no") +
                      " stop_signals=" +
                      (tstp.sa_handler == SIG_IGN && ttin.sa_handler == SIG_IGN && ttou.sa_handler == SIG_IGN
                           ? "ignored"
                           : "default");
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(IsolateHelper, LeavesTheSessionHidesTheKeyAndResetsLimits) {
  ASSERT_EQ(geteuid(), 0u) << "the limits can only be raised as root";
  EXPECT_EQ(isolatedChild(),
            "err=<nil> dumpable=0 core=0/0 fsize=unlimited nofile=1024 cpu=unlimited as=unlimited "
            "data=unlimited own_session=yes "
            "stop_signals=ignored");
}

}  // namespace
}  // namespace qv
