// The proxy served on a loopback port: raw-socket clients for the startup
// phase and the opening limits, libpq clients against a PostgreSQL server
// started for these tests for the sessions, refusals and cancels.
#include "server/internal/vault/proxy/serve.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "server/internal/vault/proxy/upstream.h"
#include "server/internal/vault/proxy/wire.h"
#include "tests/support/postgres.h"

namespace morvalix::vault::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Postgres;

constexpr const char* kKey = "k3y-0123456789abcdef";

class FakeVault final : public Vault {
 public:
  std::map<std::string, Secret> entries;
  Result<Secret> Resolve(const std::string& id) override {
    auto it = entries.find(id);
    if (it == entries.end()) return fail(ErrMissing);
    return it->second;
  }
};

int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything the proxy sends until it closes the connection (or `limit`).
std::string drain(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out + "<open>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return out + "<open>";
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string ssl_request() { return be32(8) + be32(kSSLRequestCode); }

std::string startup_message(const std::string& user) {
  std::string body = be32(kProtocol3) + "user" + '\0' + user + '\0' + '\0';
  return be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

void send_all(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

class ProxyServe : public ::testing::Test {
 protected:
  void start(Options o = {}) {
    vault = std::make_shared<FakeVault>();
    auto p = Serve(Context::Background(), "127.0.0.1:0", vault, o);
    ASSERT_TRUE(p) << p.error().message();
    proxy = std::move(*p);
    port = port_of(proxy->address());
  }
  void TearDown() override { proxy.reset(); }
  std::shared_ptr<FakeVault> vault;
  std::unique_ptr<Proxy> proxy;
  int port = 0;
};

TEST_F(ProxyServe, StartupPhaseOfRawClients) {
  start();
  const std::string refusal = ErrorResponse(kCodeAuth, kMsgAuth);
  struct Case {
    std::string name, sent, answer;
  } cases[] = {
      // An unknown id is refused before any authentication request.
      {"plain startup, unknown id", startup_message("db-000000000000"), refusal},
      {"one SSLRequest, then plain", ssl_request() + startup_message("db-000000000000"), "N" + refusal},
      {"two SSLRequests, then plain", ssl_request() + ssl_request() + startup_message("db-000000000000"),
       "NN" + refusal},
      {"three SSLRequests", ssl_request() + ssl_request() + ssl_request(), "NNN"},
      {"GSSENCRequest", be32(8) + be32(kGSSENCRequestCode) + startup_message("x"), "N" + refusal},
      {"not a startup message", std::string("Q\0\0\0\x08sel", 8), ""},
      {"a 10 MiB length", be32(10u << 20) + be32(kProtocol3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(port);
    send_all(fd, c.sent);
    EXPECT_EQ(drain(fd), c.answer);
    ::close(fd);
  }
}

TEST_F(ProxyServe, SilentClientsAreClosed) {
  start(Options{.opening = 300ms, .startup = 5s, .max_opening = 2, .vetted_share = 0});
  const int a = dial(port), b = dial(port);
  std::this_thread::sleep_for(50ms);
  // A third connection while two are still silent takes the oldest one's
  // slot: that one is closed at once, the newer one stays.
  const int c = dial(port);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(a, 200ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  // The silent ones left end at the opening deadline.
  EXPECT_EQ(drain(b, 2s), "");
  EXPECT_EQ(drain(c, 2s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  for (int fd : {a, b, c}) ::close(fd);
  // With the opening slots free again a client is served.
  const int d = dial(port);
  send_all(d, startup_message("nobody"));
  EXPECT_EQ(drain(d), ErrorResponse(kCodeAuth, kMsgAuth));
  ::close(d);
}

// A client that sent part of its startup packet and stops is cut at the
// startup deadline, well before the opening one; a connection that has
// spoken is never evicted, so with every slot held by speakers a new one
// is closed on accept.
TEST_F(ProxyServe, StartupDeadlineAndSpeakersKeepTheirSlots) {
  vault = std::make_shared<FakeVault>();
  vault->entries["db-eeeeeeeeeeee"] = Secret{"postgres://app:pw@127.0.0.1:1/app", "", kKey};
  auto p = Serve(Context::Background(), "127.0.0.1:0", vault,
                 Options{.opening = 10s, .startup = 300ms, .max_opening = 2, .vetted_share = 0});
  ASSERT_TRUE(p);
  proxy = std::move(*p);
  port = port_of(proxy->address());
  const int half = dial(port);
  send_all(half, be32(100));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(half, 3s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ::close(half);

  // Two clients waiting for the password prompt's answer hold both slots.
  const int a = dial(port), b = dial(port);
  for (int fd : {a, b}) send_all(fd, startup_message("db-eeeeeeeeeeee"));
  const std::string ask = AuthenticationCleartextPassword();
  for (int fd : {a, b}) {
    std::string got(ask.size(), '\0');
    ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), ssize_t(ask.size()));
    EXPECT_EQ(got, ask);
  }
  const int c = dial(port);
  EXPECT_EQ(drain(c, 1s), "");
  EXPECT_EQ(drain(a, 200ms), "<open>");
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(ProxyServe, CloseStopsAccepting) {
  start();
  proxy->close();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(ProxyServeListen, TakenPortIsAnError) {
  auto first = Serve(Context::Background(), "127.0.0.1:0", std::make_shared<FakeVault>());
  ASSERT_TRUE(first);
  auto second = Serve(Context::Background(), (*first)->address(), std::make_shared<FakeVault>());
  EXPECT_FALSE(second);
  EXPECT_FALSE(Serve(Context::Background(), "not an address", std::make_shared<FakeVault>()));
  EXPECT_FALSE(Serve(Context::Background(), "localhost:0", std::make_shared<FakeVault>()));
}

// Only loopback addresses are listened on; every other one is refused
// before a socket is made, so nothing on the network reaches the proxy.
TEST(ProxyServeListen, OnlyLoopbackAddresses) {
  struct Case {
    std::string addr;
    bool listens;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},   {"127.0.0.2:0", true},      {"[::1]:0", true},
      {"0.0.0.0:0", false},    {"[::]:0", false},          {"[::ffff:127.0.0.1]:0", false},
      {"192.0.2.1:0", false},  {"10.0.0.1:0", false},
  };
  for (const auto& c : cases) {
    auto p = Serve(Context::Background(), c.addr, std::make_shared<FakeVault>());
    EXPECT_EQ(p.has_value(), c.listens) << c.addr;
    if (!c.listens && !p) {
      EXPECT_EQ(p.error().message(), "refusing non-loopback address \"" + c.addr + "\"") << c.addr;
    }
  }
}

// The server's stop source ends the accept loop; the proxy closes cleanly
// afterwards.
TEST(ProxyServeListen, ContextEndStopsAccepting) {
  auto [ctx, cancel] = Context::Background().with_cancel();
  auto p = Serve(ctx, "127.0.0.1:0", std::make_shared<FakeVault>());
  ASSERT_TRUE(p);
  const int port = port_of((*p)->address());
  cancel();
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
  }
  EXPECT_TRUE(refused);
  (*p)->close();
}

class ProxySessions : public ProxyServe {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server = Postgres::Start(&why, true).release();
    if (server == nullptr) reason = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server == nullptr) return Postgres::unavailable(*reason);
    start();
    vault->entries["db-dddddddddddd"] = Secret{server->url() + "?sslmode=require", "", kKey};
    vault->entries["db-aaaaaaaaaaaa"] = Secret{server->url() + "?sslmode=disable", "", kKey};
    vault->entries["db-bbbbbbbbbbbb"] = Secret{"just some words", "", kKey};
    vault->entries["db-abcabcabcabc"] = Secret{"mysql://app:pw@127.0.0.1:1/app", "", kKey};
    // Port 1: nothing listens there.
    vault->entries["db-cccccccccccc"] = Secret{"postgres://app:pw@127.0.0.1:1/app?sslmode=disable", "", kKey};
  }
  PGconn* connect(const std::string& user, const std::string& password, const std::string& extra = "") {
    const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user + " password='" + password +
                            "' dbname=app sslmode=disable connect_timeout=15 " + extra;
    return PQconnectdb(dsn.c_str());
  }
  static std::string one(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                          ? std::string(PQgetvalue(r, 0, 0))
                          : std::string("<error> ") + PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }
  static Postgres* server;
  static std::string* reason;
};

Postgres* ProxySessions::server = nullptr;
std::string* ProxySessions::reason = nullptr;

// The real session plain and over TLS ("require"): the client's own
// connection to the proxy is plain either way.
TEST_F(ProxySessions, KeyOpensTheRealSession) {
  for (const auto& [entry, tls] : {std::pair{"db-aaaaaaaaaaaa", "f"}, std::pair{"db-dddddddddddd", "t"}}) {
    SCOPED_TRACE(entry);
    PGconn* c = connect(entry, kKey, "application_name=x");
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    EXPECT_EQ(one(c, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()"),
              tls == std::string("t") ? "true" : "false");
    EXPECT_EQ(one(c, "select current_user"), "app");
    EXPECT_EQ(one(c, "select current_setting('application_name')"), "x");
    // The greeting replayed the real server's parameters.
    EXPECT_NE(PQparameterStatus(c, "server_version"), nullptr);
    EXPECT_STREQ(PQparameterStatus(c, "application_name"), "x");
    // A transaction passes through the splice untouched.
    EXPECT_EQ(one(c, "begin; select 41 + 1"), "42");
    EXPECT_EQ(PQtransactionStatus(c), PQTRANS_INTRANS);
    PQclear(PQexec(c, "rollback"));
    // A bigger reply than one copy buffer.
    EXPECT_EQ(one(c,
                  "select length(string_agg(md5(g::text), '')) from "
                  "generate_series(1, 5000) g"),
              "160000");
    // And as much the other way.
    const std::string big = "select length('" + std::string(100000, 'y') + "')";
    EXPECT_EQ(one(c, big.c_str()), "100000");
    PQfinish(c);
  }
}

// Silent connections beyond the slots push out the oldest silent ones
// instead of locking real clients out.
TEST_F(ProxySessions, SilentFloodLeavesRoomForLogins) {
  std::vector<int> silent;
  for (int i = 0; i < 70; ++i) silent.push_back(dial(port));
  std::this_thread::sleep_for(100ms);
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    PGconn* c = connect("db-aaaaaaaaaaaa", kKey);
    if (PQstatus(c) == CONNECTION_OK && one(c, "select 1") == "1") ++served;
    PQfinish(c);
  }
  EXPECT_EQ(served, 10);
  for (int fd : silent) ::close(fd);
}

TEST_F(ProxySessions, Refusals) {
  struct Case {
    std::string name, user, password;
    std::string_view message;
  } cases[] = {
      {"wrong key", "db-aaaaaaaaaaaa", "nope", kMsgAuth},
      {"key prefix", "db-aaaaaaaaaaaa", std::string(kKey).substr(0, 5), kMsgAuth},
      {"key and more", "db-aaaaaaaaaaaa", std::string(kKey) + "x", kMsgAuth},
      {"unknown id", "db-999999999999", kKey, kMsgAuth},
      {"not a postgres address", "db-bbbbbbbbbbbb", kKey, kMsgNoAddress},
      {"a mysql address", "db-abcabcabcabc", kKey, kMsgNoAddress},
      {"real server down", "db-cccccccccccc", kKey, ErrUnreachable.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    PGconn* conn = connect(c.user, c.password);
    EXPECT_EQ(PQstatus(conn), CONNECTION_BAD);
    EXPECT_NE(std::string(PQerrorMessage(conn)).find("FATAL:  " + std::string(c.message)), std::string::npos)
        << PQerrorMessage(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
    PQfinish(conn);
  }
}

// libpq never sends an empty password, so a raw client does.
TEST_F(ProxySessions, EmptyPasswordIsRefused) {
  const int fd = dial(port);
  send_all(fd, startup_message("db-aaaaaaaaaaaa"));
  std::string ask(9, '\0');
  ASSERT_EQ(::recv(fd, ask.data(), ask.size(), MSG_WAITALL), 9);
  EXPECT_EQ(ask, AuthenticationCleartextPassword());
  send_all(fd, std::string("p\0\0\0\x05\0", 6));
  EXPECT_EQ(drain(fd), ErrorResponse(kCodeAuth, kMsgAuth));
  ::close(fd);
}

TEST_F(ProxySessions, CancelReachesTheRealSession) {
  for (const char* entry : {"db-aaaaaaaaaaaa", "db-dddddddddddd"}) {
    SCOPED_TRACE(entry);
    PGconn* c = connect(entry, kKey);
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    ASSERT_EQ(PQsendQuery(c, "select pg_sleep(30)"), 1);
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    PGcancel* cancel = PQgetCancel(c);
    char err[256];
    EXPECT_EQ(PQcancel(cancel, err, sizeof err), 1) << err;
    PQfreeCancel(cancel);
    PGresult* r = PQgetResult(c);
    ASSERT_NE(r, nullptr);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state == nullptr ? "" : state, "57014");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    PQclear(r);
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
    PQfinish(c);
  }
}

// Real roles that log in with an MD5 password or without one.
TEST_F(ProxySessions, Md5AndTrustRoles) {
  server->psql("SET password_encryption = 'md5'; CREATE ROLE m LOGIN PASSWORD 'md5-pw'; CREATE ROLE t LOGIN",
               "postgres");
  server->allow("host all m 127.0.0.1/32 md5");
  server->allow("host all t 127.0.0.1/32 trust");
  const std::string base = "@127.0.0.1:" + std::to_string(server->port()) + "/app?sslmode=disable";
  vault->entries["db-eeeeeeeeeeee"] = Secret{"postgres://m:md5-pw" + base, "", kKey};
  vault->entries["db-ffffffffffff"] = Secret{"postgres://t" + base, "", kKey};
  for (const auto& [entry, role] : {std::pair{"db-eeeeeeeeeeee", "m"}, std::pair{"db-ffffffffffff", "t"}}) {
    SCOPED_TRACE(entry);
    PGconn* c = connect(entry, kKey);
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    EXPECT_EQ(one(c, "select current_user"), role);
    PQfinish(c);
  }
}

TEST_F(ProxySessions, DatabaseChosenAndReplicationNotPassed) {
  server->psql("CREATE DATABASE other", "postgres");
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) +
                          " user=db-aaaaaaaaaaaa dbname=other sslmode=disable replication=database password=" + kKey;
  PGconn* c = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  EXPECT_EQ(one(c, "select current_database()"), "other");
  // An ordinary session: a replication one would be listed with its sender.
  EXPECT_EQ(one(c, "select count(*) from pg_stat_replication"), "0");
  EXPECT_EQ(one(c, "select backend_type from pg_stat_activity where pid = pg_backend_pid()"), "client backend");
  PQfinish(c);
}

// The real server ends the session while the client keeps its connection:
// the client sees the end of the stream, and the proxy then waits for the
// client without burning a core.
// Closing the proxy ends the sessions it serves, a silent opening one and a
// spliced one alike, and waits for them: none outlives the vault it reads.
TEST_F(ProxySessions, CloseEndsOpenSessionsAndWaitsForThem) {
  PGconn* c = connect("db-aaaaaaaaaaaa", kKey);
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  ASSERT_EQ(one(c, "select 1"), "1");
  const int silent = dial(port);
  std::this_thread::sleep_for(100ms);  // accepted, still opening
  const auto t0 = std::chrono::steady_clock::now();
  proxy->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(drain(silent), "");
  ::close(silent);
  EXPECT_TRUE(one(c, "select 1").starts_with("<error>"));
  PQfinish(c);
  proxy.reset();
  EXPECT_EQ(vault.use_count(), 1) << "no session keeps the vault";
}

TEST_F(ProxySessions, RealServerClosingFirstEndsTheClientStream) {
  // A raw client: libpq would close its socket on the server's end.
  const int fd = dial(port);
  send_all(fd, startup_message("db-aaaaaaaaaaaa"));
  std::string ask(9, '\0');
  ASSERT_EQ(::recv(fd, ask.data(), ask.size(), MSG_WAITALL), 9);
  const std::string pw = std::string(kKey) + '\0';
  send_all(fd, "p" + be32(static_cast<std::uint32_t>(pw.size() + 4)) + pw);
  const std::string sql = std::string("select pg_terminate_backend(pg_backend_pid())") + '\0';
  send_all(fd, "Q" + be32(static_cast<std::uint32_t>(sql.size() + 4)) + sql);
  // The greeting and the server's FATAL, then the end of the stream.
  const std::string got = drain(fd);
  EXPECT_NE(got.find("57P01"), std::string::npos);
  EXPECT_FALSE(got.ends_with("<open>"));
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu() - before, 200ms);
  ::close(fd);
}

// A made-up pair, and the pair of a session that has ended.
TEST_F(ProxySessions, CancelWithAnotherPairChangesNothing) {
  PGconn* ended = connect("db-aaaaaaaaaaaa", kKey);
  ASSERT_EQ(PQstatus(ended), CONNECTION_OK) << PQerrorMessage(ended);
  PGcancel* stale = PQgetCancel(ended);
  PQfinish(ended);
  PGconn* c = connect("db-aaaaaaaaaaaa", kKey);
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  ASSERT_EQ(PQsendQuery(c, "select pg_sleep(1.5), 'done'"), 1);
  std::this_thread::sleep_for(200ms);
  const int fd = dial(port);
  send_all(fd, be32(16) + be32(kCancelRequestCode) + be32(12345) + be32(678));
  EXPECT_EQ(drain(fd), "");
  ::close(fd);
  char err[256];
  EXPECT_EQ(PQcancel(stale, err, sizeof err), 1) << err;
  PQfreeCancel(stale);
  PGresult* r = PQgetResult(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  PQclear(r);
  while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  PQfinish(c);
}

}  // namespace
}  // namespace morvalix::vault::proxy
