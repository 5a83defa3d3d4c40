#include "apps/desktop/src/sim_view/transport/port.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/simframe/port.h"

namespace morvalix::desktop::sim_view::transport {
namespace {

std::atomic<std::uint64_t> next{1};

// Whether a socket still listens at `sa`: a file left by a receiver that has
// gone refuses connections.
bool listening(const sockaddr_un& sa) {
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

}  // namespace

std::string service_name(std::string_view identifier) {
  return fmt::format("{}.simview.{}.{}", identifier, ::getpid(), next.fetch_add(1));
}

std::expected<std::shared_ptr<ReceivePort>, ReceivePort::Attempts> ReceivePort::open(std::string_view name) {
  Attempts attempts;
  if (name.empty() || name.size() > simframe::kMaxServiceName || name.find('\0') != std::string_view::npos) {
    return std::unexpected(attempts);
  }
  auto failed = [&](std::string_view step, int err) {
    attempts.push_back({step, err});
    return std::unexpected(attempts);
  };

  auto path = simframe::socket_path(name);
  if (!path) {
    // The folder is refused without an errno when it is not private.
    return failed("folder", path.error().code() != 0 ? path.error().code() : EACCES);
  }
  attempts.push_back({"folder", 0});
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& text = path->native();

  // Non-blocking, so the receiver accepts every waiting link and goes back to
  // its poll. Credentials on every message: the sender's pid is checked on
  // each one.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("socket", errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("socket", err);
  }
  attempts.push_back({"socket", 0});

  if (text.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return failed("bind", ENAMETOOLONG);
  }
  std::memcpy(sa.sun_path, text.data(), text.size());
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
  if (::bind(fd, addr, sizeof sa) != 0) {
    const int err = errno;
    if (err != EADDRINUSE || listening(sa)) {
      ::close(fd);
      return failed("bind", err);
    }
    attempts.push_back({"bind", err});
    ::unlink(sa.sun_path);
    if (::bind(fd, addr, sizeof sa) != 0) {
      const int again = errno;
      ::close(fd);
      return failed("bind", again);
    }
  }
  attempts.push_back({"bind", 0});

  if (::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::unlink(sa.sun_path);
    ::close(fd);
    return failed("listen", err);
  }
  attempts.push_back({"listen", 0});
  return std::shared_ptr<ReceivePort>(new ReceivePort(std::string(name), text, fd, std::move(attempts)));
}

ReceivePort::~ReceivePort() {
  close();
  ::close(fd_);
}

void ReceivePort::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Shutting a listening socket down wakes a poll on it and refuses new
  // connections; closing it here instead could hand its number to another
  // file while the receive thread still polls it.
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
}

}  // namespace morvalix::desktop::sim_view::transport
