// Who is on the other end of a loopback TCP connection. The mobile listener
// trusts the Tailscale login header, which any local process could send; so
// it serves only connections whose peer socket belongs to root (tailscaled,
// whose serve proxy dials it) or to the server's own user. The owner comes
// from the kernel's socket diagnostics for the connection's exact address
// pair, else from the uid column of /proc/net/tcp6 and /proc/net/tcp.
#pragma once

#include <sys/types.h>

#include "common/error/error.h"

namespace morvalix::mobile::peer {

inline constexpr Sentinel ErrNotFound{"peer socket not found"};

// The uid owning the socket at the other end of the connected socket fd.
Result<uid_t> OwnerOf(int fd);

// True when that owner is root or this process's effective user; false on
// any failure to tell.
bool Trusted(int fd);

}  // namespace morvalix::mobile::peer
