// System DNS redirection into the tunnel: resolvectl on the link
// quorvane-vpn where systemd-resolved answers, else /etc/resolv.conf
// replaced by a generated file with the system's entry kept beside it.
#pragma once

#include <string>

#include "error.h"
#include "undo.h"

namespace qv {

// The generated resolver file (79 bytes).
extern const char kResolverContent[];

struct Redirected {
  UndoAction restore;
  Error err;
};

Redirected manageDNS(const std::string& resolverPath = "/etc/resolv.conf");
Redirected replaceResolver(const std::string& path);

}  // namespace qv
