// The proxy's side of a real PostgreSQL session: opened through libpq with
// the real address from the vault, then handed over as a raw connection (the
// socket, and libpq's TLS state when the session uses TLS) that the proxy
// copies bytes over. The session object owns the libpq handle and closes it
// in its destructor; it is used from its proxy session's task only.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "server/internal/vault/proxy/wire.h"

namespace morvalix::vault::proxy {

// How long the real server may take to accept a session.
inline constexpr int kConnectTimeoutSeconds = 10;

inline constexpr Sentinel ErrUnreachable{"Halvorek could not reach the database behind this vault line"};

class RealSession {
 public:
  explicit RealSession(PGconn* conn);
  ~RealSession();
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  // The connection's socket and, for a TLS session, libpq's OpenSSL handle
  // (an SSL*) that reads and writes must go through; null without TLS.
  int socket() const;
  void* tls() const;
  // The parameter statuses the real server reported.
  const std::vector<std::pair<std::string, std::string>>& parameters() const { return params_; }
  // 'I', 'T' or 'E', as ReadyForQuery carries it.
  char transaction_status() const;
  // Cancels the session's running query on the real server; nothing is reported.
  void cancel() const;

 private:
  PGconn* conn_;
  PGcancel* cancel_;
  std::vector<std::pair<std::string, std::string>> params_;
};

// Opens a real session for a client's StartupMessage: the real address's own
// TLS mode, user, password, host, port and database; the client's "database"
// when it names one; every other client parameter but "user", "database" and
// "replication" as a run-time parameter. ErrUnreachable when the server
// cannot be reached or refuses the session (the server's message is not
// passed on: it may name the real user).
Result<std::unique_ptr<RealSession>> Connect(const std::string& real_dsn, const Startup& client);

}  // namespace morvalix::vault::proxy
