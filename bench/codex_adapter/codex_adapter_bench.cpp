// message.delta events per second through the Codex adapter: the stand-in
// app server (tests/support/standin/codex) writes 10,000 deltas in one turn,
// and the adapter maps and emits them into the runner's outbox, which a
// drain task empties as the link would. Beside it, in the same run, the echo
// provider's delta rate over as many runs, as the floor of the emitter and
// outbox road; the Codex rate should stay at least half of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/codex/codex.h"
#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sender.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
namespace rt = morvalix::runner;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDeltas = 10000;

// Drains the outbox as the link would, counting deltas and terminal events.
struct Drain {
  std::shared_ptr<rt::transport::Outbox> outbox = std::make_shared<rt::transport::Outbox>();
  std::atomic<int> deltas{0};
  std::atomic<int> ends{0};
  std::atomic<Clock::rep> first{0}, last{0};

  std::atomic<bool> done{false};

  // Owns the drain while it runs, so the drain outlives every frame it reads.
  static asio::awaitable<void> run(std::shared_ptr<Drain> self) {
    co_await self->loop();
    self->done = true;
  }
  asio::awaitable<void> loop() {
    std::uint64_t cursor = 0;
    while (auto f = co_await outbox->next(cursor)) {
      cursor = f->tseq;
      if (f->text.find("\"message.delta\"") != std::string::npos) {
        const auto now = Clock::now().time_since_epoch().count();
        if (deltas.fetch_add(1) == 0) first = now;
        last = now;
      } else if (f->text.find("\"run.completed\"") != std::string::npos ||
                 f->text.find("\"run.failed\"") != std::string::npos) {
        ends.fetch_add(1);
      }
      outbox->ack(cursor);
    }
  }
  double rate() const {
    const double secs = std::chrono::duration<double>(Clock::duration(last - first)).count();
    return secs > 0 ? (deltas - 1) / secs : 0;
  }
};

void wait_for(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 120s;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

std::shared_ptr<const morvalix::contract::RunStart> command(const std::string& id, const std::string& cwd) {
  auto c = std::make_shared<morvalix::contract::RunStart>();
  c->run_id = id;
  c->thread_id = "t1";
  c->project_id = "p1";
  c->text = "hello";
  c->cwd = cwd;
  c->access = morvalix::contract::Access::ask;
  return c;
}

void BM_DeltaRate(benchmark::State& state) {
  rt::runlog::set_sink([](std::string_view) {});
  morvalix::testing::TempDir dir;
  ::setenv("MORVALIX_STANDIN_DIR", dir.path.c_str(), 1);
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"notify", "item/started"}, {"params", {{"item", {{"type", "agentMessage"}, {"id", "i1"}}}}}});
  for (int i = 0; i < kDeltas; ++i) {
    steps.push_back({{"notify", "item/agentMessage/delta"}, {"params", {{"itemId", "i1"}, {"delta", "word "}}}});
  }
  steps.push_back({{"complete", "completed"}});
  std::filesystem::create_directories(dir.path + "/codex");
  std::ofstream(dir.path + "/codex/turn.json") << steps.dump();
  const std::string program = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/codex";

  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  rt::providers::codex::CodexAdapter codex(program, dir.path);
  rt::providers::echo::EchoAdapter echo;
  double codex_rate = 0, echo_rate = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    {
      auto d = std::make_shared<Drain>();
      asio::co_spawn(asio::make_strand(io), Drain::run(d), asio::detached);
      rt::runs::Emitter em({"c" + std::to_string(n), "t1", "p1"}, rt::transport::Sender::to_outbox(d->outbox));
      auto h = codex.start(io.get_executor(), command("c" + std::to_string(n), dir.path), em);
      wait_for([&] { return d->ends.load() == 1; });
      if (d->deltas != kDeltas) state.SkipWithError("the codex run did not deliver every delta");
      codex_rate += d->rate();
      wait_for([&] { return h.ended(); });
      d->outbox->close();
      wait_for([&] { return d->done.load(); });
    }
    {
      auto d = std::make_shared<Drain>();
      asio::co_spawn(asio::make_strand(io), Drain::run(d), asio::detached);
      std::vector<rt::runs::RunHandle> hs;
      hs.reserve(kDeltas);
      for (int i = 0; i < kDeltas; ++i) {
        std::string id = "e";
        id += std::to_string(n);
        id += '-';
        id += std::to_string(i);
        rt::runs::Emitter em({id, "t1", "p1"}, rt::transport::Sender::to_outbox(d->outbox));
        hs.push_back(echo.start(asio::make_strand(io), command(id, dir.path), em));
      }
      wait_for([&] { return d->ends.load() == kDeltas; });
      echo_rate += d->rate();
      wait_for([&] { return std::all_of(hs.begin(), hs.end(), [](const auto& h) { return h.ended(); }); });
      d->outbox->close();
      wait_for([&] { return d->done.load(); });
    }
  }
  state.counters["codex_deltas_per_s"] = codex_rate / n;
  state.counters["echo_deltas_per_s"] = echo_rate / n;
  state.counters["codex_to_echo"] = echo_rate > 0 ? codex_rate / echo_rate : 0;
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  rt::runlog::set_sink({});
}
BENCHMARK(BM_DeltaRate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
