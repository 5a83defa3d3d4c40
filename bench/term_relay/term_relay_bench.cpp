// What the terminal relay adds to the desktop's output on its way to the
// phones: the bridge client posts one batch of terminal output, one message
// per phone link, and the real server fans it out to 20 WebSocket links on
// the mobile listener; the time runs from the post to the last phone's
// receipt. Beside it, in the same run: a bare Beast WebSocket server writing
// the same bytes to 20 clients, and the server's own round trip for a post
// that delivers nothing. The relay should take at most the bare fan-out
// plus 1.5 times that no-op round trip. Two sizes of output: a line of
// echoed typing (256 bytes) and a screenful (4 KiB); the batch of the larger
// carries 80 KiB, whose mere transfer to the server costs more than a no-op
// round trip.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/poster.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/terminal_bridge.h"
#include "tests/support/websocket.h"

namespace {

using json = nlohmann::json;
using morvalix::bench::Poster;
using morvalix::testing::WsClient;
using namespace std::chrono_literals;

constexpr int kPhones = 20;
// Terminal output of about n bytes with its escape sequences.
std::string output(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "\x1b[32mok\x1b[0m  src/server/relay.cpp:118  built in 0.42s\r\n";
  return s.substr(0, n);
}

// Counts the output messages a set of clients received.
struct Receipts {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool wait(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
  void reset() {
    std::lock_guard lock(mu);
    n = 0;
  }
};

std::vector<std::unique_ptr<WsClient>> serve_all(std::vector<std::unique_ptr<WsClient>> clients, Receipts& r) {
  for (auto& c : clients) {
    if (!c->ok()) throw std::runtime_error("a link did not open: " + std::to_string(c->status()));
    c->serve(
        [&r](std::string m) {
          if (m.find("output") != std::string::npos) r.add();
        },
        [] {});
  }
  return clients;
}

// The real server with a paired phone holding 20 links and the bridge.
struct RelayRig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::string mobile, token, device;
  std::unique_ptr<morvalix::testing::TerminalBridge> bridge;
  Receipts receipts;
  std::vector<std::unique_ptr<WsClient>> phones;
  std::unique_ptr<Poster> poster;
  std::string bridge_id, noop;
  std::map<std::size_t, std::string> batches;

  RelayRig() {
    s = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
    if (!RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) {
      throw std::runtime_error("no mobile address");
    }
    const std::map<std::string, std::string> login{{"Tailscale-User-Login", "me@example.com"}};
    auto started = morvalix::testing::request(mobile, "POST", "/m/v1/pair", login, R"({"device_name":"bench"})");
    const std::string id = json::parse(started.body).at("id");
    s.call("POST", "/v1/mobile/pairing/" + id + "/allow");
    auto paired = json::parse(morvalix::testing::request(mobile, "GET", "/m/v1/pair/" + id, login).body);
    token = paired.at("token");
    device = paired.at("device_id");
    bridge = std::make_unique<morvalix::testing::TerminalBridge>(s);
    bridge_id = bridge->id();
    if (bridge_id.empty()) throw std::runtime_error("no bridge");
    std::vector<std::unique_ptr<WsClient>> links;
    for (int i = 0; i < kPhones; ++i) {
      links.push_back(std::make_unique<WsClient>(
          mobile, "/m/v1/terminals",
          morvalix::testing::HeaderList{{"Tailscale-User-Login", "me@example.com"}, {"Authorization", "Bearer " + token}}));
    }
    phones = serve_all(std::move(links), receipts);
    noop = json{{"bridge", bridge_id}, {"messages", json::array()}}.dump();
    poster = std::make_unique<Poster>("http://" + s.addr + "/v1/terminal-bridge/messages", s.token, "application/json");
    if (poster->post(noop) != 204) throw std::runtime_error("the bridge refuses posts: " + poster->answer());
  }

  // One output message for each link.
  const std::string& batch(std::size_t n) {
    auto& b = batches[n];
    if (b.empty()) {
      json messages = json::array();
      for (int i = 1; i <= kPhones; ++i) {
        messages.push_back({{"event", "output"}, {"viewer", device + ":" + std::to_string(i)}, {"id", "t1"}, {"data", output(n)}});
      }
      b = json{{"bridge", bridge_id}, {"messages", messages}}.dump();
    }
    return b;
  }
};

// A bare Beast WebSocket server with 20 clients, writing one message each.
struct BareRig {
  morvalix::testing::WsListener listener;
  std::vector<std::unique_ptr<morvalix::testing::WsConn>> conns;
  Receipts receipts;
  std::vector<std::unique_ptr<WsClient>> clients;

  BareRig() {
    std::thread acceptor([this] {
      for (int i = 0; i < kPhones; ++i) {
        auto c = listener.accept();
        if (!c->read_request() || !c->accept()) throw std::runtime_error("bare upgrade failed");
        conns.push_back(std::move(c));
      }
    });
    std::vector<std::unique_ptr<WsClient>> links;
    for (int i = 0; i < kPhones; ++i) links.push_back(std::make_unique<WsClient>(listener.addr(), "/"));
    acceptor.join();
    clients = serve_all(std::move(links), receipts);
  }
  // What the relay writes to each link.
  static std::string message(std::size_t n) { return json{{"data", output(n)}, {"event", "output"}, {"id", "t1"}}.dump(); }
};

RelayRig& relay() {
  static RelayRig r;
  return r;
}
BareRig& bare() {
  static BareRig r;
  return r;
}

void BM_RelayFanOut(benchmark::State& state) {
  auto& r = relay();
  const std::string& batch = r.batch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    r.receipts.reset();
    if (r.poster->post(batch) != 204 || !r.receipts.wait(kPhones)) {
      state.SkipWithError("the phones did not all receive the output");
      return;
    }
  }
}

void BM_BareFanOut(benchmark::State& state) {
  auto& b = bare();
  const std::string message = BareRig::message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    b.receipts.reset();
    for (auto& c : b.conns) {
      if (!c->write(message)) {
        state.SkipWithError("bare write failed");
        return;
      }
    }
    if (!b.receipts.wait(kPhones)) {
      state.SkipWithError("the bare clients did not all receive the output");
      return;
    }
  }
}

void BM_NoopPost(benchmark::State& state) {
  auto& r = relay();
  for (auto _ : state) {
    if (r.poster->post(r.noop) != 204) {
      state.SkipWithError("post failed");
      return;
    }
  }
}

BENCHMARK(BM_BareFanOut)->Arg(256)->Arg(4096)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoopPost)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayFanOut)->Arg(256)->Arg(4096)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each run's mean time by its full name (arguments included).
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) us[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> us;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double noop = reporter.us["BM_NoopPost/"];
  for (const char* size : {"256", "4096"}) {
    const double fan = reporter.us[std::string("BM_BareFanOut/") + size],
                 relayed = reporter.us[std::string("BM_RelayFanOut/") + size];
    if (fan <= 0 || noop <= 0 || relayed <= 0) continue;
    const double bound = fan + 1.5 * noop;
    std::printf("%s bytes: relay fan-out %.1f us, bound (bare %.1f + 1.5 x no-op post %.1f) %.1f us: %s\n", size,
                relayed, fan, noop, bound, relayed <= bound ? "within" : "OVER");
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
