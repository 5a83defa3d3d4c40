// Read-only pgbench (-S) for 10 s through the vault proxy in front of a
// PostgreSQL server, against the same run through a bare relay built in
// here: one loopback hop as the proxy makes it, the same copying (reads of
// up to 32 KiB in each direction, each written whole to the other side) and
// nothing else, no vault, greeting or product. After the greeting the proxy
// only copies bytes, so it should keep at least 0.85 of the bare relay's
// rate. pgbench does the timing. A single pair of runs on a shared machine
// swings by half with the load of the moment, so the pair is run three
// times, the order turned round in the middle one, so a load that rises or
// falls during the benchmark favours neither side; the driver prints every
// pair, then the bound with the median ratio and its spread, and fails when
// the median is below the bound. A direct run before the pairs is printed
// for reference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "bench/common/bound.h"

#include "server/internal/vault/proxy/serve.h"
#include "tests/support/postgres.h"

namespace {

using morvalix::testing::Postgres;
namespace proxy = morvalix::vault::proxy;

constexpr const char* kKey = "bench-key-0123456789ab";

class OneEntry final : public proxy::Vault {
 public:
  explicit OneEntry(std::string value) : value_(std::move(value)) {}
  morvalix::Result<morvalix::vault::Secret> Resolve(const std::string& id) override {
    if (id != "db-000000000001") return morvalix::fail(morvalix::vault::ErrMissing);
    return morvalix::vault::Secret{value_, "", kKey};
  }

 private:
  std::string value_;
};

// The bare relay: every accepted connection gets a connection of its own to
// the server and a thread that polls both and copies what one side sends to
// the other, until either side ends.
class BareRelay {
 public:
  explicit BareRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~BareRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : copiers_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      copiers_.emplace_back([this, client] { copy(client); });
    }
  }

  void copy(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // As the proxy's sockets: small writes go out at once.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(32u << 10);
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!stop_) {
        if (::poll(p, 2, 100) <= 0) continue;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (p[i].revents == 0) continue;
          const ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
          ended = n <= 0 || !write_all(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
        }
        if (ended) break;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  static bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> copiers_;
};

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The "tps = N" of a pgbench run, or a negative number.
double tps(const std::string& out) {
  double v = -1;
  if (!RE2::PartialMatch(out, R"(tps = ([0-9.]+))", &v)) return -1;
  return v;
}

}  // namespace

int main() {
  std::string why;
  auto pg = Postgres::Start(&why);
  if (!pg) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", why.c_str());
    return 1;
  }
  const std::string port = std::to_string(pg->port());
  const std::string direct_env = std::string("PGPASSWORD='") + Postgres::kPassword + "' PGSSLMODE=disable ";
  run(direct_env + "pgbench -q -i -s 1 -h 127.0.0.1 -p " + port + " -U app app");
  auto p = proxy::Serve(morvalix::Context::Background(), "127.0.0.1:0",
                        std::make_shared<OneEntry>(pg->url() + "?sslmode=disable"));
  if (!p) {
    std::fprintf(stderr, "proxy: %s\n", p.error().message().c_str());
    return 1;
  }
  const std::string proxy_port = (*p)->address().substr((*p)->address().rfind(':') + 1);
  BareRelay relay(pg->port());
  if (relay.port() == 0) {
    std::fprintf(stderr, "the bare relay did not listen\n");
    return 1;
  }
  const std::string args = " -S -T 10 -n -h 127.0.0.1 ";
  auto bare_run = [&](const std::string& port) {
    return tps(run(direct_env + "pgbench" + args + "-p " + port + " -U app app"));
  };
  auto proxy_run = [&] {
    return tps(run(std::string("PGPASSWORD='") + kKey + "' PGSSLMODE=disable pgbench" + args + "-p " + proxy_port +
                   " -U db-000000000001 app"));
  };
  std::printf("direct, for reference: %.0f tps\n", bare_run(port));
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double bare = 0, through = 0;
    if (round % 2 == 0) {
      bare = bare_run(std::to_string(relay.port()));
      through = proxy_run();
    } else {
      through = proxy_run();
      bare = bare_run(std::to_string(relay.port()));
    }
    if (bare <= 0 || through <= 0) {
      std::fprintf(stderr, "pgbench failed (bare relay %.0f, through the proxy %.0f)\n", bare, through);
      return 1;
    }
    ratios.push_back(through / bare);
    std::printf("bare relay %.0f tps, through the proxy %.0f tps, ratio %.3f\n", bare, through, ratios.back());
  }
  return morvalix::bench::Bound{"proxy >= 0.85 x the bare relay's pgbench -S rate", 0.85, false}.report(ratios);
}
