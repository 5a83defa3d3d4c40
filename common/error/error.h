// Error values: a failure is a value with a short lowercase message chain and
// the sentinels it wraps, so callers test identity ("is") through any number of
// wrappings, and one place maps sentinels to client codes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalix {

// A sentinel is a fixed error value compared by address. Declare one as
//   inline constexpr Sentinel ErrThreadNotFound{"thread not found"};
// so every translation unit sees the same object.
struct Sentinel {
  std::string_view text;
};

// A record an error carries for callers that need more than identity (the
// reasons of a refused plan, the code and detail of a refused merge). Derive
// from it; callers find it again with Error::detail<T>() through any wrapping.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  // A plain error with a message and no sentinel.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself: its text is the message.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)
  // Compiled once, in error.cpp: nearly every object of the tree copies,
  // moves and destroys errors, and the inline forms were compiled again in
  // each of them (with the checks of a sanitized build, a kilobyte apiece).
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // True when this error is, or wraps, the sentinel.
  bool is(const Sentinel& s) const;

  // "prefix: message", keeping every wrapped sentinel and the code.
  Error wrap(std::string_view prefix) const&;
  Error wrap(std::string_view prefix) &&;

  // The same chain under a message written by the caller (for texts such as
  // "mobile listener \"x\": <cause>" where the cause is not at the end).
  Error with_message(std::string message) const;

  // Adds a sentinel to the chain without changing the message.
  Error also(const Sentinel& s) const;

  // Both errors in one: messages joined by a line feed, sentinels of both.
  static Error join(const Error& a, const Error& b);

  // An optional numeric code from the layer that raised it (errno, SQLite's
  // extended result code); 0 when there is none. Travels through wraps.
  int code() const { return code_; }
  Error with_code(int code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }

  const std::vector<const Sentinel*>& sentinels() const { return sentinels_; }

  // The same chain carrying a record; a later one replaces an earlier one.
  Error with_detail(std::shared_ptr<const ErrorDetail> detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  // The carried record when it is a T, else null. Travels through wraps; a
  // join keeps the first error's record, or the second's when the first has none.
  template <class T>
  const T* detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::string message_;
  std::vector<const Sentinel*> sentinels_;
  int code_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// An error built from errno of a failed system call: "<what>: <strerror>", code errno.
Error errno_error(std::string_view what, int err);

}  // namespace morvalix
