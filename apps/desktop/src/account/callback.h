// The loopback listener that takes the browser back after it signed in: a
// TCP socket on 127.0.0.1 only, on a port the system picks, polled without
// blocking (an accept every 20 ms while idle, 100 ms reads while a request
// is read) so a cancellation or the deadline is seen within about 100 ms.
// One connection at a time, each with 2 s and 8,192 bytes for its head;
// other browser connections wait in the listen queue. A refused request is
// logged by its reason alone, never by its text. One thread uses a
// Listener; the cancel flag may be set from any other.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.h"

namespace morvalix::desktop::account::callback {

inline constexpr std::string_view kPath = "/account/callback";
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kCodeLimit = 128;
inline constexpr auto kIdle = std::chrono::milliseconds(20);
inline constexpr auto kReadTimeout = std::chrono::milliseconds(100);
inline constexpr auto kWriteTimeout = std::chrono::seconds(1);
inline constexpr auto kConnectionLimit = std::chrono::seconds(2);

// An open socket, closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

class Listener {
 public:
  // 127.0.0.1, port 0, non-blocking; "account_listener_failed".
  static Result<Listener> bind();
  // "127.0.0.1:<port>"; "account_listener_failed".
  Result<std::string> address() const;
  int fd() const { return socket_.fd(); }

 private:
  explicit Listener(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
};

// What a valid callback carries.
struct Parsed {
  std::string code;
  std::optional<std::string> iss;
};

// A checked callback whose browser still waits for its answer; dropped
// without finish, the connection closes unanswered.
struct Callback {
  std::string code;
  std::optional<std::string> iss;
  Socket stream;
  // "303 See Other" to the location, then the connection closes.
  void finish(std::string_view location);
};

// "account_cancelled" when the flag is set (looked at first),
// "account_timeout" once the deadline is reached.
Result<void> check(const std::atomic<bool>& cancel, std::chrono::steady_clock::time_point deadline);

// The request target's code and issuer: "account_state_mismatch" for another
// state value, "account_cancelled" for the service's cancel callback,
// "account_invalid_callback" for anything else out of shape.
Result<Parsed> parse(std::string_view target, std::string_view state);

// A whole request head against the listener's own address (its only Host)
// and the state value; the reasons of parse.
Result<Parsed> check_head(std::string_view head, std::string_view address, std::string_view state);

// A bodiless answer with this status text; write failures are ignored.
void reply(int fd, std::string_view status);

// Waits for the first valid callback, answering and logging the others; the
// listener is closed when it returns. "account_timeout",
// "account_cancelled" or "account_listener_failed".
Result<Callback> receive(Listener listener, std::string_view state, const std::atomic<bool>& cancel,
                         std::chrono::milliseconds timeout);

}  // namespace morvalix::desktop::account::callback
