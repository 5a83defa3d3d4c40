// The receive side of one simulator view. receive() waits at most 100 ms
// over the port's listening socket and the links it accepted, takes at most
// one message, checks it (protocol.h), holds it to the frames before it and
// imports each new surface once. It accepts frames only from the helper
// process named at mount, and tells when that helper has gone.
//
// A Receiver belongs to the view's one receive thread; nothing in it is
// shared but the port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "apps/desktop/src/sim_view/transport/abi.h"
#include "apps/desktop/src/sim_view/transport/port.h"
#include "apps/desktop/src/sim_view/transport/protocol.h"
#include "apps/desktop/src/sim_view/transport/surface.h"

namespace morvalix::desktop::sim_view::transport {

inline constexpr auto kReceiveWait = std::chrono::milliseconds(100);
// Links one receiver keeps open. One more closes the oldest that is not the
// helper's (the oldest of all when every one is), so no process can make the
// desktop hold more.
inline constexpr std::size_t kMaxLinks = 8;

// An accepted frame; `surface` when the message brought a new one.
struct Frame {
  abi::Info info;
  std::optional<Surface> surface;
};
// Nothing came within the wait and the helper still exists.
struct Idle {};
// The helper, its last link or the port is gone: the view receives no more.
struct Lost {};

using Outcome = std::variant<Frame, Idle, protocol::Rejected, Lost>;

// Whether no process has that pid (kill(pid, 0) says ESRCH). A process the
// desktop may not signal still exists.
bool process_gone(pid_t pid);

class Receiver {
 public:
  Receiver(std::shared_ptr<ReceivePort> port, pid_t helper_pid);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes every link.
  ~Receiver();

  // One outcome within about kReceiveWait:
  // - a closed port, a poll or listening socket that fails: Lost;
  // - a message: Frame, or Rejected with its files closed. The first frame
  //   must bring a surface; a plain frame must continue the last surface's
  //   id, width and height with a higher sequence; a new surface must have
  //   another id. A surface that cannot be imported: Lost;
  // - the helper's last link closing once a surface came: Lost;
  // - nothing: Idle, or Lost when no helper is named or it has gone.
  // After Lost every link is closed and every later call is Lost.
  Outcome receive();

  // The last accepted frame; none until the first surface came.
  const std::optional<abi::Info>& last() const { return last_; }

 private:
  struct Link {
    int fd;
    bool helper;  // connected by the helper process (SO_PEERCRED)
  };
  static constexpr std::size_t kNoLink = static_cast<std::size_t>(-1);

  // What one link gave: a message's outcome, or nothing (no message, or the
  // link closed without ending the view).
  std::optional<Outcome> take(std::size_t i);
  Outcome handle(std::size_t link, const protocol::Message& m, std::span<const int> files);
  void drop(std::size_t i);
  void accept_waiting();
  bool helper_linked() const;
  Outcome lose();

  std::shared_ptr<ReceivePort> port_;
  pid_t helper_pid_;
  uid_t user_;
  std::optional<abi::Info> last_;
  std::vector<Link> links_;
  std::size_t hot_ = kNoLink;  // the link of the last accepted frame, read first
  bool lost_ = false;
};

}  // namespace morvalix::desktop::sim_view::transport
