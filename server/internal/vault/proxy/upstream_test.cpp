// Real sessions opened by the proxy's own client against a PostgreSQL server
// started for these tests (TLS on, SCRAM logins), then used over their byte
// streams as the proxy uses them once the greeting is done.
#include "server/internal/vault/proxy/upstream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "server/internal/httpapi/server/handler_pool.h"
#include "server/internal/httpapi/server/network_io.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/postgres.h"

namespace morvalix::vault::proxy {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::Postgres;

struct Message {
  char type = 0;
  std::string body;
};

asio::awaitable<bool> read_exact(RealSession& s, char* p, std::size_t n) {
  while (n > 0) {
    boost::system::error_code ec;
    const std::size_t got = co_await s.read_some(asio::buffer(p, n), ec);
    if (ec) co_return false;
    p += got;
    n -= got;
  }
  co_return true;
}

// The messages of one simple query, up to and with its ReadyForQuery.
asio::awaitable<std::vector<Message>> simple_query(RealSession& s, std::string sql) {
  std::string q = "Q";
  const auto len = static_cast<std::uint32_t>(4 + sql.size() + 1);
  q += {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
  q += sql;
  q += '\0';
  boost::system::error_code ec;
  co_await s.write(asio::buffer(q), ec);
  std::vector<Message> out;
  while (!ec) {
    char head[5];
    if (!co_await read_exact(s, head, 5)) break;
    auto n = BodyLength(std::string_view(head, 5), 1 << 20);
    if (!n) break;
    Message m{head[0], std::string(*n, '\0')};
    if (!co_await read_exact(s, m.body.data(), *n)) break;
    out.push_back(m);
    if (m.type == 'Z') break;
  }
  co_return out;
}

// The first column of the first DataRow.
std::string first_value(const std::vector<Message>& ms) {
  for (const Message& m : ms) {
    if (m.type != 'D' || m.body.size() < 6) continue;
    const std::string_view b = m.body;
    const auto len = (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 24) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(b[4])) << 8) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[5]));
    return std::string(b.substr(6, len));
  }
  return "<no row>";
}

bool has_code(const std::vector<Message>& ms, const std::string& code) {
  for (const Message& m : ms) {
    if (m.type == 'E' && m.body.find("C" + code + '\0') != std::string::npos) return true;
  }
  return false;
}

class Upstream : public ::testing::Test {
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
  }
  static Startup client(std::vector<std::pair<std::string, std::string>> params) {
    Startup s;
    s.params = std::move(params);
    return s;
  }
  // Runs `a` on a strand of the network and waits for its result.
  template <class T>
  T run(std::function<asio::awaitable<T>(asio::strand<asio::any_io_executor>)> a) {
    auto strand = asio::make_strand(asio::any_io_executor(httpserver::io_of(net).get_executor()));
    return asio::co_spawn(strand, a(strand), asio::use_future).get();
  }
  std::unique_ptr<RealSession> connect(const std::string& dsn, const Startup& c) {
    auto r = run<Result<std::unique_ptr<RealSession>>>(
        [&](auto strand) { return Connect(strand, dsn, c, blocking); });
    if (!r) {
      last_error = r.error().message();
      EXPECT_TRUE(r.error().is(ErrUnreachable)) << last_error;
      return nullptr;
    }
    return std::move(*r);
  }
  std::vector<Message> query(RealSession& s, const std::string& sql) {
    return run<std::vector<Message>>([&](auto) { return simple_query(s, sql); });
  }
  std::string base(const std::string& user_pw) const {
    return "postgres://" + user_pw + "@127.0.0.1:" + std::to_string(server->port()) + "/app";
  }

  // The network outlives the pool: a pool thread lets go of a finished job
  // after the job has resumed its coroutine on the network.
  httpserver::Network net{2};
  httpserver::HandlerPool pool;
  Blocking blocking = [this](std::function<void()> job) { pool.submit(std::move(job)); };
  std::string last_error;
  static Postgres* server;
  static std::string* reason;
};

Postgres* Upstream::server = nullptr;
std::string* Upstream::reason = nullptr;

TEST_F(Upstream, OpensAnIdleSessionWithTheClientsParameters) {
  auto s = connect(server->url() + "?sslmode=disable", client({{"user", "db-0123456789ab"},
                                                             {"database", "postgres"},
                                                             {"application_name", "two words\\x"},
                                                             {"replication", "database"}}));
  ASSERT_NE(s, nullptr) << last_error;
  EXPECT_EQ(s->transaction_status(), 'I');
  EXPECT_FALSE(s->uses_tls());
  EXPECT_NE(s->pid(), 0u);
  EXPECT_EQ(s->secret().size(), 4u);
  std::map<std::string, std::string> params(s->parameters().begin(), s->parameters().end());
  EXPECT_EQ(params["application_name"], "two words\\x");
  EXPECT_FALSE(params["server_version"].empty());
  EXPECT_EQ(params["client_encoding"], "UTF8");

  // In the client's database, as the address's user, an ordinary session
  // (a "replication" passed on would have made it a walsender), and the
  // real pid is the one the server gave.
  auto rows = query(*s, "select current_database() || ' ' || current_user || ' ' || "
                        "(select backend_type from pg_stat_activity where pid = pg_backend_pid()) || ' ' || "
                        "pg_backend_pid()");
  EXPECT_EQ(first_value(rows), "postgres app client backend " + std::to_string(s->pid()));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().type, 'Z');
}

// Each sslmode against a server that offers TLS; the session's own view in
// pg_stat_ssl tells whether it is encrypted.
TEST_F(Upstream, TlsAsTheAddressAsks) {
  const std::string cert = server->certificate();
  struct Case {
    std::string name, query;
    bool opens, tls;
  } cases[] = {
      {"disable", "sslmode=disable", true, false},
      {"allow (plain is accepted)", "sslmode=allow", true, false},
      {"prefer", "sslmode=prefer", true, true},
      {"no sslmode is prefer", "", true, true},
      {"require", "sslmode=require", true, true},
      {"verify-ca", "sslmode=verify-ca&sslrootcert=" + cert, true, true},
      {"verify-full", "sslmode=verify-full&sslrootcert=" + cert, true, true},
      {"verify-ca, another root", "sslmode=verify-ca&sslrootcert=system", false, false},
      {"verify-ca, no root file", "sslmode=verify-ca&sslrootcert=/nonexistent/root.crt", false, false},
      {"unknown mode", "sslmode=sometimes", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(server->url() + "?" + c.query, client({{"user", "db-0123456789ab"}}));
    ASSERT_EQ(s != nullptr, c.opens) << last_error;
    if (!s) continue;
    EXPECT_EQ(s->uses_tls(), c.tls);
    EXPECT_EQ(s->endpoint().tls != nullptr, c.tls);
    EXPECT_EQ(first_value(query(*s, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()")),
              c.tls ? "true" : "false");
  }
  // The certificate names 127.0.0.1, not "localhost".
  const std::string by_name = "postgres://app:"s + Postgres::kPassword + "@localhost:" +
                              std::to_string(server->port()) + "/app?sslmode=verify-full&sslrootcert=" + cert;
  EXPECT_EQ(connect(by_name, client({})), nullptr);
}

// Roles the server refuses without TLS, and with it: "allow" tries TLS
// after a refused plain session, "prefer" a plain one after a refused TLS
// session; "disable" and "require" try once.
TEST_F(Upstream, AllowAndPreferFallBack) {
  server->psql("CREATE ROLE tlsonly LOGIN PASSWORD 'tls-pw'; CREATE ROLE plainonly LOGIN PASSWORD 'plain-pw'",
               "postgres");
  server->allow("hostnossl all tlsonly 127.0.0.1/32 reject");
  server->allow("hostssl all plainonly 127.0.0.1/32 reject");
  struct Case {
    std::string user_pw, mode;
    bool opens, tls;
  } cases[] = {
      {"tlsonly:tls-pw", "allow", true, true},       {"tlsonly:tls-pw", "disable", false, false},
      {"plainonly:plain-pw", "prefer", true, false}, {"plainonly:plain-pw", "require", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_pw + " " + c.mode);
    auto s = connect(base(c.user_pw) + "?sslmode=" + c.mode, client({}));
    ASSERT_EQ(s != nullptr, c.opens) << last_error;
    if (!s) continue;
    EXPECT_EQ(s->uses_tls(), c.tls);
    EXPECT_EQ(first_value(query(*s, "select current_user")), c.user_pw.substr(0, c.user_pw.find(':')));
  }
}

// SCRAM (the suite's user), MD5 and trust roles, plain and over TLS.
TEST_F(Upstream, AuthenticationMethods) {
  server->psql("SET password_encryption = 'md5'; CREATE ROLE um LOGIN PASSWORD 'md5-pw'; CREATE ROLE ut LOGIN",
               "postgres");
  server->allow("host all um 127.0.0.1/32 md5");
  server->allow("host all ut 127.0.0.1/32 trust");
  struct Case {
    std::string user_pw, role;
  } cases[] = {{"app:"s + Postgres::kPassword, "app"}, {"um:md5-pw", "um"}, {"ut", "ut"}};
  for (const auto& c : cases) {
    for (const char* mode : {"disable", "require"}) {
      SCOPED_TRACE(c.role + " " + mode);
      auto s = connect(base(c.user_pw) + "?sslmode=" + mode, client({}));
      ASSERT_NE(s, nullptr) << last_error;
      EXPECT_EQ(first_value(query(*s, "select current_user")), c.role);
    }
  }
}

TEST_F(Upstream, UnreachableOrRefused) {
  const std::string cases[] = {
      base("app:wrong") + "?sslmode=disable",            // wrong password (SCRAM)
      base("app") + "?sslmode=disable",                  // no password for a SCRAM login
      server->url("nodb"),                               // no such database
      "postgres://app:x@127.0.0.1:1/app",                // nothing listens
      "not a dsn",
      "host=/var/run/postgresql user=app dbname=app",    // a socket directory
  };
  for (const std::string& dsn : cases) {
    SCOPED_TRACE(dsn);
    EXPECT_EQ(connect(dsn, client({{"user", "db-0123456789ab"}})), nullptr);
    // The error names neither the address nor the server's words.
    EXPECT_EQ(last_error.find("app"), std::string::npos) << last_error;
  }
  EXPECT_EQ(connect(server->url(), client({{"database", "nodb"}})), nullptr);
}

// A blocking thread may let go of a finished job only after the coroutine
// it resumed has ended and the network is gone: the job must hold nothing of
// the network then (the sanitizer build reports the freed strand service).
TEST(OffIo, AJobLetGoAfterTheNetworkEndedHoldsNoneOfIt) {
  std::function<void()> kept;
  {
    httpserver::Network net{1};
    Blocking keep = [&](std::function<void()> job) {
      job();
      kept = std::move(job);
    };
    auto strand = asio::make_strand(asio::any_io_executor(httpserver::io_of(net).get_executor()));
    auto got = asio::co_spawn(strand, OffIo<int>(keep, [] { return 7; }), asio::use_future);
    EXPECT_EQ(got.get(), 7);
  }
  kept = nullptr;
}

// A server that accepts the connection and never answers is given up within
// the connect limit.
TEST_F(Upstream, SilentServerHitsTheConnectLimit) {
  asio::ip::tcp::acceptor silent(httpserver::io_of(net), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(connect("postgres://app:x@127.0.0.1:" + std::to_string(port) + "/app?sslmode=disable", client({})),
            nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kConnectTimeout - 500ms);
  EXPECT_LT(took, kConnectTimeout + 3s);
}

// A running query is cancelled with the session's real pair, plain and over
// TLS; another pair changes nothing.
TEST_F(Upstream, CancelReachesTheRealSession) {
  for (const char* mode : {"disable", "require"}) {
    SCOPED_TRACE(mode);
    auto s = connect(server->url() + "?sslmode=" + mode, client({}));
    ASSERT_NE(s, nullptr) << last_error;
    std::thread wrong([&] {
      std::this_thread::sleep_for(200ms);
      run<bool>([&](auto strand) -> asio::awaitable<bool> {
        co_await Cancel(strand, s->endpoint(), s->pid() ^ 1, s->secret());
        co_return true;
      });
    });
    auto short_sleep = query(*s, "select pg_sleep(0.8)");
    wrong.join();
    EXPECT_FALSE(has_code(short_sleep, "57014"));
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      run<bool>([&](auto strand) -> asio::awaitable<bool> {
        co_await Cancel(strand, s->endpoint(), s->pid(), s->secret());
        co_return true;
      });
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto slept = query(*s, "select pg_sleep(30)");
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(has_code(slept, "57014"));
  }
}

// A send the socket cannot take at once (a peer that does not read yet)
// finishes once the peer reads, with every byte in order; a peer that goes
// away ends it with an error instead of a hang.
TEST(ProxySendAll, WaitsForWhatTheSocketRefusedAtOnce) {
  httpserver::Network net{2};
  asio::io_context& io = httpserver::io_of(net);
  for (const bool peer_reads : {true, false}) {
    SCOPED_TRACE(peer_reads ? "peer reads late" : "peer closes");
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(io, asio::ip::tcp::v4());
    // Small buffers on both ends, so the send surely outgrows them.
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket sender = acceptor.accept();
    sender.set_option(asio::socket_base::send_buffer_size(4096));
    std::string data(4u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);

    auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    std::future<boost::system::error_code> sent = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<boost::system::error_code> {
          boost::system::error_code ec;
          co_await SendAll(sender, asio::buffer(data), ec);
          co_return ec;
        },
        asio::use_future);
    EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout) << "the send cannot have finished yet";
    if (!peer_reads) {
      // Unread bytes at close: the peer resets the connection.
      peer.close();
      ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(sent.get()) << "a send to a closed peer fails";
      continue;
    }
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      const ssize_t n = ::recv(peer.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(got == data) << "bytes lost or out of order";
  }
}

}  // namespace
}  // namespace morvalix::vault::proxy
