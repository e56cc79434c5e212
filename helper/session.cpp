#include "session.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_docs.h"
#include "direct_sites.h"
#include "dns.h"
#include "firewall.h"
#include "probe.h"
#include "process.h"
#include "profile.h"
#include "undo.h"

using namespace std::chrono_literals;

namespace qv {

const char kSessionLockPath[] = "/run/quorvane-client.lock";

namespace {

// The lock is taken on an open file and not on a name, so a stale file left
// behind by a crashed helper never blocks the next one: the kernel drops the
// flock together with the dead process's descriptors.
constexpr const char* kLockPath = kSessionLockPath;
constexpr char kOverlayInterface[] = "quorvane0";

// The overlay may need to find a peer first; the interface wait and the probe
// share this one budget, counted from the start of yggdrasil.
constexpr auto kOverlayBudget = 100s;
// sing-box creates its TUN link asynchronously after start; this is the time
// it is given before the system resolver is pointed into the link.
constexpr auto kGracePeriod = 1500ms;

// The outside programs are the copies that the client placed beside this
// executable. They run as root, so neither the search path nor the working
// directory, both of which the invoking user controls, may choose them.
Error executableDirectory(std::string& dir) {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sysError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size())
    return Error("readlink /proc/self/exe: file name too long");
  std::string_view exe(buf.data(), static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string_view::npos) return Error("readlink /proc/self/exe: not an absolute path");
  dir.assign(exe.substr(0, slash == 0 ? 1 : slash));
  return {};
}

// The exit result of a child that ended on its own, left in its queue so that
// the teardown's stop() finds it there and returns at once.
Error peekResult(child& c) {
  Error r = c.done.take();
  c.done.put(r);
  return r;
}

// Brings the connection up and holds it. Every acquisition pushes its undo
// onto `undo` right after it succeeded; the caller runs the stack.
Error bringUpAndHold(Cancellation& cancel, events& ev, const std::string& sessionDir,
                     const Profile& p, UndoStack& undo) {
  if (Error e = validate(p)) return e;

  int lockFd = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return sysError(std::string("open ") + kLockPath, errno);
  undo.push([lockFd] { (void)close(lockFd); });

  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    return Error("другое подключение Quorvane уже работает");
  undo.push([lockFd] { (void)flock(lockFd, LOCK_UN); });

  // A leftover overlay interface (or another Yggdrasil node using the name)
  // would make yggdrasil fail or, worse, let the wait below succeed on a link
  // this session does not own. A failing look-up counts as absence.
  if (if_nametoindex(kOverlayInterface) != 0)
    return Error("интерфейс quorvane0 уже существует");

  WrittenConfig ygg = writeConfig(sessionDir, "ygg.json", yggConfig(p));
  if (ygg.err) return ygg.err;
  // The machine's own DNS server is learnt now, before the redirection
  // below points the resolver into the tunnel.
  std::string directDns;
  if (p.Direct.hasNames()) {
    directDns = systemDnsServer();
    if (directDns.empty())
      ev.send("log",
              "DNS-серверы системы не найдены: имена сайтов без VPN разрешаются через защищённый DNS, "
              "как все остальные");
  }
  WrittenConfig tun = writeConfig(sessionDir, "tun.json", tunConfig(p, directDns));
  if (tun.err) return tun.err;

  std::string programDir;
  if (Error e = executableDirectory(programDir)) return e;
  // Opened once: the directory may belong to the user, and the files that
  // run as root must be the ones found here, not whatever is renamed into
  // their place later. A missing program is reported where it is run.
  const executable yggdrasilProgram(programDir + "/yggdrasil");
  const executable singBoxProgram(programDir + "/sing-box");

  CommandResult check =
      runCommand(&cancel, singBoxProgram, {"check", "-c", tun.path}, Output::Capture);
  if (check.err)
    return Error("конфигурация sing-box: " + check.output + ": " + check.err.message(), check.err);

  Protected table = protectOverlay();
  if (table.err) return table.err;
  undo.push(std::move(table.undo));

  ev.send("status", "Подключение к Yggdrasil…");

  Started yggdrasil = start(cancel, ev, yggdrasilProgram, {"-useconffile", ygg.path});
  if (yggdrasil.err) return yggdrasil.err;
  std::shared_ptr<child> yggChild = yggdrasil.c;
  undo.push([yggChild] { stop(yggChild); });

  auto overlayDeadline = std::make_shared<DeadlineCancellation>(cancel, kOverlayBudget);
  undo.push([overlayDeadline] { overlayDeadline->release(); });
  Cancellation& overlay = overlayDeadline->get();

  if (Error e = waitInterface(overlay, kOverlayInterface)) {
    Error why = overlay.fired() ? overlay.error() : e;
    return Error("Yggdrasil не создал интерфейс: " + why.message(), why);
  }

  ev.send("status", "Проверка выхода в интернет…");

  if (Error e = probe(overlay, p)) return e;

  ev.send("status", "Настройка VPN…");

  Started singBox = start(cancel, ev, singBoxProgram, {"run", "-c", tun.path});
  if (singBox.err) return singBox.err;
  std::shared_ptr<child> singChild = singBox.c;
  undo.push([singChild] { stop(singChild); });

  {
    std::array fds{cancel.fd(), singChild->done.fd()};
    switch (waitReadable(fds, std::chrono::duration_cast<std::chrono::milliseconds>(kGracePeriod))) {
      case 0:
        return {};
      case 1:
        return Error("sing-box остановлен: " + peekResult(*singChild).text());
      default:
        break;
    }
  }

  Redirected dns = manageDNS();
  if (dns.err) return Error("не удалось направить системный DNS в VPN: " + dns.err.message(), dns.err);
  undo.push(std::move(dns.restore));

  ev.send("connected", "Подключено");

  std::array fds{cancel.fd(), singChild->done.fd(), yggChild->done.fd()};
  for (;;) {
    switch (waitReadable(fds, -1ms)) {
      case 0:
        return {};
      case 1:
        return Error("sing-box остановлен: " + peekResult(*singChild).text());
      case 2:
        return Error("Yggdrasil остановлен: " + peekResult(*yggChild).text());
      default:
        // Only a failing poll (out of kernel memory) ends a wait without
        // limit. The sources are still there, so the wait is taken up again
        // after a pause that the cancellation still cuts short.
        (void)cancel.waitFor(100ms);
        continue;
    }
  }
}

// What the teardown could not put back, and where the user learns to do it
// by hand. The first failure is kept as the cause.
Error undoFailure(const std::vector<Error>& failures) {
  std::string text = "не удалось вернуть систему в прежнее состояние: ";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += "; ";
    text += failures[i].message();
  }
  text += "; восстановите систему командой quorvane-recover или по разделу README "
          "«Восстановление после прерванного сеанса»";
  return Error(std::move(text), failures.front());
}

}  // namespace

Error session(Cancellation& cancel, events& ev, const std::string& sessionDir,
              const std::string& host, int64_t port, const std::vector<std::string>& peers,
              const std::string& privateKey) {
  return session(cancel, ev, sessionDir, Profile{host, port, peers, privateKey, {}, {}});
}

Error session(Cancellation& cancel, events& ev, const std::string& sessionDir, const Profile& p) {
  UndoStack undo;
  Error result = bringUpAndHold(cancel, ev, sessionDir, p, undo);
  // What the programs print while they are stopped is not worth a delay of
  // the teardown by a client that reads slowly or not at all.
  ev.endLogs();
  // The caller reports the result to the client as the final event, which
  // must describe a system that has already been put back, or say what is
  // still changed.
  std::vector<Error> notUndone = undo.runAll();
  if (notUndone.empty()) return result;
  Error failed = undoFailure(notUndone);
  if (!result) return failed;
  return Error(result.message() + "; " + failed.message(), failed);
}

}  // namespace qv
