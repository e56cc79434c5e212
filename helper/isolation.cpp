#include "isolation.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

// The limits that decide whether the helper, and the programs it starts,
// can finish what they began. A user can lower any of them for the
// programs of a terminal (ulimit) and pkexec passes them on; a file size
// limit would end the helper with SIGXFSZ while it writes a configuration,
// a low descriptor limit would fail it half-way through the connection.
struct Wanted {
  int resource;
  rlimit value;
};
constexpr Wanted kLimits[] = {
    {RLIMIT_FSIZE, {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_CPU, {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_AS, {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_DATA, {RLIM_INFINITY, RLIM_INFINITY}},
    // The values systemd gives its services: select() stays safe below the
    // soft limit, and a program that needs more (sing-box carries every
    // connection of the machine) may raise it up to the hard one.
    {RLIMIT_NOFILE, {1024, 524288}},
};

}  // namespace

Error isolateHelper() {
  // The node key passes through this process. Not dumpable: no core file,
  // and no process of the invoking user may attach a debugger or read its
  // memory. The core limit, which the programs it starts inherit, keeps
  // their key out of core files as well.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return sysError("prctl PR_SET_DUMPABLE", errno);
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) return sysError("setrlimit RLIMIT_CORE", errno);

  for (const Wanted& w : kLimits) {
    if (setrlimit(w.resource, &w.value) == 0) continue;
    // Raising a hard limit needs CAP_SYS_RESOURCE, which a root confined by
    // its container may lack, and the kernel caps descriptors at
    // fs.nr_open; the soft limit as high as the hard one allows is then the
    // best there is.
    rlimit current;
    if (getrlimit(w.resource, &current) != 0) continue;
    rlimit soft = current;
    if (current.rlim_max == RLIM_INFINITY || (w.value.rlim_cur != RLIM_INFINITY && w.value.rlim_cur <= current.rlim_max))
      soft.rlim_cur = w.value.rlim_cur;
    else
      soft.rlim_cur = current.rlim_max;
    (void)setrlimit(w.resource, &soft);
  }

  // Keys typed into the terminal that started the client go to its
  // foreground process group: ^C, ^\ and ^Z must not reach a helper that is
  // in the middle of changing the system. A process that already leads its
  // group (started by hand) cannot leave it; the signals then arrive, and
  // the stop signals are ignored below while the others start the teardown.
  (void)setsid();
  // Ignored dispositions survive exec; the programs the helper starts get
  // every signal back at its default action before they run.
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) (void)signal(sig, SIG_IGN);
  return Error();
}

}  // namespace qv
