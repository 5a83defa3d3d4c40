// The proxy's cancel table: the process id and secret key a client was given
// for its session (made up by the proxy, never the real pair) mapped to what
// cancels a query of the real session behind it. The mutex guards the map;
// sessions register and remove themselves from their own tasks, and a
// client's CancelRequest is forwarded from the task of its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.h"

namespace morvalix::vault::proxy {

// What cancels the running query of one real session: it reaches the real
// server with the real process id and secret key (over TLS when the session
// used it) and reports nothing.
using Upstream = std::function<void()>;

// The pair a client sees in its BackendKeyData.
struct CancelPair {
  std::uint32_t pid = 0;
  std::string secret;  // 4 bytes
};

// The 4 bytes of the process id in big-endian order, then the secret key's
// bytes, as lowercase hex.
std::string CancelKey(std::uint32_t pid, std::string_view secret);

class Cancels {
 public:
  // A new random pair for the session's BackendKeyData, registered until the
  // returned function removes it; an error when no random bytes can be drawn.
  Result<std::pair<CancelPair, std::function<void()>>> add(Upstream upstream);
  // Cancels the real query behind a pair a client was given; an unknown pair
  // changes nothing. The table's mutex is not held while the real server is
  // reached.
  void forward(std::uint32_t pid, std::string_view secret);

 private:
  std::mutex mu_;
  std::map<std::string, Upstream> by_id_;
};

}  // namespace morvalix::vault::proxy
