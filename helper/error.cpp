/*
 * Errors are shared immutable nodes linked through their causes, so a copy shares its node and
 * searches walk from the outermost error inward.
 */
#include "error.h"

#include <cctype>
#include <cstring>

namespace qv {

struct Error::Impl {
  std::string message;
  Error cause;
};

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), Error()})) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause)})) {}

// The static string keeps the returned reference valid when there is no node.
const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

std::string Error::text() const { return impl_ ? impl_->message : std::string("<nil>"); }

Error Error::cause() const { return impl_ ? impl_->cause : Error(); }

// An empty `other` never matches, even on an empty error, because the walk ends before comparing
// null.
bool Error::is(const Error& other) const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get())
    if (p == other.impl_.get()) return true;
  return false;
}

bool Error::has(std::string_view message) const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get())
    if (p->message == message) return true;
  return false;
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only its result is
  // used.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sysError(std::string_view what, int err) {
  std::string s(what);
  s += ": ";
  s += errnoText(err);
  return Error(std::move(s));
}

}  // namespace qv
