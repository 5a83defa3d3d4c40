#include "apps/desktop/src/sim_view/transport/receiver.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace morvalix::desktop::sim_view::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Larger than a frame, so a longer message shows as one rather than only
// through MSG_TRUNC.
constexpr std::size_t kBuffer = 96;
// A frame carries at most one file; room for a few more, so that a message
// with several is seen whole and each of its files closed.
constexpr std::size_t kMaxFiles = 8;
// Accepts in one go, so a process that keeps connecting cannot hold a receive.
constexpr std::size_t kMaxAccepts = kMaxLinks + kListenBacklog;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// The files of one message, closed unless handed on.
class Files {
 public:
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    for (std::size_t i = 0; i < count_; ++i) ::close(fds_[i]);
  }
  void add(int fd) {
    if (count_ < fds_.size()) {
      fds_[count_++] = fd;
    } else {
      ::close(fd);
      ++dropped_;
    }
  }
  std::size_t size() const { return count_ + dropped_; }
  // The first file, now the caller's.
  int release_first() {
    const int fd = fds_[0];
    std::move(fds_.begin() + 1, fds_.begin() + static_cast<std::ptrdiff_t>(count_), fds_.begin());
    --count_;
    return fd;
  }

 private:
  std::array<int, kMaxFiles> fds_{};
  std::size_t count_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

Receiver::Receiver(std::shared_ptr<ReceivePort> port, pid_t helper_pid)
    : port_(std::move(port)), helper_pid_(helper_pid), user_(::geteuid()) {
  links_.reserve(kMaxLinks);
}

Receiver::~Receiver() {
  for (const Link& l : links_) ::close(l.fd);
}

Outcome Receiver::receive() {
  if (lost_ || port_->closed()) return lose();
  // A stream of frames comes on one link: its next message is read without
  // a poll.
  if (hot_ != kNoLink) {
    if (auto o = take(hot_)) return std::move(*o);
  }
  const auto deadline = Clock::now() + kReceiveWait;
  std::array<pollfd, kMaxLinks + 1> fds{};
  for (;;) {
    std::size_t n = 0;
    fds[n++] = {port_->fd(), POLLIN, 0};
    for (const Link& l : links_) fds[n++] = {l.fd, POLLIN, 0};
    const int ready = ::poll(fds.data(), n, remaining_ms(deadline));
    if (port_->closed()) return lose();
    if (ready < 0 && errno != EINTR) return lose();
    if (ready > 0) {
      // Messages already queued on a link come before a new link's.
      for (std::size_t k = 1; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.fd == fds[k].fd; });
        if (it == links_.end()) continue;
        if (auto o = take(static_cast<std::size_t>(it - links_.begin()))) return std::move(*o);
      }
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return lose();
      if ((fds[0].revents & POLLIN) != 0) accept_waiting();
    }
    if (remaining_ms(deadline) == 0) break;
  }
  if (helper_pid_ <= 0 || process_gone(helper_pid_)) return lose();
  return Idle{};
}

std::optional<Outcome> Receiver::take(std::size_t i) {
  const int fd = links_[i].fd;
  std::array<std::byte, kBuffer> buffer;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxFiles)> control;
  iovec io{buffer.data(), buffer.size()};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;

  Files files;
  ucred credentials{};
  bool have_credentials = false;
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + k * sizeof(int), sizeof f);
          files.add(f);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        have_credentials = true;
      }
    }
  }
  // The end of a link carries no control data; an empty message does, the
  // credentials at least, and is refused like any message of the wrong size.
  if (n < 0 || (n == 0 && h.msg_controllen == 0)) {
    const bool helper = links_[i].helper;
    drop(i);
    if (last_ && helper) {
      // A helper that shares again connects anew before it lets the old
      // link go: its new link may still wait to be accepted.
      accept_waiting();
      if (!helper_linked()) return lose();
    }
    return std::nullopt;
  }

  protocol::Message m;
  m.bytes = std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n));
  m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
  m.control_truncated = (h.msg_flags & MSG_CTRUNC) != 0;
  m.credentials = have_credentials ? &credentials : nullptr;
  m.files = files.size();
  auto parsed = protocol::parse(m, helper_pid_, user_);
  if (!parsed) return parsed.error();
  const abi::Info& info = parsed->info;

  if (!parsed->surface) {
    if (!last_ || info.surface_id != last_->surface_id || info.width != last_->width ||
        info.height != last_->height || info.sequence <= last_->sequence) {
      return protocol::Rejected::Metadata;
    }
    last_ = info;
    links_[i].helper = true;
    hot_ = i;
    return Frame{info, std::nullopt};
  }
  // Each surface is imported once; the same one again is a sender's fault.
  if (last_ && info.surface_id == last_->surface_id) return protocol::Rejected::Metadata;
  auto surface = Surface::import(files.release_first(), info);
  if (!surface) return lose();
  last_ = info;
  links_[i].helper = true;
  hot_ = i;
  return Frame{info, std::move(*surface)};
}

void Receiver::drop(std::size_t i) {
  ::close(links_[i].fd);
  links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
  if (hot_ == i) {
    hot_ = kNoLink;
  } else if (hot_ != kNoLink && hot_ > i) {
    --hot_;
  }
}

void Receiver::accept_waiting() {
  for (std::size_t k = 0; k < kMaxAccepts; ++k) {
    const int a = ::accept4(port_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (a < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The folder keeps other users out; whoever could still connect (root)
    // is refused here.
    ucred peer{};
    socklen_t len = sizeof peer;
    const int on = 1;
    if (::getsockopt(a, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != user_ ||
        ::setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      ::close(a);
      continue;
    }
    if (links_.size() == kMaxLinks) {
      auto other = std::find_if(links_.begin(), links_.end(), [](const Link& l) { return !l.helper; });
      drop(other == links_.end() ? 0 : static_cast<std::size_t>(other - links_.begin()));
    }
    links_.push_back({a, helper_pid_ > 0 && peer.pid == helper_pid_});
  }
}

bool Receiver::helper_linked() const {
  return std::any_of(links_.begin(), links_.end(), [](const Link& l) { return l.helper; });
}

Outcome Receiver::lose() {
  lost_ = true;
  for (const Link& l : links_) ::close(l.fd);
  links_.clear();
  hot_ = kNoLink;
  return Lost{};
}

}  // namespace morvalix::desktop::sim_view::transport
