// Real sessions against a PostgreSQL server started for these tests, used
// over their raw sockets as the proxy uses them once they are handed over.
#include "server/internal/vault/proxy/upstream.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "tests/support/postgres.h"

namespace morvalix::vault::proxy {
namespace {

using namespace std::string_literals;
using testing::Postgres;

struct Message {
  char type = 0;
  std::string body;
};

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The messages of one simple query, up to and with its ReadyForQuery.
std::vector<Message> simple_query(int fd, const std::string& sql) {
  std::string q = "Q";
  const auto len = static_cast<std::uint32_t>(4 + sql.size() + 1);
  q += {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
  q += sql;
  q += '\0';
  EXPECT_EQ(::write(fd, q.data(), q.size()), static_cast<ssize_t>(q.size()));
  std::vector<Message> out;
  while (true) {
    char head[5];
    if (!read_exact(fd, head, 5)) break;
    auto n = BodyLength(std::string_view(head, 5), 1 << 20);
    if (!n) break;
    Message m{head[0], std::string(*n, '\0')};
    if (!read_exact(fd, m.body.data(), *n)) break;
    out.push_back(m);
    if (m.type == 'Z') break;
  }
  return out;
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

class Upstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server = Postgres::Start(&why).release();
    if (server == nullptr) reason = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << *reason;
  }
  static Startup client(std::vector<std::pair<std::string, std::string>> params) {
    Startup s;
    s.params = std::move(params);
    return s;
  }
  static Postgres* server;
  static std::string* reason;
};

Postgres* Upstream::server = nullptr;
std::string* Upstream::reason = nullptr;

TEST_F(Upstream, HandsOverAnIdleSessionWithTheClientsParameters) {
  auto s = Connect(server->url(), client({{"user", "db-0123456789ab"},
                                          {"database", "postgres"},
                                          {"application_name", "two words\\x"},
                                          {"replication", "database"}}));
  ASSERT_TRUE(s) << s.error().message();
  RealSession& real = **s;
  EXPECT_EQ(real.transaction_status(), 'I');
  EXPECT_EQ(real.tls(), nullptr);
  std::map<std::string, std::string> params(real.parameters().begin(), real.parameters().end());
  EXPECT_EQ(params["application_name"], "two words\\x");
  EXPECT_FALSE(params["server_version"].empty());

  // The raw socket carries the protocol from here on, in the client's
  // database. (A "replication" passed on would have failed the connect: the
  // server knows no such run-time parameter.)
  auto rows = simple_query(real.socket(), "select current_database() || ' ' || current_user");
  EXPECT_EQ(first_value(rows), "postgres app");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().type, 'Z');

  // A running query is cancelled on the real server.
  std::thread canceller([&real] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    real.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto slept = simple_query(real.socket(), "select pg_sleep(30)");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  bool cancelled = false;
  for (const Message& m : slept) cancelled = cancelled || (m.type == 'E' && m.body.find("C57014"s + '\0') != std::string::npos);
  EXPECT_TRUE(cancelled);
}

TEST_F(Upstream, UnreachableOrRefused) {
  const std::string wrong = "postgres://app:wrong@127.0.0.1:" + std::to_string(server->port()) + "/app";
  const std::string cases[] = {wrong, server->url("nodb"), "postgres://app:x@127.0.0.1:1/app", "not a dsn"};
  for (const std::string& dsn : cases) {
    auto s = Connect(dsn, client({{"user", "db-0123456789ab"}}));
    ASSERT_FALSE(s) << dsn;
    EXPECT_TRUE(s.error().is(ErrUnreachable)) << dsn;
  }
  auto missing = Connect(server->url(), client({{"database", "nodb"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrUnreachable));
}

}  // namespace
}  // namespace morvalix::vault::proxy
