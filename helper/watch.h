// Watching a connected path: a light periodic proof that the user's proxy
// still answers through the overlay, hurried along by the kernel's news of
// links and routes changing and by the system waking from sleep. A path
// that carries nothing any more is noticed even while every link stays up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cancel.h"
#include "error.h"

namespace qv {

// At most `count` events within any span of `window`.
struct RateBound {
  int count;
  std::chrono::milliseconds window;
};

// Tells which events a RateBound still allows, in the order they come.
class RateLimit {
 public:
  explicit RateLimit(RateBound bound) : bound_(bound) {}
  // Whether an event at `now` is within the bound; an allowed one counts.
  bool take(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  RateBound bound_;
  std::vector<std::chrono::steady_clock::time_point> taken_;
};

struct WatchSettings {
  // Pause between two checks that succeeded.
  std::chrono::milliseconds interval{4000};
  // One check: connecting to the proxy, asking it for a tunnel and reading
  // its answer.
  std::chrono::milliseconds timeout{6000};
  // Checks that must fail in a row before the path counts as broken, so that
  // one lost packet is not a drop, and the pause before the next of them.
  // With the defaults a path that stops carrying anything right after a check
  // is noticed within 4 + 6 + 1 + 6 = 17 s.
  int failures = 2;
  std::chrono::milliseconds retry{1000};
  // After the kernel announced a change of links or routes, the next check
  // waits this long, so that a burst of announcements costs one check.
  std::chrono::milliseconds settle{1000};
  // Subscribe to logind's sleep signal on the system bus. Tests aim the
  // watch at a bus of their own through busAddress.
  bool resume = true;
  std::string busAddress;  // empty: the system bus
  // How often a resume may end the watching for a rebuild; a resume beyond
  // the bound only hurries the next check, which still finds a broken path.
  RateBound resumes{3, std::chrono::minutes(1)};
  // How often, while disarmed (the path being rebuilt), the news of a
  // change (links, routes, a resume) makes changeFd readable, which cuts a
  // rebuilding attempt short or ends the pause before the next one: a
  // network that never settles, or a flood of wake-ups, must not restart
  // yggdrasil without end. The news beyond the bound is told of once per
  // rebuild.
  RateBound cuts{3, std::chrono::minutes(1)};
};

// Asks the HTTP proxy at `proxy` ("[host]:port" or "host:port") for a tunnel
// to `target` ("host:port") and reads its status line. No error when it
// answers 200 within `timeout`; the cancellation cuts it short.
Error checkProxy(const std::string& proxy, const std::string& target, std::chrono::milliseconds timeout,
                 Cancellation* cancel = nullptr);

// One watcher thread for the whole session. It checks only while armed, so
// that a rebuild of the path is not taken for another drop.
class PathWatch {
 public:
  // `say` reports, once, what the watch cannot use (no netlink, no bus),
  // and, once, a sleep signal that did not come from logind.
  PathWatch(std::string proxy, std::string target, WatchSettings settings,
            std::function<void(const std::string&)> say);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Starts checking, the first check after one interval.
  void arm();
  // Stops checking until the next arm(); clears a drop not yet taken.
  void disarm();

  // Readable while a drop waits to be taken.
  int dropFd() const;
  // The drop's cause in words for the user, and clears it.
  std::string takeDrop();

  // Readable after the kernel announced a change of links or routes or the
  // system woke, until clearChanges(): a rebuild that waits between attempts
  // starts its next attempt at once. While disarmed, within
  // WatchSettings::cuts.
  int changeFd() const;
  void clearChanges();

  // Counters for tests and benchmarks.
  uint64_t checks() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qv
