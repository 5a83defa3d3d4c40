// The receiving end of one simulator view: a fresh service name, and a
// listening SOCK_SEQPACKET socket bound under it in common/simframe's private
// per-user folder, where the helper looks the name up. No other user can
// bind a name there first or connect to one.
//
// A ReceivePort is shared by the view's session and its receive thread.
// close() may come from either side, or from neither before the last holder
// lets go; it runs once (an atomic swap), shuts the socket down, which wakes a
// receive under way, and removes the socket's file. The descriptor itself
// stays open until the last holder lets go, so the receive thread never
// meets a number that was closed and handed out again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::desktop::sim_view::transport {

inline constexpr int kListenBacklog = 8;

// The instance's identifier (runtime::Instance::identifier), ".simview.",
// this process's pid, ".", and the next value of a process-wide counter
// from 1: no name is made twice in one process.
std::string service_name(std::string_view identifier);

// One step of opening a port: "folder", "socket", "bind" or "listen", and
// its errno (0 when it went through).
struct Attempt {
  std::string_view step;
  int error = 0;
  bool operator==(const Attempt&) const = default;
};

class ReceivePort {
 public:
  using Attempts = std::vector<Attempt>;

  // Binds and listens under `name`: steps in order, the failing one last. A
  // file left under the name by a receiver that has gone is replaced (a
  // second "bind"); a name that is held, empty, longer than 127 bytes or with
  // a NUL byte fails (the last with no attempt at all). Nothing stays bound
  // or open after a failure.
  static std::expected<std::shared_ptr<ReceivePort>, Attempts> open(std::string_view name);

  ReceivePort(const ReceivePort&) = delete;
  ReceivePort& operator=(const ReceivePort&) = delete;
  ~ReceivePort();

  // Once, whoever calls first: stops the socket and removes its file. Links
  // the socket accepted are the receiver's, which drops them when it sees
  // the port closed.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  const std::string& name() const { return name_; }
  // The steps that opened the port, and the one that produced it.
  const Attempts& attempts() const { return attempts_; }
  std::string_view method() const { return attempts_.back().step; }
  // The listening socket, valid while this port lives.
  int fd() const { return fd_; }

 private:
  ReceivePort(std::string name, std::string path, int fd, Attempts attempts)
      : name_(std::move(name)), path_(std::move(path)), fd_(fd), attempts_(std::move(attempts)) {}

  std::string name_;
  std::string path_;
  int fd_;
  Attempts attempts_;
  std::atomic<bool> closed_{false};
};

}  // namespace morvalix::desktop::sim_view::transport
