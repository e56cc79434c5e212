// System DNS redirection into the tunnel: resolvectl on the link
// quorvane-vpn where systemd-resolved answers, else /etc/resolv.conf
// replaced by a generated file with the system's entry kept beside it.
#pragma once

#include <chrono>
#include <string>

#include "error.h"
#include "undo.h"

namespace qv {

// The generated resolver file (79 bytes).
extern const char kResolverContent[];

// How the redirection was made: systemd-resolved's settings of the tunnel
// link, or the resolver file replaced.
enum class DnsMethod { Resolved, File };

struct Redirected {
  UndoAction restore;
  Error err;
  // The resolvectl method, whose settings belong to the TUN link and go
  // with it; the generated resolver file serves every link of that name.
  bool perLink = false;
  DnsMethod method = DnsMethod::File;
};

Redirected manageDNS(const std::string& resolverPath = "/etc/resolv.conf");
Redirected replaceResolver(const std::string& path);

// The tunnel link whose resolvectl settings manageDNS makes.
extern const char kDnsLink[];
// The name of the temporary file that replaceResolver writes begins with
// this, in the resolver file's directory.
extern const char kResolverTempPrefix[];

// Where replaceResolver keeps the system's entry while a session runs: the
// directory of `path` joined with ".quorvane-resolv.conf.original".
std::string resolverBackupPath(const std::string& path);

// Moves the kept entry back over `path` in one rename, the restore of the
// file method. With NoReplace, an entry that appeared at `path` meanwhile
// is never replaced (the rename then fails with EEXIST).
enum class Replace { Allowed, NoReplace };
Error restoreResolver(const std::string& path, Replace replace = Replace::Allowed);

// Drops the settings of the tunnel link, the restore of the resolvectl
// method.
Error revertLink(const std::string& resolvectl);

// What the redirection set, read back from where it was set: resolvectl's
// settings of the tunnel link (its server, its catch-all domain, its default
// route), or the resolver file holding the generated content. `text` says
// what was found, in the words of the connection check.
struct DnsReadBack {
  bool ok = false;
  std::string text;
};
DnsReadBack readBackDns(DnsMethod method, const std::string& resolverPath = "/etc/resolv.conf",
                        std::chrono::milliseconds bound = std::chrono::milliseconds(1500));
// The name of the method in the problem report.
const char* dnsMethodName(DnsMethod method);

// What lies at the resolver path, seen without following a symbolic link.
enum class ResolverEntry {
  Generated,  // a regular file with exactly the generated content
  Missing,    // nothing at all
  Other,      // a regular file with other content, or a symbolic link
  NotAFile,   // a directory, a device, a pipe or a socket
};
ResolverEntry inspectResolver(const std::string& path, int* err = nullptr);

}  // namespace qv
