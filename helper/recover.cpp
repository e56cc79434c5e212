#include "recover.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "block.h"
#include "command.h"
#include "config_docs.h"
#include "dns.h"
#include "firewall.h"
#include "printable.h"
#include "process.h"
#include "recover_steps.h"
#include "run.h"
#include "session.h"
#include "tunnel_rules.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr char kOverlayLink[] = "quorvane0";
constexpr size_t kSessionSuffix = 6;  // mkdtemp's XXXXXX

// The output of nft or resolvectl inside a message may span lines; the
// report keeps one line per thing. Every other byte that a terminal would
// not show as a character is escaped (printableText): the names in a
// report come from directories that users may write to, and a control
// sequence in one could hide or rewrite the lines before it.
std::string oneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (i + 1 < text.size() && !out.empty() && out.back() != ':' && out.back() != ';') out += ';';
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return printableText(out);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string stamp() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
  return buf;
}

bool isResolverTemporary(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const std::string_view generated(kResolverContent);
  char buf[128];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(generated.size())) {
    do n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
  }
  close(fd);
  return n >= 0 && n == st.st_size && generated.starts_with(std::string_view(buf, static_cast<size_t>(n)));
}

void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr char kUsage[] =
    "использование: quorvane-recover [--dry-run] [--keep-block]\n"
    "Возвращает DNS, брандмауэр и файлы системы после прерванного подключения Quorvane.\n"
    "  --dry-run     только сообщить, что будет сделано, ничего не меняя\n"
    "  --keep-block  оставить блокировку интернета без VPN (перед новым подключением)\n"
    "Коды выхода: 0 — следов не осталось, 1 — что-то не удалось вернуть (при --dry-run: следы\n"
    "найдены), 2 — неверный вызов, 3 — подключение работает, ничего не изменено.\n";

}  // namespace

int SessionRecovery::run() {
  int lockFd = -1;
  if (int status = takeLock(lockFd); status >= 0) return status;
  resolver();
  resolverTemporaries();
  linkSettings();
  std::vector<std::string> dirs = sessionDirectories();
  bool ended = programs();
  routingRules();
  table();
  blockTable();
  removeDirectories(dirs);
  links(ended);
  if (lockFd >= 0) close(lockFd);
  if (!said_) say_("следов прерванного подключения не найдено");
  if (dry_) return said_ ? kRecoverFailed : kRecoverClean;
  return failed_ ? kRecoverFailed : kRecoverClean;
}

// One line for a thing that was (or, in a dry run, would be) put back.
void SessionRecovery::done(const std::string& did, const std::string& would) {
  said_ = true;
  say_(oneLine(dry_ ? would : did));
}

// One line for a thing that stays, which the next session would refuse.
void SessionRecovery::left(const std::string& why) {
  said_ = true;
  failed_ = true;
  say_(oneLine(why));
}

// One line for a thing that stays but is no trace of a session.
void SessionRecovery::note(const std::string& what) {
  said_ = true;
  say_(oneLine(what));
}

// The helper's own lock: held, a session runs and owns everything it
// changed; free, every trace is a dead session's, and holding it keeps a
// new session from starting halfway through the recovery.
int SessionRecovery::takeLock(int& fd) {
  const std::string path = paths_.lock.empty() ? kSessionLockPath : paths_.lock;
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (dry_ ? 0 : O_CREAT);
  fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (dry_ && errno == ENOENT) return -1;
    int e = errno;
    say_("файл блокировки " + printableText(path) + " не открывается (" + errnoText(e) +
         "); восстановление не выполнено");
    return kRecoverFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    say_("файл блокировки " + printableText(path) + " — не обычный файл; восстановление не выполнено");
    close(fd);
    return kRecoverFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      say_("подключение Quorvane работает; восстанавливать нечего, ничего не изменено");
      return kRecoverRunning;
    }
    say_("файл блокировки " + printableText(path) + " не блокируется (" + errnoText(e) +
         "); восстановление не выполнено");
    return kRecoverFailed;
  }
  return -1;
}

// --- DNS, file method ---

void SessionRecovery::resolver() {
  const std::string& path = paths_.resolver;
  const std::string backup = resolverBackupPath(path);
  struct stat st;
  if (lstat(backup.c_str(), &st) != 0) {
    if (errno != ENOENT)
      left("DNS: резервная копия " + backup + " недоступна (" + errnoText(errno) + ")");
    return;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    left("DNS: " + backup + " — не файл и не символическая ссылка; оставлено как есть");
    return;
  }
  const ResolverEntry entry = inspectResolver(path);
  switch (entry) {
    case ResolverEntry::Generated:
    case ResolverEntry::Missing: {
      // The system's entry goes back in one rename, a link as a link.
      // Where nothing is at the path, whatever appears there meanwhile
      // is not replaced.
      Replace how = entry == ResolverEntry::Missing ? Replace::NoReplace : Replace::Allowed;
      if (dry_) {
        done("", "DNS: " + path + " будет возвращён из резервной копии " + backup);
        return;
      }
      if (Error e = restoreResolver(path, how)) {
        left("DNS: " + path + " не возвращён: " + e.message());
        return;
      }
      done("DNS: " + path + " возвращён из резервной копии", "");
      return;
    }
    case ResolverEntry::Other:
      keepChanged(path, backup);
      return;
    case ResolverEntry::NotAFile:
      left("DNS: " + path + " — не файл и не символическая ссылка; резервная копия " + backup +
           " оставлена");
      return;
  }
}

// /etc/resolv.conf was rewritten after the session died (by the network
// manager, by the user): that entry is the current one and stays. The old
// entry is still the user's data, so it is kept under a dated name.
void SessionRecovery::keepChanged(const std::string& path, const std::string& backup) {
  const std::string base = path + ".quorvane-" + stamp();
  if (dry_) {
    done("", "DNS: " + path + " изменён после прерванного сеанса и останется; резервная копия будет "
             "сохранена как " + base);
    return;
  }
  for (int i = 1; i < 100; ++i) {
    std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    if (renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      done("DNS: " + path + " изменён после прерванного сеанса и оставлен; резервная копия сохранена "
           "как " + name, "");
      return;
    }
    if (errno != EEXIST) {
      left("DNS: резервная копия " + backup + " не переименована: " + errnoText(errno));
      return;
    }
  }
  left("DNS: резервная копия " + backup + " не переименована: все имена заняты");
}

// replaceResolver's temporary file holds the generated content or a part
// of it; anything else under such a name is not its and stays.
void SessionRecovery::resolverTemporaries() {
  const std::string dir = dirOf(paths_.resolver);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, kResolverTempPrefix, std::strlen(kResolverTempPrefix)) == 0)
      names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string shown = printableText(path);
    if (!isResolverTemporary(path)) {
      left("DNS: " + shown + " оставлен: это не временный файл Quorvane");
      continue;
    }
    if (dry_) {
      done("", "DNS: будет удалён временный файл " + shown);
      continue;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      left("DNS: временный файл " + shown + " не удалён: " + errnoText(errno));
      continue;
    }
    done("DNS: удалён временный файл " + shown, "");
  }
}

// --- DNS, resolvectl method ---

// systemd-resolved forgets a link's settings when the link goes; they
// remain only while the tunnel link still exists.
void SessionRecovery::linkSettings() {
  const std::string resolvectl = lookPath("resolvectl");
  if (resolvectl.empty() || if_nametoindex(kDnsLink) == 0) return;
  if (dry_) {
    done("", std::string("DNS: настройки resolvectl для ") + kDnsLink + " будут сброшены");
    return;
  }
  if (Error e = revertLink(resolvectl)) {
    left(std::string("DNS: настройки resolvectl для ") + kDnsLink + " не сброшены: " + e.message());
    return;
  }
  done(std::string("DNS: настройки resolvectl для ") + kDnsLink + " сброшены", "");
}

// --- the names of session directories (the programs in them: recover_processes.cpp) ---

bool SessionRecovery::sessionPath(const std::string& dir) const {
  const std::string prefix = paths_.sessionBase + "/" + kSessionDirPrefix;
  if (dir.compare(0, prefix.size(), prefix) != 0 || dir.size() != prefix.size() + kSessionSuffix) return false;
  return dir.find('/', prefix.size()) == std::string::npos;
}

// --- the firewall ---

void SessionRecovery::table() {
  const std::string nft = lookPath("nft");
  if (nft.empty()) return;
  TableCheck c = inspectOverlayTable(nft);
  switch (c.state) {
    case TableState::Absent:
      return;
    case TableState::Foreign:
      left("брандмауэр: таблица inet quorvane_client содержит не те правила, что ставит Quorvane, и "
           "оставлена; посмотрите её: nft list table inet quorvane_client");
      return;
    case TableState::Unknown:
      left("брандмауэр: таблицу inet quorvane_client не удалось сверить (" + c.err.message() +
           "), она оставлена");
      return;
    case TableState::Own:
      break;
  }
  if (dry_) {
    done("", "брандмауэр: таблица inet quorvane_client будет удалена");
    return;
  }
  if (Error e = removeOverlayTable(nft)) {
    left("брандмауэр: таблица inet quorvane_client не удалена: " + e.message());
    return;
  }
  done("брандмауэр: таблица inet quorvane_client удалена", "");
}

// --- the routing rules ---

// The helper's rules in front of the router's, and what a router killed with
// SIGKILL left at its own priorities. The router ended with the programs
// above; a router that ended with SIGTERM took its rules with it.
void SessionRecovery::routingRules() {
  const bool helper = helperRulesPresent(kRouterRuleIndex);
  const int leftovers = routerLeftovers(kRouterRuleIndex);
  if (helper) {
    if (dry_) {
      done("", "маршрутизация: правила помощника для контейнеров и ответов ядра будут удалены");
    } else if (Error e = removeHelperRules(kRouterRuleIndex)) {
      left("маршрутизация: " + e.message());
    } else {
      done("маршрутизация: правила помощника для контейнеров и ответов ядра удалены", "");
    }
  }
  if (leftovers > 0) {
    const std::string what = "маршрутизация: оставшиеся правила sing-box (" + std::to_string(leftovers) + ")";
    if (dry_) {
      done("", what + " будут удалены");
    } else if (Error e = removeRouterLeftovers(kRouterRuleIndex)) {
      left("маршрутизация: " + e.message());
    } else {
      done(what + " удалены", "");
    }
  }
}

// --- the block ---

// The block is the one trace a session leaves on purpose: it keeps the
// machine closed after the path broke, until the user disconnects or
// recovery runs. --keep-block leaves it for the connection that the client
// starts right after, which adopts it.
void SessionRecovery::blockTable() {
  const std::string nft = lookPath("nft");
  if (nft.empty()) return;
  BlockCheck c = inspectBlock(nft);
  switch (c.state) {
    case BlockState::Absent:
      return;
    case BlockState::Foreign:
      left("блокировка: таблица " + c.foreign + " quorvane_block содержит не те правила, что ставит Quorvane, и "
           "оставлена; посмотрите её: nft list table " + c.foreign + " quorvane_block");
      return;
    case BlockState::Unknown:
      left("блокировка: таблицы inet и bridge quorvane_block не удалось сверить (" + c.err.message() +
           "), они оставлены");
      return;
    case BlockState::Own:
      break;
  }
  if (keepBlock_) {
    note("блокировка интернета без VPN оставлена (--keep-block): таблицы inet и bridge quorvane_block");
    // A sign-in window that a killed helper left open would close at its
    // own end within minutes; the block that is kept is kept closed now.
    if (!dry_) {
      if (Error e = closeSignIn(nft)) left("блокировка: " + e.message());
    }
    return;
  }
  if (dry_) {
    done("", "блокировка интернета без VPN будет снята: таблицы inet и bridge quorvane_block будут удалены");
    return;
  }
  if (Error e = removeBlock(nft)) {
    left("блокировка: таблицы inet и bridge quorvane_block не удалены: " + e.message());
    return;
  }
  done("блокировка интернета без VPN снята: таблицы inet и bridge quorvane_block удалены", "");
}

// --- the session directories ---

std::vector<std::string> SessionRecovery::sessionDirectories() {
  std::vector<std::string> dirs;
  DIR* d = opendir(paths_.sessionBase.c_str());
  if (!d) return dirs;
  while (dirent* e = readdir(d)) {
    std::string path = paths_.sessionBase + "/" + e->d_name;
    if (sessionPath(path)) dirs.push_back(path);
  }
  closedir(d);
  return dirs;
}

// The helper makes its directory as root with mode 0700; one of that name
// that belongs to somebody else is not a session's, and root does not
// delete other users' files on a guess.
void SessionRecovery::removeDirectories(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // Escaped before the line is put together: a carriage return in the
    // name is part of the name, not the end of a line.
    const std::string shown = printableText(dir);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
      note(shown + " оставлен: это не каталог сеанса Quorvane");
      continue;
    }
    if (dry_) {
      done("", "каталог прерванного сеанса " + shown + " будет удалён");
      continue;
    }
    removeTree(dir);
    if (lstat(dir.c_str(), &st) == 0) {
      left("каталог прерванного сеанса " + shown + " удалён не полностью");
      continue;
    }
    done("удалён каталог прерванного сеанса " + shown, "");
  }
}

// --- the links ---

// A session's links end with its programs. One that is still there
// belongs to something else (another Yggdrasil node, say), and the next
// session would refuse it; it is named, not deleted.
void SessionRecovery::links(bool ended) {
  // In a dry run the programs still hold their links.
  if (found_) return;
  for (const char* link : {kOverlayLink, kDnsLink}) {
    auto deadline = std::chrono::steady_clock::now() + (ended && !dry_ ? 2s : 0s);
    while (if_nametoindex(link) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (if_nametoindex(link) == 0) continue;
    left(std::string("интерфейс ") + link + " существует, но ни одна программа прерванного сеанса его не "
         "держит; он оставлен (удалите его сами: ip link delete " + link + ")");
  }
}

int recover(const RecoverPaths& paths, RecoverMode mode, const std::function<void(const std::string&)>& say,
            bool keepBlock) {
  return SessionRecovery(paths, mode, say, keepBlock).run();
}

int recoverMain(const std::vector<std::string>& args) {
  RecoverMode mode = RecoverMode::Apply;
  bool keepBlock = false;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    writeLine(STDOUT_FILENO, std::string(kUsage, sizeof kUsage - 2));
    return kRecoverClean;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run" && mode != RecoverMode::DryRun) {
      mode = RecoverMode::DryRun;
      continue;
    }
    if (args[i] == "--keep-block" && !keepBlock) {
      keepBlock = true;
      continue;
    }
    writeLine(STDERR_FILENO, "quorvane-recover: неверный аргумент «" + printableText(args[i]) + "»");
    writeLine(STDERR_FILENO, std::string(kUsage, sizeof kUsage - 2));
    return kRecoverUsage;
  }
  if (geteuid() != 0) {
    writeLine(STDERR_FILENO, "quorvane-recover: нужны права root (sudo или pkexec)");
    return kRecoverUsage;
  }
  return recover(RecoverPaths{}, mode, [](const std::string& line) { writeLine(STDOUT_FILENO, line); },
                 keepBlock);
}

}  // namespace qv
