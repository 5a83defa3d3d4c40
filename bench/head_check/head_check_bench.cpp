// What the head checks cost the callers they let on: the real HTTP server on
// a loopback port serves the terminal hook route and the plugin relay route
// twice each, once behind the route's own head check (the session token, the
// relay's route, run token and live run, all looked at before a byte of the
// body is read) and once behind a plain body limit, with the same handler,
// which checks the caller again in both cases. Measured: the "UserPromptSubmit"
// hook's round trip and a relayed MCP ping (to a loopback stand-in of the
// remote server), each side over its own kept-alive connection, requests
// alternating so both see the same machine load. Reported per route: both
// sides' mean round trip and checked/unchecked, which should stay within
// 1.05.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/poster.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/httpapi/terminalapi/hook/hook.h"
#include "server/internal/plugins/relay.h"
#include "tests/support/http_standin.h"

namespace {

namespace hook = morvalix::httpapi::terminalapi::hook;
namespace http = morvalix::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTerminalToken = "bench-terminal-token";
constexpr std::string_view kRunToken = "bench-run-token";

class OneTerminal final : public hook::Sessions {
 public:
  std::optional<hook::Terminal> AgentTerminal(std::string_view token) const override {
    if (token != kTerminalToken) return std::nullopt;
    return hook::Terminal{"p1", "ts_bench", "claude"};
  }
  bool ClaudeSession(std::string_view token) const override { return token == kTerminalToken; }
};

class NoTranscripts final : public hook::Transcripts {
 public:
  morvalix::Result<void> Notify(const morvalix::Context&, const morvalix::terminalmemory::Note&) override {
    return {};
  }
};

// A fixed memory block, so the round trip is the route's own cost.
class FixedRecall final : public hook::Recall {
 public:
  morvalix::Result<std::string> Prompt(const morvalix::Context&, const std::string&, const std::string&,
                                       const std::string&) override {
    return std::string("project memory: the build uses ninja");
  }
  morvalix::Result<void> Compacted(const morvalix::Context&, const std::string&) override { return {}; }
};

// The server with both routes, each also without its head check.
struct Rig {
  OneTerminal sessions;
  NoTranscripts transcripts;
  FixedRecall recall;
  morvalix::testing::HttpStandin remote;
  morvalix::httpserver::Network net;
  http::Mux mux;
  std::shared_ptr<morvalix::plugins::Relay> relay;
  std::unique_ptr<morvalix::httpserver::Server> server;
  std::unique_ptr<morvalix::httpserver::Listener> listener;
  std::thread serving;
  std::string base;
  std::string relay_id;

  Rig() {
    remote.keep_requests(false);
    remote.fallback({.status = 200, .body = R"({"jsonrpc":"2.0","id":1,"result":{}})"});
    auto handler = hook::Hook(sessions, transcripts, recall);
    mux.handle("POST /v1/terminal-hook", handler, hook::HookHead(sessions));
    mux.handle("POST /bench/unchecked/terminal-hook", handler, http::max_body(http::kDefaultMaxBody + 1));
    auto l = morvalix::httpserver::listenLoopback(net, "127.0.0.1:0");
    if (!l) throw std::runtime_error("listen: " + l.error().message());
    listener = std::move(*l);
    base = "http://" + listener->address();
    relay = std::make_shared<morvalix::plugins::Relay>(base, [](std::string_view t) { return t == kRunToken; });
    mux.handle(
        std::string(morvalix::plugins::kRelayPattern),
        [r = relay](http::ResponseWriter& w, http::Request& q) { r->ServeHTTP(w, q); },
        [r = relay](http::ResponseWriter& w, http::Request& q) { return r->CheckHead(w, q); });
    mux.handle(
        "/bench/unchecked/plugins/mcp/{id}", [r = relay](http::ResponseWriter& w, http::Request& q) { r->ServeHTTP(w, q); },
        http::max_body(morvalix::plugins::kMaxRelayBody));
    const auto wrapped = relay->Wrap(std::string(kRunToken), {morvalix::contract::RunPlugin{
                                                                 .name = "remote",
                                                                 .url = remote.url() + "/mcp",
                                                                 .token = "account-token",
                                                                 .deny = {},
                                                                 .note = "",
                                                             }});
    relay_id = wrapped.at(0).url.substr(wrapped.at(0).url.rfind('/') + 1);
    morvalix::httpserver::Options o;
    o.head_check = mux.head_check();
    server = std::make_unique<morvalix::httpserver::Server>(net, mux.handler(), o);
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  ~Rig() {
    server->shutdown(1s);
    serving.join();
  }
};

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Alternates one request to each side, timing each round trip.
void checked_against_unchecked(benchmark::State& state, const std::string& checked_url,
                               const std::string& unchecked_url, std::string_view token, const std::string& body,
                               long want) {
  morvalix::bench::Poster checked(checked_url, std::string(token), "application/json");
  morvalix::bench::Poster unchecked(unchecked_url, std::string(token), "application/json");
  std::vector<double> with_ms, without_ms;
  auto time = [&](morvalix::bench::Poster& p, std::vector<double>& out) {
    const auto t0 = Clock::now();
    const long status = p.post(body);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (status != want) throw std::runtime_error("answered " + std::to_string(status) + ": " + p.answer());
  };
  // Both connections open and warm before anything counts.
  for (int i = 0; i < 50; ++i) {
    time(checked, with_ms);
    time(unchecked, without_ms);
  }
  with_ms.clear();
  without_ms.clear();
  int i = 0;
  for (auto _ : state) {
    if (i++ % 2 == 0) {
      time(checked, with_ms);
      time(unchecked, without_ms);
    } else {
      time(unchecked, without_ms);
      time(checked, with_ms);
    }
  }
  state.counters["checked_ms"] = mean(with_ms);
  state.counters["unchecked_ms"] = mean(without_ms);
  state.counters["checked_over_unchecked"] = mean(with_ms) / std::max(mean(without_ms), 1e-9);
}

Rig& rig() {
  static Rig r;
  return r;
}

void BM_UserPromptSubmitHook(benchmark::State& state) {
  const std::string body =
      R"({"session_id":"ts_bench","hook_event_name":"UserPromptSubmit","prompt":"how is the build run?"})";
  checked_against_unchecked(state, rig().base + "/v1/terminal-hook", rig().base + "/bench/unchecked/terminal-hook",
                            kTerminalToken, body, 200);
}

void BM_RelayedMcpPing(benchmark::State& state) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  checked_against_unchecked(state, rig().base + "/plugins/mcp/" + rig().relay_id,
                            rig().base + "/bench/unchecked/plugins/mcp/" + rig().relay_id, kRunToken, body, 200);
}

BENCHMARK(BM_UserPromptSubmitHook)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedMcpPing)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
