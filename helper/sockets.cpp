/*
 * Turns address text into a socket address and waits on a descriptor with poll. The time left is
 * worked out again from the fixed deadline on each turn, so an interrupted wait does not start
 * over.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace qv {

socklen_t socketAddress(const std::string& text, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  auto* six = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* four = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET6, text.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    return sizeof *six;
  }
  if (inet_pton(AF_INET, text.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    return sizeof *four;
  }
  return 0;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  // Rounded up: 0.3 ms left gives 1, where rounding down would give 0 and make waitFor spin.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, Cancellation* cancel) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    int n = poll(p, cancel ? 2 : 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    // Checked before the socket, so cancellation wins when both are ready.
    if (cancel && p[1].revents) return -1;
    if (n > 0) return 1;
    // poll may have run out only because of msLeft's cap: with 90 s left, it takes another turn.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

}  // namespace qv
