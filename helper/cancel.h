// Cancellation of the helper's work: a one-shot trigger that the signal
// watcher and the control-socket watcher fire, and that every wait of the
// session watches. Its error reads "context canceled", or "context deadline
// exceeded" for a derived cancellation whose deadline passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "error.h"

namespace qv {

// The two errors a cancellation can carry. They are single values, so that
// Error::is() recognises them inside a wrapped message.
const Error& canceledError();
const Error& deadlineExceededError();

class Cancellation {
 public:
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Fires with "context canceled". Firing again has no effect. Safe from any
  // thread, but not from a signal handler.
  void cancel() { fire(canceledError()); }
  void fire(const Error& why);

  bool fired() const;
  // No error until fired; afterwards the error it fired with.
  Error error() const;

  // A descriptor that becomes readable when the cancellation fires and stays
  // readable, so that a wait can poll it together with other descriptors.
  int fd() const { return fd_; }

  // Waits until fired or until `timeout` passed; true when fired.
  bool waitFor(std::chrono::milliseconds timeout) const;
  void wait() const;

  // Runs `fn` once when the cancellation fires (at once, on this thread, when
  // it has fired already). Destroying the registration unregisters it and
  // waits for a run in progress on another thread to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Cancellation;
    Cancellation* owner_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };
  [[nodiscard]] Registration onFire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  int fd_ = -1;
  std::recursive_mutex callbacksMu_;
  std::list<std::function<void()>> callbacks_;
};

// A cancellation derived from a parent: it fires when the parent fires (with
// the parent's error) or when its deadline passes ("context deadline
// exceeded"). release() stops the timer and fires it if it has not fired;
// destruction releases it.
class DeadlineCancellation {
 public:
  DeadlineCancellation(Cancellation& parent, std::chrono::milliseconds timeout);
  ~DeadlineCancellation();
  DeadlineCancellation(const DeadlineCancellation&) = delete;
  DeadlineCancellation& operator=(const DeadlineCancellation&) = delete;

  Cancellation& get() { return *self_; }
  void release();

 private:
  std::unique_ptr<Cancellation> self_;
  Cancellation::Registration fromParent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread timer_;
};

// Waits until one of `fds` is readable (or has hung up), or until `timeout`
// has passed; a negative timeout waits without limit. Returns the index of
// the first ready descriptor, or -1 when the time ran out.
int waitReadable(std::span<const int> fds, std::chrono::milliseconds timeout);

}  // namespace qv
