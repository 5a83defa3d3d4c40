// The drain harness of the agent adapter benchmarks: a run's events go into
// the runner's outbox, which a drain task empties as the link would, counting
// message.delta events and terminal events; the echo provider's delta rate
// over as many runs in the same process is the floor of the emitter and
// outbox road that an adapter's rate is compared with.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sender.h"

namespace morvalix::bench {

namespace drain {

namespace asio = boost::asio;
namespace rt = morvalix::runner;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

inline void wait_for(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 120s;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

inline std::shared_ptr<const contract::RunStart> command(const std::string& id, const std::string& cwd) {
  auto c = std::make_shared<contract::RunStart>();
  c->run_id = id;
  c->thread_id = "t1";
  c->project_id = "p1";
  c->text = "hello";
  c->cwd = cwd;
  c->access = contract::Access::ask;
  return c;
}

// One run of adapter with id, drained; the delta rate, or none when it did
// not deliver `deltas` of them.
inline std::optional<double> one_run(asio::io_context& io, const rt::providers::ProviderAdapter& adapter,
                                     const std::string& id, const std::string& cwd, int deltas) {
  auto d = std::make_shared<Drain>();
  asio::co_spawn(asio::make_strand(io), Drain::run(d), asio::detached);
  rt::runs::Emitter em({id, "t1", "p1"}, rt::transport::Sender::to_outbox(d->outbox));
  auto h = adapter.start(io.get_executor(), command(id, cwd), em);
  wait_for([&] { return d->ends.load() == 1; });
  const bool all = d->deltas == deltas;
  const double rate = d->rate();
  wait_for([&] { return h.ended(); });
  d->outbox->close();
  wait_for([&] { return d->done.load(); });
  if (!all) return std::nullopt;
  return rate;
}

// The echo provider's delta rate over `runs` runs, one delta each.
inline double echo_rate(asio::io_context& io, const std::string& name, const std::string& cwd, int runs) {
  rt::providers::echo::EchoAdapter echo;
  auto d = std::make_shared<Drain>();
  asio::co_spawn(asio::make_strand(io), Drain::run(d), asio::detached);
  std::vector<rt::runs::RunHandle> hs;
  hs.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    std::string id = name;
    id += '-';
    id += std::to_string(i);
    rt::runs::Emitter em({id, "t1", "p1"}, rt::transport::Sender::to_outbox(d->outbox));
    hs.push_back(echo.start(asio::make_strand(io), command(id, cwd), em));
  }
  wait_for([&] { return d->ends.load() == runs; });
  const double rate = d->rate();
  wait_for([&] { return std::all_of(hs.begin(), hs.end(), [](const auto& h) { return h.ended(); }); });
  d->outbox->close();
  wait_for([&] { return d->done.load(); });
  return rate;
}

// An io_context served by two threads for the benchmark's lifetime.
struct Runtime {
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// The body of an adapter benchmark: each iteration one run of adapter, which
// must deliver `deltas` deltas, and the echo floor over as many runs.
// Counters: "<label>_deltas_per_s", "echo_deltas_per_s", "<label>_to_echo".
inline void compare_with_echo(benchmark::State& state, const rt::providers::ProviderAdapter& adapter,
                              const std::string& label, const std::string& cwd, int deltas) {
  Runtime runtime;
  double adapter_rate = 0, floor_rate = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto rate = one_run(runtime.io, adapter, label + std::to_string(n), cwd, deltas);
    if (!rate) state.SkipWithError(("the " + label + " run did not deliver every delta").c_str());
    adapter_rate += rate.value_or(0);
    floor_rate += echo_rate(runtime.io, "e" + std::to_string(n), cwd, deltas);
  }
  state.counters[label + "_deltas_per_s"] = adapter_rate / n;
  state.counters["echo_deltas_per_s"] = floor_rate / n;
  state.counters[label + "_to_echo"] = floor_rate > 0 ? adapter_rate / floor_rate : 0;
}

}  // namespace drain

}  // namespace morvalix::bench
