#include "session.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "build_settings.h"
#include "check.h"
#include "command.h"
#include "config_docs.h"
#include "direct_sites.h"
#include "dns.h"
#include "firewall.h"
#include "peers.h"
#include "tunnel_rules.h"
#include "probe.h"
#include "process.h"
#include "profile.h"
#include "requests.h"
#include "router_swap.h"
#include "sign_in_session.h"
#include "undo.h"
#include "watch.h"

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
// One attempt to rebuild a broken path: the overlay and the proof of the
// exit share this budget, counted from the new start of yggdrasil.
constexpr auto kAttemptBudget = 45s;
// A router started for a change while connected carries traffic once it has
// laid its routing rules, which it does after its link and routes; it gets
// no longer than the first one is given.
constexpr auto kRouterReadyBound = kGracePeriod;
constexpr auto kRouterReadyPoll = 10ms;

// The request that changes what goes around the VPN while connected: the
// whole new set of sites and programs, as the profile line carries it.
constexpr char kDirectChange[] = "direct_change";

const char kNoSystemDns[] =
    "DNS-серверы системы не найдены: имена сайтов и программ без VPN разрешаются через защищённый DNS, "
    "как все остальные";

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

// What the session knows of its block table, read by the table's undo when
// the teardown decides whether the table goes.
struct BlockLife {
  std::string nft;
  bool installed = false;
  bool adopted = false;        // an own table from an earlier session was there
  bool everConnected = false;  // "connected" was sent at least once
  bool keep = false;           // decided once the session has ended
  bool removeFailed = false;
};

// The programs of the session as they are now: a rebuild replaces them, and
// the teardown stops whichever runs at its time.
struct Programs {
  std::shared_ptr<child> ygg, sing;
};

// The restore of the DNS redirection as it is now: a rebuild that had to
// start sing-box again redirects afresh.
using DnsRestore = std::shared_ptr<UndoAction>;

// What the session knows of itself for the connection check and the
// problem report: how DNS is redirected now (none while it is not), and,
// while the path is being rebuilt, what broke it and how the last attempt
// ended.
struct Findings {
  std::optional<DnsMethod> dns;
  std::string rebuilding;
};

// The client's requests and what the session does with each, by name.
// Features add their rows; a name without one is refused.
struct SessionRequests {
  RequestQueue& queue;
  RequestTable table;
  void serve(events& ev) { serveRequests(queue, table, ev); }
};

// Everything a rebuild of the path and a change while connected need of the
// session.
struct Path {
  Cancellation& cancel;
  events& ev;
  const Profile& p;
  const executable& yggdrasilProgram;
  const executable& singBoxProgram;
  const std::string& yggPath;
  const std::string& tunPath;
  Programs& programs;
  DnsRestore dns;
  bool dnsPerLink;   // the redirection is the resolvectl method
  PathWatch* watch;  // present whenever a rebuild may happen
  bool dnsNeeded = false;
  SessionRequests* requests = nullptr;  // present when the client sends requests
  // The sites and programs that go around the VPN now (p's at first, then
  // those of the last change), the machine's own DNS server learnt before
  // the redirection, and where tun.json lies.
  Profile active;
  std::string directDns;
  SessionFiles files;
  Findings* findings = nullptr;
  SignInPage* signIn = nullptr;  // present when the client can show a sign-in page
  bool routerAside = false;      // sing-box stopped while a sign-in page stood in the way
};

// DNS into the link of a new sing-box: the settings of the resolvectl
// method went with the old link. The generated resolver file names the
// TUN's peer address, which the new link answers as the old one did; put
// back and written again it would show programs the system's own servers
// for a moment.
Error redirectDns(Path& path) {
  if (*path.dns && !path.dnsPerLink) return {};
  if (*path.dns) {
    UndoAction old = std::move(*path.dns);
    *path.dns = nullptr;
    (void)old();
  }
  if (path.findings) path.findings->dns.reset();
  Redirected dns = manageDNS();
  if (dns.err) return Error("не удалось направить системный DNS в VPN: " + dns.err.message(), dns.err);
  *path.dns = std::move(dns.restore);
  path.dnsPerLink = dns.perLink;
  if (path.findings) path.findings->dns = dns.method;
  return {};
}

// Until the router just started has laid its routing rules, bounded; an
// error when it ended first or the user disconnected.
Error routerReady(Cancellation& cancel, child& router) {
  const auto end = std::chrono::steady_clock::now() + kRouterReadyBound;
  for (;;) {
    if (routerLeftovers(kRouterRuleIndex) > 0) return {};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // As at the first start, the bound is all the router gets.
    if (left.count() <= 0) return {};
    std::array fds{cancel.fd(), router.done.fd()};
    switch (waitReadable(fds, std::min<std::chrono::milliseconds>(left, kRouterReadyPoll))) {
      case 0:
        return cancel.error();
      case 1:
        return Error("sing-box остановлен: " + peekResult(router).text());
      default:
        break;
    }
  }
}

// Without the user's block, a new router (a change, a rebuild) would let
// programs' new connections out around the tunnel for the moment between
// the old router's end and the new one's routing rules; the block's own
// table closes the machine for that moment (the local network stays open)
// and goes again after it. A helper killed meanwhile leaves it to recovery,
// as any block.
std::function<void()> holdTraffic(Path& path) {
  if (path.p.options.block) return {};
  const std::string nft = lookPath("nft");
  BlockInstalled b = nft.empty() ? BlockInstalled{false, Error("nft не найден")} : installBlock(nft, true);
  if (b.err) {
    path.ev.send("log", "Quorvane: на время замены маршрутизатора трафик мимо VPN не закрыт: " + b.err.message());
    return {};
  }
  return [nft, &path] {
    if (Error e = removeBlock(nft)) path.ev.send("log", "Quorvane: " + e.message());
  };
}

// The change of what goes around the VPN while connected: the new set is
// checked like the profile line's, written as a new tun.json that the
// router must accept, and a new router replaces the running one. The block
// and the overlay stay as they are throughout; nothing asks the user again.
void changeDirect(Path& path, const Request& r) {
  Profile next = path.active;
  next.Direct = r.body.Direct;
  next.DirectUnknown = r.body.DirectUnknown;
  next.Programs = r.body.Programs;
  if (Error e = validateDirect(next)) {
    reply(path.ev, r.name, false, e.message());
    return;
  }
  const docObject now = tunConfig(path.active, path.directDns);
  const docObject want = tunConfig(next, path.directDns);
  if (encodeConfig(now) == encodeConfig(want)) {
    path.active = std::move(next);
    reply(path.ev, r.name, true, "без изменений");
    return;
  }
  if (path.directDns.empty() && (next.Direct.hasNames() || !next.Programs.empty())) path.ev.send("log", kNoSystemDns);
  RouterSteps steps{
      [&path](const std::string& doc) {
        CommandResult check = runCommand(&path.cancel, path.singBoxProgram, {"check", "-c", doc}, Output::Capture);
        return check.err ? Error(check.output + ": " + check.err.message(), check.err) : Error();
      },
      [](const std::shared_ptr<child>& c) { stop(c); },
      [&path] {
        // A router killed outright (stop's last resort) leaves its rules,
        // which would be taken for the new router's.
        if (routerLeftovers(kRouterRuleIndex) > 0) (void)removeRouterLeftovers(kRouterRuleIndex);
        return start(path.cancel, path.ev, path.singBoxProgram, {"run", "-c", path.tunPath});
      },
      [&path](child& c) { return routerReady(path.cancel, c); },
      [&path] { return redirectDns(path); },
      [&path] { return holdTraffic(path); },
  };
  const auto started = std::chrono::steady_clock::now();
  if (Error e = swapRouter(path.programs.sing, path.files, now, want, steps)) {
    path.ev.send("log", "Quorvane: изменения не применены: " + e.message());
    reply(path.ev, r.name, false, e.message());
    return;
  }
  path.active = std::move(next);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  path.ev.send("log", "Quorvane: изменения применены за " + std::to_string(took.count()) + " мс");
  reply(path.ev, r.name, true, "изменения применены");
}

// The overlay and the proof of the exit under one budget. Beside them, when
// `signIn` is given, the look for a sign-in page, which cuts them short and
// sets `page`; with a `changeFd`, a change of links or routes cuts them
// short and sets `changed`. `up` runs once the overlay's interface is there.
Error reachExit(Cancellation& cancel, const Profile& p, std::chrono::milliseconds budget, SignInPage* signIn,
                const child& yggdrasil, int changeFd, bool& changed, bool& page,
                const std::function<void()>& up = {}) {
  Cancellation step;
  auto fromSession = cancel.onFire([&step, &cancel] { step.fire(cancel.error()); });
  std::thread onChange;
  if (changeFd >= 0)
    onChange = std::thread([&step, &changed, changeFd] {
      std::array fds{changeFd, step.fd()};
      if (waitReadable(fds, -1ms) == 0) {
        changed = true;
        step.cancel();
      }
    });
  struct Join {
    Cancellation& step;
    std::thread& t;
    ~Join() {
      step.cancel();
      if (t.joinable()) t.join();
    }
  } join{step, onChange};

  DeadlineCancellation deadline(step, budget);
  Cancellation& overlay = deadline.get();
  std::optional<SignInLook> look;
  if (signIn) look.emplace(*signIn, yggdrasil.pid, step);
  Error e = waitInterface(overlay, kOverlayInterface);
  if (e) {
    Error why = overlay.fired() ? overlay.error() : e;
    e = Error("Yggdrasil не создал интерфейс: " + why.message(), why);
  } else {
    if (up) up();
    e = probe(overlay, p);
  }
  page = look && look->saw();
  return e;
}

// While a sign-in page stands in the way, the router steps aside: its routes
// would carry the browser into a tunnel that reaches nothing, and the DNS it
// answers would name nothing. The block, where it is held, keeps the
// machine closed meanwhile, but for the sign-in window that the user opens.
void stepAside(Path& path) {
  if (path.routerAside) return;
  if (*path.dns) {
    UndoAction restore = std::move(*path.dns);
    *path.dns = nullptr;
    if (Error e = restore()) path.ev.send("log", "Quorvane: " + e.message());
  }
  if (path.findings) path.findings->dns.reset();
  path.dnsNeeded = true;
  stop(path.programs.sing);
  path.routerAside = true;
  path.ev.send("log", "Quorvane: VPN-маршрутизатор остановлен до входа в сеть: страница входа открывается напрямую");
}

// While the router stands aside for a sign-in page, the row of the change
// while connected answers for it; the row comes back with the path.
struct ChangeHeld {
  Path& path;
  RequestTable::node_type saved;
  explicit ChangeHeld(Path& p) : path(p) {
    if (!path.requests) return;
    saved = path.requests->table.extract(kDirectChange);
    if (saved)
      path.requests->table[kDirectChange] = [&ev = path.ev](const Request& r) {
        reply(ev, r.name, false, "пока сеть Wi-Fi ждёт входа, изменения не применяются; повторите после подключения");
      };
  }
  ~ChangeHeld() {
    if (!path.requests || !saved) return;
    path.requests->table.erase(kDirectChange);
    path.requests->table.insert(std::move(saved));
  }
};

// One attempt: yggdrasil afresh, so that its peers are dialled at once
// instead of after the back-off it has built up; the proof of the exit that
// the first connection made; sing-box afresh too, and DNS into its new
// link. A router kept running would hold its connections to the proxy,
// the one its DNS over HTTPS rides among them, on the old overlay link that
// went with yggdrasil: it notices a dead one only when a question has
// waited out its 10-second timeout, so names would not resolve for as long
// after "Подключено". A change of links or routes announced during the
// attempt cuts it short, so that the next attempt starts on the network as
// it is. A sign-in page that stands in the way holds the attempt until the
// user has signed in, and then it begins anew at once.
Error attempt(Path& path, bool& changed) {
  for (;;) {
    stop(path.programs.ygg);
    Started y = start(path.cancel, path.ev, path.yggdrasilProgram, {"-useconffile", path.yggPath});
    if (y.err) return y.err;
    path.programs.ygg = y.c;

    path.watch->clearChanges();
    bool page = false;
    Error e = reachExit(path.cancel, path.p, std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptBudget),
                        path.signIn, *path.programs.ygg, path.watch->changeFd(), changed, page);
    if (!page) {
      if (e) return e;
      break;
    }
    stepAside(path);
    path.watch->clearChanges();
    const int requestFd = path.requests ? path.requests->queue.fd() : -1;
    // A change of what goes around the VPN would start the router that
    // stands aside; it waits for the connection.
    ChangeHeld held(path);
    switch (waitForSignIn(*path.signIn, path.cancel, path.watch->changeFd(), requestFd,
                          [&path] { path.requests->serve(path.ev); })) {
      case SignInEnd::Cancelled:
        return path.cancel.error();
      case SignInEnd::Changed:
        changed = true;
        return Error("сеть изменилась");
      case SignInEnd::SignedIn:
        path.ev.send("status", "Переподключение…");
        break;
    }
  }

  // As for a change while connected: without the user's block, the moment
  // between the old router's end and the new one's routing rules is closed,
  // or programs' traffic would leave directly for it.
  struct Held {
    std::function<void()> release;
    ~Held() {
      if (release) release();
    }
  } held{holdTraffic(path)};
  // stop() takes the exit result of a router that ended from its slot.
  if (std::optional<Error> ended = path.programs.sing->done.tryTake()) path.programs.sing->done.put(*ended);
  stop(path.programs.sing);
  Started sb = start(path.cancel, path.ev, path.singBoxProgram, {"run", "-c", path.tunPath});
  if (sb.err) return sb.err;
  path.programs.sing = sb.c;
  path.routerAside = false;
  path.dnsNeeded = true;
  // The resolvectl settings went with the old link; the resolver file
  // stays as it was.
  if (path.findings && path.dnsPerLink) path.findings->dns.reset();
  std::array fds{path.cancel.fd(), sb.c->done.fd()};
  switch (waitReadable(fds, std::chrono::duration_cast<std::chrono::milliseconds>(kGracePeriod))) {
    case 0:
      return path.cancel.error();
    case 1:
      return Error("sing-box остановлен: " + peekResult(*sb.c).text());
    default:
      break;
  }
  if (path.dnsNeeded) {
    if (Error e = redirectDns(path)) return e;
    path.dnsNeeded = false;
  }
  return {};
}

}  // namespace

std::chrono::milliseconds RebuildSettings::next(std::chrono::milliseconds pause) const {
  return std::min(pause * 2, longestPause);
}

Error rebuildPath(Cancellation& cancel, events& ev, const std::string& cause, int changeFd,
                  const std::function<Error(bool& changed)>& attempt, const RebuildSettings& settings,
                  int requestFd, const std::function<void()>& serve) {
  ev.send("log", "Quorvane: связь потеряна: " + cause);
  ev.send("status", "Переподключение…");
  auto pause = settings.firstPause;
  for (int n = 1;; ++n) {
    if (cancel.fired()) return cancel.error();
    ev.send("log", "Quorvane: попытка восстановления " + std::to_string(n));
    bool changed = false;
    Error e = attempt(changed);
    if (cancel.fired()) return cancel.error();
    if (!e) {
      ev.send("log", "Quorvane: связь восстановлена (попытка " + std::to_string(n) + ")");
      ev.send("connected", "Подключено");
      return {};
    }
    if (changed) {
      // The next attempt starts on the network as it is now, after a short
      // pause that keeps a network in constant change from restarting
      // yggdrasil without end.
      ev.send("log", "Quorvane: попытка " + std::to_string(n) + " прервана: сеть изменилась");
      (void)cancel.waitFor(500ms);
      continue;
    }
    ev.send("log", "Quorvane: попытка " + std::to_string(n) + " не удалась: " + e.message() +
                       "; следующая через " + std::to_string(pause.count() / 1000) + " с");
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::array fds{cancel.fd(), changeFd, requestFd};
      if (left.count() <= 0 || waitReadable(std::span<const int>(fds.data(), requestFd >= 0 ? 3 : 2), left) != 2)
        break;
      if (serve) serve();
    }
    pause = settings.next(pause);
  }
}

namespace {

// Rebuilds a broken path inside the session, keeping the block, the guard
// table and the DNS redirection, until the exit answers again or the user
// disconnects. Returns the cancellation's error when the user did.
Error rebuild(Path& path, const std::string& cause) {
  path.findings->rebuilding = cause;
  Error e = rebuildPath(path.cancel, path.ev, cause, path.watch->changeFd(),
                        [&path, &cause](bool& changed) {
                          Error e = attempt(path, changed);
                          path.findings->rebuilding = cause + (e ? "; последняя попытка: " + e.message() : "");
                          return e;
                        },
                        RebuildSettings{}, path.requests ? path.requests->queue.fd() : -1,
                        [&path] { path.requests->serve(path.ev); });
  path.findings->rebuilding.clear();
  return e;
}

// Brings the connection up and holds it. Every acquisition pushes its undo
// onto `undo` right after it succeeded; the caller runs the stack.
Error bringUpAndHold(Cancellation& cancel, events& ev, const std::string& sessionDir,
                     const Profile& p, int heldLock, UndoStack& undo, BlockLife& block,
                     SessionRequests* requests, Findings& findings) {
  if (Error e = validate(p)) return e;

  // A lock taken by the caller stays the caller's to release.
  if (heldLock < 0) {
    int lockFd = -1;
    if (Error e = takeSessionLock(lockFd)) return e;
    undo.push([lockFd] { (void)close(lockFd); });
    undo.push([lockFd] { (void)flock(lockFd, LOCK_UN); });
  }

  // A leftover overlay interface (or another Yggdrasil node using the name)
  // would make yggdrasil fail or, worse, let the wait below succeed on a link
  // this session does not own. A failing look-up counts as absence.
  if (if_nametoindex(kOverlayInterface) != 0)
    return Error("интерфейс quorvane0 уже существует");

  // The block goes in before anything else changes, so that no moment of
  // the session is without it; a block that cannot be had ends the attempt
  // before it begins, since the user asked never to be connected without it.
  if (p.options.block) {
    block.nft = lookPath("nft");
    if (block.nft.empty()) return Error("установите nftables: блокировка интернета без VPN недоступна");
    BlockInstalled b = installBlock(block.nft, p.options.localNetwork);
    if (b.err) return b.err;
    block.installed = true;
    block.adopted = b.adopted;
    undo.push([&block]() -> Error {
      if (block.keep) return Error();
      Error e = removeBlock(block.nft);
      block.removeFailed = !e.ok();
      return e;
    });
  }

  // The files are written into the directory opened once, under the lock:
  // should its name be taken away and made anew by somebody else, the
  // private key still goes only where the session directory was made.
  int dirFd = open(sessionDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return sysError("open " + sessionDir, errno);
  undo.push([dirFd] { (void)close(dirFd); });
  // yggdrasil answers questions about its peers only on a Unix socket in
  // the session directory, which is root's alone, and only when the client
  // asked for them; never on a network address.
  std::string adminSocket;
  if (p.PeersState) {
    adminSocket = adminSocketPath(sessionDir);
    if (adminSocket.empty())
      ev.send("log", "Quorvane: путь каталога сеанса слишком длинный для сокета yggdrasil: сведений о пирах не будет");
  }
  WrittenConfig ygg = writeConfig(dirFd, sessionDir, "ygg.json", yggConfig(p, adminSocket));
  if (ygg.err) return ygg.err;
  // The machine's own DNS server is learnt now, before the redirection
  // below points the resolver into the tunnel.
  // A client that sends requests may add sites and programs later, whose
  // names the machine's own server must answer then.
  // The sign-in check asks them too, and the sign-in window lets the
  // browser ask them.
  std::vector<std::string> ownDns;
  const bool ownNames = p.Direct.hasNames() || !p.Programs.empty();
  if (ownNames || requests) ownDns = systemDnsServers();
  std::string directDns = ownDns.empty() ? std::string() : ownDns.front();
  if (directDns.empty() && ownNames) ev.send("log", kNoSystemDns);
  WrittenConfig tun = writeConfig(dirFd, sessionDir, "tun.json", tunConfig(p, directDns));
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

  // A client that takes requests is told of a public network's sign-in
  // page and may ask for the window in the block; the window goes before
  // the block does, or with a block that stays.
  std::shared_ptr<SignInPage> signIn;
  if (requests) {
    signIn = std::make_shared<SignInPage>(ev, signInDefaults(), ownDns, block.installed ? block.nft : std::string(),
                                          p.Peers);
    requests->table["signin"] = [signIn](const Request& r) { signIn->openWindow(r); };
    undo.push([signIn] { signIn->closeWindow(""); });
  }
  const int requestFd = requests ? requests->queue.fd() : -1;
  const auto serve = [requests, &ev] { requests->serve(ev); };

  ev.send("status", "Подключение к Yggdrasil…");

  Started yggdrasil = start(cancel, ev, yggdrasilProgram, {"-useconffile", ygg.path});
  if (yggdrasil.err) return yggdrasil.err;
  auto programs = std::make_shared<Programs>();
  programs->ygg = yggdrasil.c;
  undo.push([programs] { stop(programs->ygg); });

  bool probing = false;
  for (;;) {
    bool page = false, changed = false;
    Error e = reachExit(cancel, p, kOverlayBudget, signIn.get(), *programs->ygg, -1, changed, page, [&] {
      if (!probing) ev.send("status", "Проверка выхода в интернет…");
      probing = true;
    });
    if (!page) {
      if (e) return e;
      break;
    }
    // The budget waits with the user: signing in by SMS takes minutes.
    if (waitForSignIn(*signIn, cancel, -1, requestFd, serve) == SignInEnd::Cancelled) return {};
    // yggdrasil afresh, whose peers are dialled at once instead of after
    // the back-off it has built up on the closed network.
    stop(programs->ygg);
    Started again = start(cancel, ev, yggdrasilProgram, {"-useconffile", ygg.path});
    if (again.err) return again.err;
    programs->ygg = again.c;
    probing = false;
    ev.send("status", "Подключение к Yggdrasil…");
  }

  ev.send("status", "Настройка VPN…");

  TunnelRouted routed = routeIntoTunnel(kRouterRuleIndex);
  if (routed.err) return routed.err;
  undo.push(std::move(routed.undo));

  Started singBox = start(cancel, ev, singBoxProgram, {"run", "-c", tun.path});
  if (singBox.err) return singBox.err;
  std::shared_ptr<child> singChild = singBox.c;
  programs->sing = singChild;
  undo.push([programs] { stop(programs->sing); });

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
  auto dnsRestore = std::make_shared<UndoAction>(std::move(dns.restore));
  undo.push([dnsRestore]() -> Error { return *dnsRestore ? (*dnsRestore)() : Error(); });
  findings.dns = dns.method;

  // The connection check and the problem report's state: they read only,
  // from the session as it is when they are served. The rows go with this
  // function's locals that they refer to.
  struct Rows {
    SessionRequests* requests;
    ~Rows() {
      if (requests) requests->table.clear();
    }
  } rows{requests};
  if (requests) {
    requests->table["check"] = [&](const Request&) {
      CheckSources sources{p,
                           p.options.block ? block.nft : std::string(),
                           findings.dns,
                           adminSocket,
                           &yggdrasilProgram,
                           &singBoxProgram,
                           findings.rebuilding,
                           {}};
      reply(ev, "check", true, "", checkMembers(cancel, sources));
    };
    requests->table["state"] = [&](const Request&) { reply(ev, "state", true, "", stateMembers(findings.dns)); };
  }

  ev.send("connected", "Подключено");
  block.everConnected = true;

  // The peers' state for the window, from the first look on.
  std::unique_ptr<PeersWatch> peersWatch;
  if (!adminSocket.empty()) peersWatch = std::make_unique<PeersWatch>(ev, adminSocket, p.Peers);

  // Without the block and without reconnecting, the session watches its two
  // programs only, as it always has. With either, it also watches the path
  // itself: a drop then either ends the session with the block kept, or is
  // mended inside it.
  const bool watching = p.options.block || p.options.reconnect;
  std::unique_ptr<PathWatch> watch;
  if (watching) {
    watch = std::make_unique<PathWatch>(proxyAddress(p.Host, p.Port), std::string(build::kExitCheckHost) + ":443",
                                        WatchSettings{}, [&ev](const std::string& line) { ev.send("log", line); });
    watch->arm();
  }
  Path path{cancel, ev, p, yggdrasilProgram, singBoxProgram, ygg.path, tun.path, *programs, dnsRestore,
            dns.perLink, watch.get(), false, requests, p, directDns, SessionFiles{dirFd, sessionDir}, &findings,
            signIn.get()};
  // The row lives as long as the path it changes.
  struct Row {
    SessionRequests* requests;
    ~Row() {
      if (requests) requests->table.erase(kDirectChange);
    }
  } row{requests};
  if (requests) requests->table[kDirectChange] = [&path](const Request& r) { changeDirect(path, r); };

  for (;;) {
    std::array fds{cancel.fd(), programs->sing->done.fd(), programs->ygg->done.fd(),
                   requests ? requests->queue.fd() : -1, watch ? watch->dropFd() : -1};
    std::string cause;
    switch (waitReadable(std::span<const int>(fds.data(), watch ? 5 : 4), -1ms)) {
      case 0:
        return {};
      case 1:
        cause = "sing-box остановлен: " + peekResult(*programs->sing).text();
        break;
      case 2:
        cause = "Yggdrasil остановлен: " + peekResult(*programs->ygg).text();
        break;
      case 3:
        requests->serve(ev);
        continue;
      case 4:
        cause = watch->takeDrop();
        if (cause.empty()) continue;
        break;
      default:
        // Only a failing poll (out of kernel memory) ends a wait without
        // limit. The sources are still there, so the wait is taken up again
        // after a pause that the cancellation still cuts short.
        (void)cancel.waitFor(100ms);
        continue;
    }
    if (!p.options.reconnect) return Error(cause);
    watch->disarm();
    if (rebuild(path, cause)) return {};  // only the user's disconnect ends a rebuild
    watch->arm();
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

Error takeSessionLock(int& fd) {
  fd = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError(std::string("open ") + kLockPath, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    fd = -1;
    return Error("другое подключение Quorvane уже работает");
  }
  return Error();
}

Error session(Cancellation& cancel, events& ev, const std::string& sessionDir,
              const std::string& host, int64_t port, const std::vector<std::string>& peers,
              const std::string& privateKey, const Options& options, bool* blockLeft, int heldLock) {
  return session(cancel, ev, sessionDir, Profile{host, port, peers, privateKey, options, {}, {}, {}}, blockLeft,
                 heldLock);
}

Error session(Cancellation& cancel, events& ev, const std::string& sessionDir, const Profile& p, bool* blockLeft,
              int heldLock, RequestQueue* requests) {
  BlockLife block;
  UndoStack undo;
  Findings findings;
  std::optional<SessionRequests> served;
  if (requests) served.emplace(SessionRequests{*requests, {}});
  Error result =
      bringUpAndHold(cancel, ev, sessionDir, p, heldLock, undo, block, served ? &*served : nullptr, findings);
  if (requests) refuseRequests(*requests, ev, "подключение завершается");
  // A session that failed on its own shows the client the machine as the
  // failure left it, before the teardown puts it back: the tables and the
  // resolver the problem report names. A client that sends requests knows
  // events beyond the first ones.
  if (result && !cancel.fired() && p.Requests && p.PeersState) ev.send("state", "", stateMembers(findings.dns));
  // The block stays when the path broke without the user's word after it
  // had worked, in this session or in the one whose table was adopted: the
  // machine stays closed until the user disconnects. The user's disconnect
  // (the channel closed, or a stop signal) and a first connection that never
  // worked take it away with everything else.
  block.keep = block.installed && !cancel.fired() && result && (block.everConnected || block.adopted);
  // What the programs print while they are stopped is not worth a delay of
  // the teardown by a client that reads slowly or not at all.
  ev.endLogs();
  // The caller reports the result to the client as the final event, which
  // must describe a system that has already been put back, or say what is
  // still changed.
  std::vector<Error> notUndone = undo.runAll();
  if (blockLeft) *blockLeft = block.installed && (block.keep || block.removeFailed);
  if (notUndone.empty()) return result;
  Error failed = undoFailure(notUndone);
  if (!result) return failed;
  return Error(result.message() + "; " + failed.message(), failed);
}

}  // namespace qv
