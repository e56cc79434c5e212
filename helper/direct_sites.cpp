#include "direct_sites.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dns.h"
#include "direct_rules.h"
#include "command.h"
#include "process.h"

namespace qv {
namespace {

// resolvectl waits on the resolver service, which may hang; the session
// must not hang with it.
constexpr std::chrono::milliseconds kResolvectlBound{10'000};
// A resolver file holds a few lines; more is not read.
constexpr size_t kResolverReadMax = 64 * 1024;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// resolvectl writes a server as an address, optionally with ":port" (IPv4),
// in brackets with a port (IPv6), with "%link" and with "#name" for
// DNS-over-TLS. The port and name are dropped: the direct server is asked on
// port 53.
std::string serverAddress(std::string_view token) {
  if (size_t hash = token.find('#'); hash != std::string_view::npos) token = token.substr(0, hash);
  if (!token.empty() && token.front() == '[') {
    size_t close = token.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(token.substr(1, close - 1));
  }
  if (token.find(':') == token.rfind(':') && token.find('.') != std::string_view::npos)
    token = token.substr(0, token.find(':'));
  return std::string(token);
}

}  // namespace

std::vector<std::string> resolverFileServers(std::string_view text) {
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.emplace_back(w[1]);
  });
  return out;
}

std::vector<std::string> resolvectlServers(std::string_view text) {
  std::vector<std::string> links, global;
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find("):");
    std::vector<std::string>* into = nullptr;
    std::string_view rest;
    if (line.starts_with("Link ") && colon != std::string_view::npos) {
      size_t open = line.find('(');
      std::string_view name = open == std::string_view::npos ? std::string_view() : line.substr(open + 1, colon - open - 1);
      if (name == kDnsLink) return;
      into = &links;
      rest = line.substr(colon + 2);
    } else if (line.starts_with("Global:")) {
      into = &global;
      rest = line.substr(7);
    } else {
      return;
    }
    for (std::string_view w : words(rest)) into->push_back(serverAddress(w));
  });
  links.insert(links.end(), global.begin(), global.end());
  return links;
}

bool usableDirectServer(const std::string& server) {
  if (server.find('\0') != std::string::npos || server.find('/') != std::string::npos) return false;
  unsigned char a[16];
  if (inet_pton(AF_INET, server.c_str(), a) == 1) {
    if (a[0] == 127 || a[0] == 0) return false;
  } else if (inet_pton(AF_INET6, server.c_str(), a) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char any[16] = {};
    if (std::memcmp(a, loopback, 16) == 0 || std::memcmp(a, any, 16) == 0) return false;
    // A link-local server needs its link named, which a plain address
    // cannot carry.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;
  } else {
    return false;
  }
  // The overlay and the TUN's own networks are refused by the same rule as
  // the user's ranges.
  return rules::checkRange(server).ok();
}

std::string systemDnsServer(const std::string& resolverPath) {
  std::vector<std::string> servers = systemDnsServers(resolverPath);
  return servers.empty() ? std::string() : servers.front();
}

std::vector<std::string> systemDnsServers(const std::string& resolverPath) {
  std::vector<std::string> servers;
  const std::string resolvectl = lookPath("resolvectl");
  if (!resolvectl.empty() &&
      !runCommandFor(kResolvectlBound, resolvectl, {"status"}, Output::Discard).err) {
    CommandResult r = runCommandFor(kResolvectlBound, resolvectl, {"dns"}, Output::Capture);
    if (!r.err) servers = resolvectlServers(r.output);
  } else {
    // O_NONBLOCK: a pipe put in the file's place must not stall the session.
    int fd = open(resolverPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      std::string text;
      char buf[4096];
      while (text.size() < kResolverReadMax) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      servers = resolverFileServers(text);
    }
  }
  std::vector<std::string> usable;
  for (const std::string& s : servers)
    if (usableDirectServer(s) && std::find(usable.begin(), usable.end(), s) == usable.end()) usable.push_back(s);
  return usable;
}

}  // namespace qv
