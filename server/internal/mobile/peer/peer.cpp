/*
 * Finds the user id that owns the far end of a TCP connection made on the same machine. OwnerOf
 * reads both addresses of the descriptor, asks the kernel over netlink for the socket that has
 * them the other way round, and scans the /proc table when that gives no uid. Trusted then
 * compares the uid with root and with the process's effective user. Nothing is kept between calls:
 * each lookup opens its own netlink socket or file.
 */
#include "server/internal/mobile/peer/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace morvalix::mobile::peer {

namespace {

struct Pair {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

Result<Pair> addresses(int fd) {
  Pair p;
  socklen_t n = sizeof p.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&p.local), &n) != 0) {
    return fail(Error(std::string("getsockname: ") + std::strerror(errno)).with_code(errno));
  }
  // The call above overwrote n with the length it used, so it is set back to the full buffer size.
  n = sizeof p.remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&p.remote), &n) != 0) {
    return fail(Error(std::string("getpeername: ") + std::strerror(errno)).with_code(errno));
  }
  // After this check a family other than AF_INET means IPv6, which split and proc_address rely on
  // in their two-way branches.
  if (p.local.ss_family != p.remote.ss_family || (p.local.ss_family != AF_INET && p.local.ss_family != AF_INET6)) {
    return fail(Error("peer: not a TCP/IP socket"));
  }
  return p;
}

// Port in network order and address bytes of an inet address.
void split(const sockaddr_storage& a, __be16& port, __be32 out[4]) {
  // IPv4 fills just the first word; the zeroing leaves the other three defined.
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    port = v4.sin_port;
    out[0] = v4.sin_addr.s_addr;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = v6.sin6_port;
    std::memcpy(out, &v6.sin6_addr, 16);
  }
}

// The peer's socket is the one whose source is our remote end and whose
// destination is our local end: one exact lookup, no dump.
Result<uid_t> by_netlink(const Pair& p) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return fail(Error(std::string("sock_diag socket: ") + std::strerror(errno)));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(p.local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  split(p.remote, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  split(p.local, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  // No cookie is known for the peer's socket, so the kernel is told to match by address alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Stands when the reply holds neither an error nor a socket message.
  Result<uid_t> out = fail(ErrNotFound);
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    out = fail(Error(std::string("sock_diag send: ") + std::strerror(errno)));
  } else {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n < 0) {
      out = fail(Error(std::string("sock_diag recv: ") + std::strerror(errno)));
    } else {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // Netlink reports errors as negative errno values, hence the sign change for strerror.
          // ENOENT is the plain answer that no such socket exists.
          out = e->error == -ENOENT ? Result<uid_t>(fail(ErrNotFound))
                                    : Result<uid_t>(fail(Error(std::string("sock_diag: ") + std::strerror(-e->error))));
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          out = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
          break;
        }
      }
    }
  }
  ::close(nl);
  return out;
}

// /proc/net/tcp writes each address as the hex of its bytes in memory, four
// bytes at a time, and the port as plain hex.
std::string proc_address(const sockaddr_storage& a) {
  __be16 port = 0;
  __be32 words[4];
  split(a, port, words);
  std::string out;
  const int n = a.ss_family == AF_INET ? 1 : 4;
  for (int i = 0; i < n; ++i) out += fmt::format("{:08X}", words[i]);
  return out + fmt::format(":{:04X}", ntohs(port));
}

Result<uid_t> by_proc(const Pair& p) {
  // The peer's row lists its own end as local, so our remote address is wanted in the local column
  // and ours in the remote one.
  const std::string want_local = proc_address(p.remote), want_remote = proc_address(p.local);
  std::ifstream in(p.local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return fail(Error("peer: /proc/net/tcp unreadable"));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The uid is the eighth column; a row that does not parse that far is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == want_local && remote == want_remote) return uid;
  }
  return fail(ErrNotFound);
}

}  // namespace

Result<uid_t> OwnerOf(int fd) {
  auto p = addresses(fd);
  if (!p) return fail(p.error());
  // Tests for success, not for the value, so uid 0 is returned as found. A netlink failure of
  // whatever kind, "not found" included, goes on to the /proc scan.
  if (auto uid = by_netlink(*p)) return uid;
  return by_proc(*p);
}

bool Trusted(int fd) {
  auto uid = OwnerOf(fd);
  return uid && (*uid == 0 || *uid == ::geteuid());
}

}  // namespace morvalix::mobile::peer
