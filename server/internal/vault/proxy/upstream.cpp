#include "server/internal/vault/proxy/upstream.h"

#include <optional>
#include <string_view>

#include "server/internal/dbtool/conninfo.h"

namespace morvalix::vault::proxy {
namespace {

// The run-time parameters a server reports to its clients (GUC_REPORT in
// PostgreSQL 15); libpq keeps their values but cannot list them.
constexpr std::string_view kReported[] = {
    "application_name", "client_encoding",   "DateStyle",      "default_transaction_read_only",
    "in_hot_standby",   "integer_datetimes", "IntervalStyle",  "is_superuser",
    "server_encoding",  "server_version",    "session_authorization", "standard_conforming_strings",
    "TimeZone",
};

bool passed_on(std::string_view name) { return name != "user" && name != "database" && name != "replication"; }

// One "-c name=value" of the options keyword: blanks and backslashes in it
// are escaped, as the server splits the options at blanks.
std::string option(std::string_view name, std::string_view value) {
  std::string out = "-c ";
  for (std::string_view part : {name, std::string_view("="), value}) {
    for (char c : part) {
      if (c == ' ' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace

RealSession::RealSession(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {
  for (std::string_view name : kReported) {
    const std::string n(name);
    if (const char* v = PQparameterStatus(conn_, n.c_str())) params_.emplace_back(n, v);
  }
}

RealSession::~RealSession() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

int RealSession::socket() const { return PQsocket(conn_); }

void* RealSession::tls() const { return PQsslInUse(conn_) ? PQsslStruct(conn_, "OpenSSL") : nullptr; }

char RealSession::transaction_status() const {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_INTRANS: return 'T';
    case PQTRANS_INERROR: return 'E';
    default: return 'I';
  }
}

void RealSession::cancel() const {
  if (cancel_ == nullptr) return;
  char err[256];
  PQcancel(cancel_, err, sizeof err);
}

Result<std::unique_ptr<RealSession>> Connect(const std::string& real_dsn, const Startup& client) {
  const std::string db = client.param("database");
  // The client's database takes the place of the address's own.
  std::vector<std::string_view> drop;
  if (!db.empty()) drop.emplace_back("dbname");
  std::optional<dbtool::ConnInfo> info = dbtool::parse_conninfo(real_dsn, drop);
  if (!info) return fail(ErrUnreachable);
  if (!db.empty()) info->add("dbname", db);
  std::string& options = info->options;
  for (const auto& [name, value] : client.params) {
    if (!passed_on(name)) continue;
    if (!options.empty()) options += ' ';
    options += option(name, value);
  }
  if (!options.empty()) info->add("options", options);
  info->add("connect_timeout", std::to_string(kConnectTimeoutSeconds));
  const std::vector<const char*> kp = info->keywords(), vp = info->values();
  PGconn* conn = PQconnectdbParams(kp.data(), vp.data(), 0);
  if (conn == nullptr) return fail(ErrUnreachable);
  // Idle and in step: the handshake ended with ReadyForQuery and nothing is
  // pending, so the raw connection can be handed over.
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE || PQisBusy(conn)) {
    PQfinish(conn);
    return fail(ErrUnreachable);
  }
  return std::make_unique<RealSession>(conn);
}

}  // namespace morvalix::vault::proxy
