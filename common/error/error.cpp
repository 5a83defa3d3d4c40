/*
 * Builds, annotates and merges error values. The const methods here work on a copy, so the error
 * they are called on keeps its own chain, while the rvalue wrap edits its message in place and
 * moves it out. Sentinels are held as pointers and compared by address, so a sentinel must outlive
 * the errors that name it.
 */
#include "common/error/error.h"

#include <algorithm>
#include <cstring>

namespace morvalix {

Error::Error(const Sentinel& s) : message_(s.text), sentinels_{&s} {}
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

bool Error::is(const Sentinel& s) const {
  return std::ranges::find(sentinels_, &s) != sentinels_.end();
}

Error Error::wrap(std::string_view prefix) const& {
  Error e = *this;
  e.message_.insert(0, std::string(prefix) + ": ");
  return e;
}

Error Error::wrap(std::string_view prefix) && {
  message_.insert(0, std::string(prefix) + ": ");
  return std::move(*this);
}

Error Error::with_message(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

Error Error::also(const Sentinel& s) const {
  Error e = *this;
  if (!e.is(s)) e.sentinels_.push_back(&s);
  return e;
}

Error Error::join(const Error& a, const Error& b) {
  Error e = a;
  e.message_ += "\n" + b.message_;
  for (const Sentinel* s : b.sentinels_) {
    if (!e.is(*s)) e.sentinels_.push_back(s);
  }
  // The first error wins: b's code and record are taken only where a has code 0 or no record.
  if (e.code_ == 0) e.code_ = b.code_;
  if (!e.detail_) e.detail_ = b.detail_;
  return e;
}

Error errno_error(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg)).with_code(err);
}

}  // namespace morvalix
