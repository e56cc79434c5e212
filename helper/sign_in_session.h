// A session on a public network that asks its users to sign in: the look
// for its sign-in page beside an attempt that cannot reach the overlay's
// peers, the wait until the user has signed in, and the window in the
// block through which the user's browser reaches the page meanwhile.
//
// Events (beside those of every session):
//   "signin"       a sign-in page stands in the way; "page" is its address,
//                  or empty where the network named none that may be opened
//   "signin_over"  it no longer does: the check answers as expected again,
//                  or the network changed under the wait
//   "opening"      the sign-in window in the block opened or closed;
//                  "seconds" is the time left, 0 once it is closed
// Request "signin": opens the window (for at most SignInSettings::opening),
// answered with "seconds" when open; refused while no page was seen.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "portal.h"

namespace qv {

struct Request;

class SignInPage {
 public:
  // `nameservers`: the machine's own, learnt before the session pointed the
  // resolver into the tunnel, for when none can be learnt later. `blockNft`:
  // nft when the block is held (the window needs it), else empty.
  SignInPage(events& ev, SignInSettings settings, std::vector<std::string> nameservers, std::string blockNft,
             const std::vector<std::string>& peers = {});
  SignInPage(const SignInPage&) = delete;
  SignInPage& operator=(const SignInPage&) = delete;

  const SignInSettings& settings() const { return settings_; }

  // The machine's own nameservers as they are now.
  std::vector<std::string> nameservers() const;
  // The time until a check may be made: one interval after the last; zero
  // when one may be made now.
  std::chrono::milliseconds untilCheck() const;
  // One check, counted for the interval.
  SignInResult check(Cancellation& cancel);
  // One dial of the overlay's TCP peers; false without any.
  bool peersAnswer(Cancellation& cancel) const;

  // A page was seen: the client is told once, until over().
  void saw(const SignInResult& r);
  bool seen() const;
  // The page is gone (`why` in words): the window closes, the client is told.
  void over(const std::string& why);

  // The request "signin".
  void openWindow(const Request& r);
  // Closes the window before its end; with an empty `why` the client is
  // not told (the session is ending).
  void closeWindow(const std::string& why);
  // Closes a window whose time is up; the time until it is, or -1 ms when
  // none is open.
  std::chrono::milliseconds expire();

 private:
  events& ev_;
  SignInSettings settings_;
  std::vector<std::string> learnt_;
  std::string nft_;
  std::vector<PeerAddress> peers_;
  mutable std::mutex mu_;
  bool checked_ = false;
  std::chrono::steady_clock::time_point lastCheck_{};
  bool seen_ = false;
  bool open_ = false;
  std::chrono::steady_clock::time_point openUntil_{};
};

// Beside one round of an attempt (the overlay and the proof of the exit):
// every half second it looks whether yggdrasil holds a peer connection, and
// once it has held none for the grace, it checks for a sign-in page, at
// most once an interval. A page fires `step`, which cuts the round short.
class SignInLook {
 public:
  SignInLook(SignInPage& page, pid_t yggdrasil, Cancellation& step);
  ~SignInLook();
  SignInLook(const SignInLook&) = delete;
  SignInLook& operator=(const SignInLook&) = delete;

  // True once a page was seen; the page was told to `page` already.
  bool saw() const { return saw_.load(); }

 private:
  void run(pid_t yggdrasil);

  SignInPage& page_;
  Cancellation& step_;
  Cancellation stop_;
  Cancellation::Registration fromStep_;
  std::atomic<bool> saw_{false};
  std::thread thread_;
};

enum class SignInEnd {
  SignedIn,   // the check answers as expected: the next attempt, at once
  Changed,    // the network changed (changeFd): the next attempt on it
  Cancelled,  // the user disconnected
};

// Waits for the sign-in while the page stands in the way: checks at most
// once an interval, serves the client's requests (`serve` whenever
// `requestFd` is readable), and closes the window at its end. Meanwhile the
// overlay's TCP peers are dialled: one that could not be reached and now
// can tells of the sign-in before the next check may. `changeFd`
// and `requestFd` may be -1. Whatever ends the wait, the window is closed.
SignInEnd waitForSignIn(SignInPage& page, Cancellation& cancel, int changeFd, int requestFd,
                        const std::function<void()>& serve);

}  // namespace qv
