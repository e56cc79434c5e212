#include "dns.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command.h"

namespace qv {

const char kResolverContent[] =
    "# Quorvane active session\n"
    "nameserver 172.30.255.2\n"
    "options timeout:2 attempts:2\n";

static_assert(sizeof kResolverContent - 1 == 79);

const char kDnsLink[] = "quorvane-vpn";
const char kResolverTempPrefix[] = ".quorvane-dns-";

namespace {

constexpr const char* kLink = kDnsLink;
// The revert of the teardown must finish even when resolvectl hangs on a
// resolver service that does not answer.
constexpr std::chrono::milliseconds kUndoBound{10'000};
constexpr char kBackupName[] = ".quorvane-resolv.conf.original";

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool existsNoFollow(const std::string& path, int* err = nullptr) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return sysError("rename " + from + " " + to, err);
}

Error leftoverBackupError() {
  return Error("обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
}

// Moves the system's entry to the backup name without ever replacing what
// is there. Where the file system cannot rename that way, a second hard link
// made under the backup name does the same job: it fails on an existing name
// too, and the rename of the generated file over the entry then leaves the
// entry under the backup name alone.
// `linked` tells which of the two happened, because taking a link back is
// an unlink: a rename between two links of one file does nothing.
Error moveToBackup(const std::string& path, const std::string& backup, bool& linked) {
  linked = false;
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return Error();
  int e = errno;
  if (e == EEXIST) return leftoverBackupError();
  if (e != EINVAL && e != ENOSYS) return renameError(path, backup, e);
  if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) {
    linked = true;
    return Error();
  }
  e = errno;
  if (e == EEXIST) return leftoverBackupError();
  return renameError(path, backup, e);
}

}  // namespace

Redirected manageDNS(const std::string& resolverPath) {
  const std::string resolvectl = lookPath("resolvectl");
  if (resolvectl.empty() ||
      runCommand(nullptr, resolvectl, {"status"}, Output::Discard).err)
    return replaceResolver(resolverPath);

  const std::vector<std::vector<std::string>> steps = {
      {"dns", kLink, "172.30.255.2"},
      {"domain", kLink, "~."},
      {"default-route", kLink, "yes"},
  };
  // A failed revert is not reported: the link and whatever resolved keeps
  // for it go away with sing-box, which the teardown stops right after.
  auto revert = [resolvectl] {
    (void)revertLink(resolvectl);
    return Error();
  };
  for (const auto& args : steps) {
    CommandResult r = runCommand(nullptr, resolvectl, args, Output::Capture);
    if (r.err) {
      // Settings made before the failing call would otherwise stay on the
      // link and send part of the lookups to a server that may never answer.
      revert();
      return {nullptr, Error("настройка DNS: " + r.output + ": " + r.err.text(), r.err)};
    }
  }
  return {revert, Error(), true, DnsMethod::Resolved};
}

Redirected replaceResolver(const std::string& path) {
  const std::string dir = dirOf(path);
  const std::string backup = resolverBackupPath(path);

  // The backup is the system's own entry from a session that never got to
  // put it back; writing over it would lose that entry for good.
  if (existsNoFollow(backup)) return {nullptr, leftoverBackupError()};

  int err = 0;
  if (!existsNoFollow(path, &err)) return {nullptr, sysError("lstat " + path, err)};

  // The temporary file lives in the same directory, so that the rename that
  // puts it in place is atomic and a reader never sees a partial file.
  std::string tmp = dir + "/" + kResolverTempPrefix + "XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return {nullptr, sysError("create temporary file in " + dir, errno)};
  struct Unlink {
    const std::string& name;
    ~Unlink() { (void)unlink(name.c_str()); }
  } unlinkTmp{tmp};

  // mkostemp creates the file with mode 0600; the resolver file must be
  // readable by every user's programs whatever the umask is.
  if (fchmod(fd, 0644) != 0) {
    int e = errno;
    close(fd);
    return {nullptr, sysError("chmod " + tmp, e)};
  }

  Error writeErr;
  const char* p = kResolverContent;
  size_t left = sizeof kResolverContent - 1;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = sysError("write " + tmp, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int closeRc = close(fd);
  int closeErrno = errno;
  if (writeErr) return {nullptr, writeErr};
  if (closeRc != 0) return {nullptr, sysError("close " + tmp, closeErrno)};

  // Whatever appeared under the backup name since the look above is never
  // replaced: it may be the system's entry from an interrupted session.
  bool linked = false;
  if (Error e = moveToBackup(path, backup, linked)) return {nullptr, e};
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (linked)
      (void)unlink(backup.c_str());
    else
      (void)rename(backup.c_str(), path.c_str());
    return {nullptr, renameError(tmp, path, e)};
  }

  return {[path, backup]() -> Error {
            Error why = restoreResolver(path);
            if (why.ok()) return Error();
            return Error("не возвращён " + path + " из " + backup + ": " + why.message(), why);
          },
          Error()};
}

std::string resolverBackupPath(const std::string& path) { return dirOf(path) + "/" + kBackupName; }

Error restoreResolver(const std::string& path, Replace replace) {
  const std::string backup = resolverBackupPath(path);
  int rc = replace == Replace::NoReplace
               ? renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
               : rename(backup.c_str(), path.c_str());
  if (rc != 0) return renameError(backup, path, errno);
  return Error();
}

Error revertLink(const std::string& resolvectl) {
  CommandResult r = runCommandFor(kUndoBound, resolvectl, {"revert", kLink}, Output::Capture);
  if (r.err) return Error(r.output + ": " + r.err.text(), r.err);
  return Error();
}

namespace {

// The value resolvectl prints for one link: "Link 7 (quorvane-vpn): 172.30.255.2".
std::string linkValue(const std::string& output) {
  const std::string marker = std::string("(") + kLink + "):";
  size_t at = output.find(marker);
  if (at == std::string::npos) return {};
  std::string v = output.substr(at + marker.size());
  size_t end = v.find('\n');
  if (end != std::string::npos) v.erase(end);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  return v;
}

bool hasWord(const std::string& list, const std::string& word) {
  size_t from = 0;
  while (from <= list.size()) {
    size_t end = list.find(' ', from);
    if (end == std::string::npos) end = list.size();
    if (list.compare(from, end - from, word) == 0) return true;
    from = end + 1;
  }
  return false;
}

}  // namespace

DnsReadBack readBackDns(DnsMethod method, const std::string& resolverPath, std::chrono::milliseconds bound) {
  DnsReadBack r;
  if (method == DnsMethod::File) {
    if (inspectResolver(resolverPath) == ResolverEntry::Generated) {
      r.ok = true;
      r.text = resolverPath + ": nameserver 172.30.255.2";
    } else {
      r.text = resolverPath + " изменён после подключения: системный DNS не ведёт в VPN";
    }
    return r;
  }
  const std::string resolvectl = lookPath("resolvectl");
  if (resolvectl.empty()) {
    r.text = "resolvectl не найден";
    return r;
  }
  std::string seen[3];
  const char* what[3] = {"dns", "domain", "default-route"};
  for (int i = 0; i < 3; ++i) {
    CommandResult c = runCommandFor(bound, resolvectl, {what[i], kLink}, Output::Capture);
    if (c.err) {
      r.text = std::string("resolvectl ") + what[i] + " " + kLink + ": " + c.err.text();
      return r;
    }
    seen[i] = linkValue(c.output);
  }
  r.ok = hasWord(seen[0], "172.30.255.2") && hasWord(seen[1], "~.") && seen[2] == "yes";
  const std::string route = seen[2] == "yes" ? "да" : seen[2] == "no" ? "нет" : seen[2].empty() ? "—" : seen[2];
  r.text = std::string("systemd-resolved, ") + kLink + ": DNS " + (seen[0].empty() ? "—" : seen[0]) +
           ", домены " + (seen[1].empty() ? "—" : seen[1]) + ", путь по умолчанию: " + route;
  return r;
}

const char* dnsMethodName(DnsMethod method) {
  return method == DnsMethod::Resolved ? "systemd-resolved (resolvectl)" : "/etc/resolv.conf";
}

ResolverEntry inspectResolver(const std::string& path, int* err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return errno == ENOENT ? ResolverEntry::Missing : ResolverEntry::NotAFile;
  }
  if (S_ISLNK(st.st_mode)) return ResolverEntry::Other;
  if (!S_ISREG(st.st_mode)) return ResolverEntry::NotAFile;
  constexpr size_t size = sizeof kResolverContent - 1;
  if (static_cast<size_t>(st.st_size) != size) return ResolverEntry::Other;
  // O_NOFOLLOW and O_NONBLOCK: whatever replaced the file since the look
  // above can neither lead the read elsewhere nor block it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return ResolverEntry::Other;
  }
  char buf[size + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat now;
  bool regular = fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
  close(fd);
  return regular && got == size && std::memcmp(buf, kResolverContent, size) == 0 ? ResolverEntry::Generated
                                                                                  : ResolverEntry::Other;
}

}  // namespace qv
