// The proxy's side of a real PostgreSQL session: the project's own protocol 3
// client on Asio, so the proxy keeps what a client library would hide (the
// real cancel secret, every ParameterStatus, the TLS state). `Connect` runs
// the startup (TLS as the address's "sslmode" asks, then cleartext, MD5 or
// SCRAM-SHA-256) up to ReadyForQuery; the session is then a byte stream the
// proxy copies over. A session is used on its executor only (a strand):
// one read and one write may be outstanding at once, as a splice needs.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "server/internal/vault/proxy/wire.h"

namespace morvalix::vault::proxy {

namespace asio = boost::asio;

// How long the real server may take to accept a session, and a cancel.
inline constexpr std::chrono::seconds kConnectTimeout{10};

inline constexpr Sentinel ErrUnreachable{"Halvorek could not reach the database behind this vault line"};

// Runs blocking work (the SCRAM key derivation) off the I/O threads: it is
// handed a job and runs it on a thread of its own.
using Blocking = std::function<void(std::function<void()>)>;

// Runs `job` through `blocking` and resumes on the coroutine's executor.
template <class R>
asio::awaitable<R> OffIo(const Blocking& blocking, std::function<R()> job) {
  std::optional<R> out;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto completion) {
        auto done = std::make_shared<decltype(completion)>(std::move(completion));
        blocking([&out, &job, done, ex]() mutable {
          out.emplace(job());
          asio::post(ex, std::move(*done));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// Closes a socket when its time is up, unless the limit was destroyed
// first; on the socket's strand, so it never races the socket's own steps.
class SocketLimit {
 public:
  SocketLimit(asio::any_io_executor ex, asio::ip::tcp::socket& s, std::chrono::steady_clock::duration d)
      : timer_(ex, d) {
    timer_.async_wait([off = off_, sock = &s](const boost::system::error_code& ec) {
      if (ec || *off) return;
      boost::system::error_code ignored;
      sock->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
    });
  }
  ~SocketLimit() {
    *off_ = true;
    timer_.cancel();
  }
  SocketLimit(const SocketLimit&) = delete;
  SocketLimit& operator=(const SocketLimit&) = delete;

 private:
  std::shared_ptr<bool> off_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

// Where and how the real server is reached: the address's host and port and
// its TLS settings, kept for the session's cancel requests.
struct Endpoint {
  std::string host;
  std::uint16_t port = 5432;
  // The TLS context of the session's handshake (verification as "sslmode"
  // asks); null for a plain session.
  std::shared_ptr<asio::ssl::context> tls;
  // The name checked against the certificate ("verify-full"), empty for none.
  std::string verify_name;
};

class RealSession {
 public:
  using Socket = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<Socket&>;

  explicit RealSession(Socket socket) : socket_(std::move(socket)) {}
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  // The session's bytes after ReadyForQuery. Reads end with an error code
  // at the end of the stream (asio::error::eof, or a truncated TLS stream).
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec);
  asio::awaitable<void> write(asio::const_buffer b, boost::system::error_code& ec);
  // Ends the sending direction; the receiving one stays open.
  void close_write();
  // Ends both directions at once and makes pending reads and writes fail.
  void close();

  bool uses_tls() const { return tls_ != nullptr; }
  std::uint32_t pid() const { return pid_; }
  const std::string& secret() const { return secret_; }
  const Endpoint& endpoint() const { return endpoint_; }
  // The parameter statuses the real server reported, in its order.
  const std::vector<std::pair<std::string, std::string>>& parameters() const { return params_; }
  // 'I', 'T' or 'E', as ReadyForQuery carries it.
  char transaction_status() const { return status_; }

 private:
  friend struct Opening;
  Socket socket_;
  std::unique_ptr<Tls> tls_;
  Endpoint endpoint_;
  std::uint32_t pid_ = 0;
  std::string secret_;
  std::vector<std::pair<std::string, std::string>> params_;
  char status_ = 'I';
};

// Opens a real session for a client's StartupMessage: the real address's own
// host, port, user, password, database and TLS mode; the client's "database"
// when it names one; every other client parameter but "user", "database" and
// "replication" as a run-time parameter. Within kConnectTimeout, or
// ErrUnreachable (the server's own message is not passed on: it may name the
// real user). Runs on `ex`, which the session keeps.
asio::awaitable<Result<std::unique_ptr<RealSession>>> Connect(asio::strand<asio::any_io_executor> ex,
                                                              std::string real_dsn, Startup client,
                                                              Blocking blocking);

// Cancels the running query of the session with `pid` and `secret` on the
// real server: dialled within kConnectTimeout, TLS when the session used it,
// then the CancelRequest. Reports nothing.
asio::awaitable<void> Cancel(asio::any_io_executor ex, Endpoint endpoint, std::uint32_t pid, std::string secret);

}  // namespace morvalix::vault::proxy
