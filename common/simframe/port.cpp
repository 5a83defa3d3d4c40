#include "common/simframe/port.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace morvalix::simframe {
namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// The kernel doubles what is asked and never goes below 4,608 bytes, which
// holds six queued 88-byte frames: about the five messages of a port's queue.
constexpr int kSendBuffer = 2304;
constexpr std::size_t kReceiveBuffer = 160;
// More files than one are refused anyway; room for a few so none is lost
// unclosed to a truncated control buffer.
constexpr std::size_t kMaxReceivedFiles = 8;

// What a checked-in port keeps between receives: the user it was checked
// in by, whom every message must come from, and the connections it accepted.
struct Receiver {
  uid_t uid = 0;
  std::vector<int> accepted;
};
std::mutex links_lock;
std::map<std::uint32_t, std::shared_ptr<Receiver>> links;

bool valid_name(const char* name) {
  if (name == nullptr) return false;
  const std::size_t n = ::strnlen(name, kMaxServiceName + 1);
  return n > 0 && n <= kMaxServiceName;
}

// Port 0 means no port, so a socket never keeps descriptor 0 (possible when
// standard input was closed).
int above_zero(int fd) {
  if (fd != 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<sockaddr_un> address(std::string_view name) {
  auto path = socket_path(name);
  if (!path) return fail(path.error());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& text = path->native();
  if (text.size() >= sizeof sa.sun_path) return fail("socket path too long: " + text);
  std::memcpy(sa.sun_path, text.data(), text.size());
  return sa;
}

kern_return_t bootstrap_error(const Error& e) {
  return e.is(ErrUnsafeFolder) ? BOOTSTRAP_NOT_PRIVILEGED : KERN_FAILURE;
}

int connect_to(const sockaddr_un& sa) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

kern_return_t send_error(int err) {
  switch (err) {
    case EAGAIN:
      return MACH_SEND_TIMED_OUT;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
    case EBADF:
    case ENOTSOCK:
    case EDESTADDRREQ:
      return MACH_SEND_INVALID_DEST;
    default:
      return KERN_FAILURE;
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

struct Received {
  ssize_t length = 0;
  int error = 0;  // errno of a failed receive
  int flags = 0;
  bool have_credentials = false;
  ucred credentials{};
  std::vector<int> files;
};

// One message of `fd`; length 0 when the sender closed, -1 when nothing is there.
Received receive_one(int fd, std::array<std::byte, kReceiveBuffer>& buffer) {
  // Neither buffer is cleared first: only a message of exactly 88 bytes is
  // read, and only the control data the kernel reports.
  Received r;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxReceivedFiles)> control;
  iovec io{buffer.data(), buffer.size()};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  r.length = ::recvmsg(fd, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (r.length < 0) {
    r.error = errno;
    return r;
  }
  r.flags = h.msg_flags;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        r.files.push_back(f);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&r.credentials, CMSG_DATA(c), sizeof(ucred));
      r.have_credentials = true;
    }
  }
  return r;
}

// Whom the messages of one receive must come from.
struct Sender {
  pid_t pid;
  uid_t uid;
};

bool valid(const Received& r, const SurfaceFrame& m, const Sender& sender) {
  if (r.length != kFrameSize || (r.flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || m.size != kFrameSize) return false;
  if (!r.have_credentials || r.credentials.pid != sender.pid || r.credentials.uid != sender.uid) return false;
  if (m.id != kFrameID || m.version != kFrameVersion) return false;
  if (m.frame.orientation < 1 || m.frame.orientation > 4) return false;
  if (is_complex(m)) {
    return m.frame.has_surface != 0 && m.descriptor_count == 1 && m.type == kPortDescriptor && r.files.size() == 1;
  }
  return m.frame.has_surface == 0 && r.files.empty();
}

// The frame in one received message; what sim_receive returns for it.
std::shared_ptr<Surface> take(const Received& r, const std::array<std::byte, kReceiveBuffer>& buffer,
                              const Sender& sender, sim_frame* frame, kern_return_t* status) {
  SurfaceFrame m;
  std::memcpy(&m, buffer.data(), sizeof m);
  if (!valid(r, m, sender)) {
    close_all(r.files);
    *status = KERN_INVALID_ARGUMENT;
    return nullptr;
  }
  *frame = m.frame;
  if (r.files.empty()) {
    *status = KERN_SUCCESS;
    return nullptr;
  }
  auto surface = Surface::lookup(r.files[0]);
  ::close(r.files[0]);
  if (!surface) {
    *status = KERN_FAILURE;
    return nullptr;
  }
  if ((*surface)->width() != m.frame.width || (*surface)->height() != m.frame.height ||
      (*surface)->id() != m.frame.surface_id) {
    *status = KERN_INVALID_ARGUMENT;
    return nullptr;
  }
  *status = KERN_SUCCESS;
  return *surface;
}

// Takes the first message waiting on any of `accepted`, without blocking,
// and closes the links whose senders have gone. True when one was taken:
// its outcome is in `status` and `surface`.
bool take_waiting(std::vector<int>& accepted, std::array<std::byte, kReceiveBuffer>& buffer, const Sender& sender,
                  sim_frame* frame, kern_return_t* status, std::shared_ptr<Surface>& surface) {
  for (std::size_t i = 0; i < accepted.size();) {
    Received r = receive_one(accepted[i], buffer);
    if (r.length > 0) {
      surface = take(r, buffer, sender, frame, status);
      return true;
    }
    close_all(r.files);
    if (r.length == 0 || (r.error != EAGAIN && r.error != EINTR)) {
      ::close(accepted[i]);
      accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

Result<fsys::path> socket_folder() {
  fsys::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = fsys::path(runtime) / "morvalix-sim";
  } else {
    std::error_code ec;
    fsys::path tmp = fsys::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = tmp / fmt::format("morvalix-sim-{}", ::geteuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("socket folder: mkdir", errno));
  // Whoever can write or even traverse the folder could take a name first
  // or reach a receiver, so anything but the user's own private folder is
  // refused rather than repaired.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error("socket folder: lstat", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(Error(ErrUnsafeFolder).wrap("socket folder " + dir.string()));
  }
  return dir;
}

Result<fsys::path> socket_path(std::string_view name) {
  auto dir = socket_folder();
  if (!dir) return fail(dir.error());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data());
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return *dir / hex;
}

double media_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

kern_return_t sim_checkin(const char* name, std::uint32_t* port) {
  if (!valid_name(name) || port == nullptr) return KERN_INVALID_ARGUMENT;
  auto sa = address(name);
  if (!sa) return bootstrap_error(sa.error());
  // Non-blocking, so the receive loop can accept every waiting sender and
  // return to poll.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return KERN_FAILURE;
  fd = above_zero(fd);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    if (fd >= 0) ::close(fd);
    return KERN_FAILURE;
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(&*sa);
  if (::bind(fd, addr, sizeof *sa) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      return KERN_FAILURE;
    }
    // A file left by a receiver that died refuses connections and may go;
    // a receiver that still listens keeps its name.
    int probe = connect_to(*sa);
    if (probe >= 0 || probe == -EAGAIN) {
      if (probe >= 0) ::close(probe);
      ::close(fd);
      return BOOTSTRAP_SERVICE_ACTIVE;
    }
    if (probe != -ECONNREFUSED && probe != -ENOENT) {
      ::close(fd);
      return KERN_FAILURE;
    }
    ::unlink(sa->sun_path);
    if (::bind(fd, addr, sizeof *sa) != 0) {
      ::close(fd);
      return errno == EADDRINUSE ? BOOTSTRAP_SERVICE_ACTIVE : KERN_FAILURE;
    }
  }
  if (::listen(fd, kListenBacklog) != 0) {
    ::unlink(sa->sun_path);
    ::close(fd);
    return KERN_FAILURE;
  }
  {
    std::lock_guard lock(links_lock);
    auto receiver = std::make_shared<Receiver>();
    receiver->uid = ::geteuid();
    links[static_cast<std::uint32_t>(fd)] = std::move(receiver);
  }
  *port = static_cast<std::uint32_t>(fd);
  return KERN_SUCCESS;
}

kern_return_t sim_lookup(const char* name, std::uint32_t* port) {
  if (!valid_name(name) || port == nullptr) return KERN_INVALID_ARGUMENT;
  auto sa = address(name);
  if (!sa) return bootstrap_error(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return KERN_FAILURE;
  fd = above_zero(fd);
  if (fd < 0) return KERN_FAILURE;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    const int err = errno;
    ::close(fd);
    return err == ENOENT || err == ECONNREFUSED ? BOOTSTRAP_UNKNOWN_SERVICE : KERN_FAILURE;
  }
  // The folder already keeps other users out; the peer's uid says so once more.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return BOOTSTRAP_NOT_PRIVILEGED;
  }
  *port = static_cast<std::uint32_t>(fd);
  return KERN_SUCCESS;
}

kern_return_t sim_release_port(std::uint32_t port) {
  {
    // A checked-in port goes only with sim_destroy_port, which also closes
    // its connections and removes its file.
    std::lock_guard lock(links_lock);
    if (links.contains(port)) return KERN_INVALID_RIGHT;
  }
  if (port == 0 || ::close(static_cast<int>(port)) != 0) return KERN_INVALID_NAME;
  return KERN_SUCCESS;
}

kern_return_t sim_destroy_port(std::uint32_t port) {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(links_lock);
    auto it = links.find(port);
    if (it == links.end()) return KERN_INVALID_NAME;
    receiver = std::move(it->second);
    links.erase(it);
  }
  close_all(receiver->accepted);
  const int fd = static_cast<int>(port);
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sun_path[0] != '\0';
  ::close(fd);
  if (named) ::unlink(sa.sun_path);
  return KERN_SUCCESS;
}

kern_return_t sim_send(std::uint32_t destination, const Surface* surface, const sim_frame& frame) {
  SurfaceFrame m = make_frame(destination, surface != nullptr, frame);
  iovec io{&m, sizeof m};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  if (surface != nullptr) {
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = surface->fd();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  const int fd = static_cast<int>(destination);
  std::optional<Clock::time_point> deadline;  // read only once a surface has to wait
  for (;;) {
    // A frame without a file goes through send(), whose single buffer the
    // kernel takes without copying in a message header: a damage frame is
    // the hot path.
    const ssize_t n = surface != nullptr ? ::sendmsg(fd, &h, MSG_NOSIGNAL | MSG_DONTWAIT)
                                         : ::send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) return KERN_SUCCESS;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return send_error(err);
    // Frames without a surface never wait: a stalled receiver costs frames,
    // not the sender's time.
    if (surface == nullptr) return MACH_SEND_TIMED_OUT;
    if (!deadline) deadline = Clock::now() + kSurfaceSendTimeout;
    const int left = remaining_ms(*deadline);
    if (left == 0) return MACH_SEND_TIMED_OUT;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return KERN_FAILURE;
  }
}

std::shared_ptr<Surface> sim_receive(std::uint32_t port, pid_t pid, sim_frame* frame, kern_return_t* status) {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(links_lock);
    auto it = links.find(port);
    if (it == links.end()) {
      *status = MACH_RCV_INVALID_NAME;
      return nullptr;
    }
    receiver = it->second;
  }
  const Sender sender{pid, receiver->uid};
  std::vector<int>* accepted = &receiver->accepted;
  const int listener = static_cast<int>(port);
  std::array<std::byte, kReceiveBuffer> buffer;
  std::shared_ptr<Surface> result;
  // A message already waiting on a known sender is taken without a poll:
  // the common case of a stream of frames.
  if (take_waiting(*accepted, buffer, sender, frame, status, result)) return result;
  const auto deadline = Clock::now() + kReceiveTimeout;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    for (int a : *accepted) fds.push_back({a, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), remaining_ms(deadline));
    if (n < 0 && errno != EINTR) {
      *status = KERN_FAILURE;
      return nullptr;
    }
    if (n == 0) {
      *status = MACH_RCV_TIMED_OUT;
      return nullptr;
    }
    if (n > 0) {
      if (take_waiting(*accepted, buffer, sender, frame, status, result)) return result;
      if ((fds[0].revents & POLLIN) != 0) {
        for (int a; (a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          const int on = 1;
          ::setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
          accepted->push_back(a);
        }
      }
    }
    if (remaining_ms(deadline) == 0) {
      *status = MACH_RCV_TIMED_OUT;
      return nullptr;
    }
  }
}

}  // namespace morvalix::simframe
