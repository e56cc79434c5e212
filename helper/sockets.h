// Small pieces of the helper's own sockets: a socket address from an address
// text, and a wait on one socket bounded by a deadline and a cancellation.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cancel.h"

namespace qv {

// The socket address of an IPv4 or IPv6 address text at `port`; its length,
// or 0 when the text is no address.
socklen_t socketAddress(const std::string& text, uint16_t port, sockaddr_storage& ss);

// The milliseconds left until `deadline` for poll: 0 once it has passed, and
// at most a minute, so that a far deadline cannot overflow.
int msLeft(std::chrono::steady_clock::time_point deadline);

// Waits for `events` on `fd`, the cancellation (when given) or the deadline.
// 1: ready, 0: out of time, -1: cancelled.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, Cancellation* cancel);

}  // namespace qv
