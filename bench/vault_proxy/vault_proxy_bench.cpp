// Read-only pgbench (-S) for 10 s straight to a PostgreSQL server and the
// same run through the vault proxy in front of it: the proxy copies bytes
// after the greeting, so it should keep at least 0.85 of the direct rate.
// pgbench does the timing. A single pair of runs on a shared machine swings
// by half with the load of the moment, so the pair is run three times (the
// order turned round in the middle one, so a load that rises or falls during
// the benchmark favours neither side); the driver prints every pair and
// fails when the median ratio is below the bound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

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
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(tps = ([0-9.]+))"))) return -1;
  return std::stod(m[1]);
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
  const std::string args = " -S -T 10 -n -h 127.0.0.1 ";
  auto direct_run = [&] { return tps(run(direct_env + "pgbench" + args + "-p " + port + " -U app app")); };
  auto proxy_run = [&] {
    return tps(run(std::string("PGPASSWORD='") + kKey + "' PGSSLMODE=disable pgbench" + args + "-p " + proxy_port +
                   " -U db-000000000001 app"));
  };
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double direct = 0, through = 0;
    if (round % 2 == 0) {
      direct = direct_run();
      through = proxy_run();
    } else {
      through = proxy_run();
      direct = direct_run();
    }
    if (direct <= 0 || through <= 0) {
      std::fprintf(stderr, "pgbench failed (direct %.0f, through the proxy %.0f)\n", direct, through);
      return 1;
    }
    ratios.push_back(through / direct);
    std::printf("direct %.0f tps, through the proxy %.0f tps, ratio %.3f\n", direct, through, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[kRounds / 2];
  std::printf("median ratio %.3f\n", median);
  return median >= 0.85 ? 0 : 1;
}
