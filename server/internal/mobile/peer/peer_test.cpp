/*
 * Checks the owner lookup on real loopback connections over IPv4 and IPv6, where one process holds
 * both ends and the expected uid is therefore its own. A pipe serves as the descriptor that has no
 * peer address.
 */
#include "server/internal/mobile/peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace morvalix::mobile::peer {
namespace {

// A connected loopback pair: the accepted end and the client's end.
struct Loopback {
  int listener = -1, client = -1, served = -1;
  explicit Loopback(int family) {
    listener = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t n = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      n = sizeof v6;
    }
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads
    // it back for the client to connect to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    client = ::socket(family, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), n) != 0) return;
    // The listen queue lets connect finish before accept runs, so one thread can make both ends.
    // An earlier failure leaves served at -1.
    served = ::accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    for (int fd : {listener, client, served}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(Peer, FindsTheOwnerOfTheOtherEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    Loopback l(family);
    if (family == AF_INET6 && l.served < 0) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_GE(l.served, 0);
    auto uid = OwnerOf(l.served);
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    EXPECT_TRUE(Trusted(l.served));
  }
}

TEST(Peer, RefusesWhatItCannotTell) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // getsockname fails on a pipe, so the lookup ends before netlink or /proc is tried.
  EXPECT_FALSE(OwnerOf(pipe_fds[0]));
  EXPECT_FALSE(Trusted(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace morvalix::mobile::peer
