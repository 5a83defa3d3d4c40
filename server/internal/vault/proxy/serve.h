// The vault proxy's listener and sessions: a client presents a vault entry's
// id and proxy key, the proxy opens its own session to the real database
// and from the greeting on copies bytes both ways. Every client connection
// gets a thread of its own (the real session is libpq's, whose calls and TLS
// state are blocking ones); one thread accepts until the proxy is closed or
// its context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/vault/vault.h"

namespace morvalix::vault::proxy {

inline constexpr Sentinel ErrTooManyEncryption{"too many encryption requests"};

inline constexpr std::string_view kCodeAuth = "28P01";
inline constexpr std::string_view kMsgAuth = "password authentication failed for this Halvorek vault line";
inline constexpr std::string_view kCodeNoAddress = "28000";
inline constexpr std::string_view kMsgNoAddress = "the vault line has no Postgres address";
inline constexpr std::string_view kCodeUnreachable = "08006";

// The vault as the proxy sees it.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual Result<Secret> Resolve(const std::string& id) = 0;
};

class VaultOf final : public Vault {
 public:
  explicit VaultOf(std::shared_ptr<vault::Vault> v) : v_(std::move(v)) {}
  Result<Secret> Resolve(const std::string& id) override { return v_->Resolve(id); }

 private:
  std::shared_ptr<vault::Vault> v_;
};

struct Options {
  // Bounds a connection's whole opening phase; a spliced session has none.
  std::chrono::milliseconds opening{30'000};
  // Connections still opening beyond this are closed on accept, so silent
  // clients cannot hold the server's descriptors.
  std::size_t max_opening = 64;
};

class Proxy {
 public:
  struct State;
  Proxy(std::shared_ptr<State> state, std::string address);
  // Closes the listener and ends the sessions still open, waiting for them.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The bound address as host:port ("127.0.0.1:7337", "[::1]:7337").
  const std::string& address() const { return address_; }
  void close();

 private:
  std::shared_ptr<State> state_;
  std::string address_;
};

// Listens on TCP at `addr` (a literal IP address and port) and accepts until
// `ctx` ends or the proxy is closed. A listen error is returned and nothing
// is started.
Result<std::unique_ptr<Proxy>> Serve(const Context& ctx, const std::string& addr, std::shared_ptr<Vault> vault,
                                     Options options = {});

}  // namespace morvalix::vault::proxy
