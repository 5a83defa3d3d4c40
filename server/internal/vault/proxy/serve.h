// The vault proxy's listener and sessions: a client presents a vault entry's
// id and proxy key, the proxy opens its own session to the real database
// and from the greeting on copies bytes both ways. Everything runs on the
// proxy's own network thread (one io_context, run by a loop that polls
// briefly before it sleeps, so a query's answer is passed on without a
// wake-up): one coroutine accepts until the proxy is closed or its context
// ends, and each client connection is one coroutine on a strand of its own
// (its copy loops too). The vault's keyring read and the SCRAM key
// derivation run on the proxy's own handler pool, never on that thread.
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
  // Bounds the wait for the startup packet: a client that means to log in
  // sends it at once.
  std::chrono::milliseconds startup{5'000};
  // Connections opening at once, so silent clients cannot hold the server's
  // descriptors. When the slots are full a new connection takes the one of
  // the oldest connection still without its startup packet, else it is
  // closed on accept.
  std::size_t max_opening = 64;
  // Of those, the slots only connections that named a known vault entry
  // may take: a flood of strangers still leaves a real client room.
  std::size_t vetted_share = 16;
};

class Proxy {
 public:
  struct State;
  struct Loop;
  Proxy(std::unique_ptr<Loop> loop, std::shared_ptr<State> state, std::string address);
  // Closes the listener and ends the sessions still open, waiting for them,
  // then stops the proxy's thread (never call it on that thread).
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The bound address as host:port ("127.0.0.1:7337", "[::1]:7337").
  const std::string& address() const { return address_; }
  void close();

 private:
  // First, so it goes last: ending the context destroys whatever coroutine
  // frames it still holds, and with them the last hold on the state.
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<State> state_;
  std::string address_;
};

// Listens on TCP at `addr` (a literal loopback IP address, 127.0.0.0/8 or
// ::1, and a port; any other is refused with "refusing non-loopback address
// %q") and accepts on
// the proxy's own thread until `ctx` ends or the proxy is closed. A listen
// error is returned and nothing is started.
Result<std::unique_ptr<Proxy>> Serve(const Context& ctx, const std::string& addr, std::shared_ptr<Vault> vault,
                                     Options options = {});

}  // namespace morvalix::vault::proxy
