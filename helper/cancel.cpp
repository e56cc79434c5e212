/*
 * Latches the first error a cancellation fires with and hands it to threads on the condition
 * variable, polls on an eventfd and registered callbacks. A derived cancellation follows its
 * parent through such a callback, while a timer thread fires it at the deadline. waitReadable
 * polls descriptors, such as that eventfd, against a fixed end time.
 */
#include "cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qv {

const Error& canceledError() {
  static const Error e("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e("context deadline exceeded");
  return e;
}

Cancellation::Cancellation() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("eventfd: " + errnoText(errno));
}

Cancellation::~Cancellation() {
  if (fd_ >= 0) close(fd_);
}

// The first caller sets err_ and later ones return early, so callbacks run once. They run with mu_
// released, because a callback may call error() or fired() on this object, which lock it.
void Cancellation::fire(const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // An empty error would leave err_ reading as not fired.
    err_ = why ? why : canceledError();
  }
  // The counter is never read back: the descriptor stays readable for good.
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
  cv_.notify_all();
  std::lock_guard lock(callbacksMu_);
  for (auto& fn : callbacks_)
    if (fn) fn();
}

bool Cancellation::fired() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

Error Cancellation::error() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Cancellation::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<bool>(err_); });
}

void Cancellation::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return static_cast<bool>(err_); });
}

Cancellation::Registration Cancellation::onFire(std::function<void()> fn) {
  Registration r;
  std::lock_guard cbLock(callbacksMu_);
  // callbacksMu_ is already held: a fire() that sets err_ after this check must wait for it and
  // then finds the new entry, so fn is neither missed nor run twice.
  if (fired()) {
    fn();
    return r;
  }
  callbacks_.push_back(std::move(fn));
  r.owner_ = this;
  r.it_ = std::prev(callbacks_.end());
  return r;
}

Cancellation::Registration::Registration(Registration&& other) noexcept
    : owner_(other.owner_), it_(other.it_) {
  // Without an owner the moved-from object erases nothing, so the list entry is removed only once.
  other.owner_ = nullptr;
}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    it_ = other.it_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Cancellation::Registration::reset() {
  if (!owner_) return;
  std::lock_guard lock(owner_->callbacksMu_);
  owner_->callbacks_.erase(it_);
  owner_ = nullptr;
}

DeadlineCancellation::DeadlineCancellation(Cancellation& parent, std::chrono::milliseconds timeout)
    : self_(std::make_unique<Cancellation>()) {
  Cancellation* self = self_.get();
  fromParent_ = parent.onFire([self, &parent] { self->fire(parent.error()); });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  timer_ = std::thread([this, self, deadline] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return released_; }))
      self->fire(deadlineExceededError());
  });
}

DeadlineCancellation::~DeadlineCancellation() { release(); }

void DeadlineCancellation::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  // mu_ must be free before the join, since the timer thread needs it to wake and see released_. A
  // repeated release() finds no thread and no registration left.
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  fromParent_.reset();
  self_->cancel();
}

int waitReadable(std::span<const int> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      // The cast truncates: 10.4 ms left gives 10, which the check below raises to 11.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      // Round up so that a wait never ends a fraction of a millisecond early.
      if (std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) < deadline) ++ms;
    }
    int n = poll(p.data(), p.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The lowest index wins when several are ready; hang-up and error bits count too.
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].revents) return static_cast<int>(i);
    if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return -1;
  }
}

}  // namespace qv
