// Error values of the helper. Every step returns one; an empty value means
// success. A value carries its message and, optionally, the error it wraps, so
// that "нет ответа через прокси: <nil> (context canceled)" still lets a caller
// ask whether the cause was a cancellation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

class Error {
 public:
  // No error.
  Error() = default;
  // An error with the given text and no cause.
  explicit Error(std::string message);
  // An error with the given text whose cause is `cause` (the %w placeholder).
  Error(std::string message, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty when there is no error.
  const std::string& message() const;
  // The error's text, or "<nil>" when there is no error (the %v placeholder).
  std::string text() const;
  // The wrapped error, or no error.
  Error cause() const;
  // True when this error or any error in its cause chain is `other` itself
  // (the same value, not merely the same text).
  bool is(const Error& other) const;
  // True when this error or any error in its cause chain has this text.
  bool has(std::string_view message) const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The platform's error for errno value `err`, prefixed by `what` and a colon
// as the platform words such failures ("open /run/x: permission denied").
Error sysError(std::string_view what, int err);

// strerror text in the lower-case style of the helper's other messages.
std::string errnoText(int err);

}  // namespace qv
