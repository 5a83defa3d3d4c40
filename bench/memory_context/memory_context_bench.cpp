// The memory block of one chat turn (Builder::Context) on the 10k-memory
// project of the memory candidates benchmark, beside the knowledge read it
// starts from (MemoryKnowledge). Each iteration times both; the case reports
// their p50 and p95 and the ratio of the p50s, which should stay within 1.5:
// ordering, labelling and rendering must cost little next to the read.
// The terminal case times the "UserPromptSubmit" hook (token check, body,
// terminal recall, answer) beside Builder::Context in the same run; it runs
// on every prompt typed in a terminal CLI, so its p95 should stay within 1.5
// times the builder's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/stats.h"
#include "server/cmd/server/memory_adapters.h"
#include "server/cmd/server/terminal_adapters.h"
#include "server/internal/httpapi/terminalapi/hook/hook.h"
#include "server/internal/memory/builder.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"
#include "server/internal/store/threadstore/store.h"
#include "tests/support/recording_writer.h"

namespace {

using morvalix::bench::bench_ctx;
using morvalix::bench::kMemoryQuery;
using morvalix::bench::percentile;

template <class F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_BuilderContext(benchmark::State& state) {
  auto& p = morvalix::bench::memory_project("memory_bench", static_cast<int>(state.range(0)));
  morvalix::store::threadstore::Store threads(*p.handle, nullptr,
                                              morvalix::store::memorystore::searchterms::ContentTerms);
  morvalix::server::MemoryStores stores(*p.store, threads);
  morvalix::memory::Builder builder(stores);
  morvalix::memory::Query q;
  q.Session = {"t1", "claude", ""};
  q.ProjectID = "p1";
  q.Text = kMemoryQuery;

  std::vector<double> context_ms, knowledge_ms;
  std::size_t chars = 0;
  for (auto _ : state) {
    knowledge_ms.push_back(time_ms([&] {
      auto r = p.store->MemoryKnowledge(bench_ctx(), "p1", "", kMemoryQuery);
      if (!r) throw std::runtime_error(r.error().message());
      benchmark::DoNotOptimize(r->first.size());
    }));
    context_ms.push_back(time_ms([&] {
      auto c = builder.Context(bench_ctx(), q);
      if (!c) throw std::runtime_error(c.error().message());
      chars = c->Text.size();
      benchmark::DoNotOptimize(chars);
    }));
  }
  state.counters["p50_ms"] = percentile(context_ms, 0.5);
  state.counters["p95_ms"] = percentile(context_ms, 0.95);
  state.counters["knowledge_p50_ms"] = percentile(knowledge_ms, 0.5);
  state.counters["knowledge_p95_ms"] = percentile(knowledge_ms, 0.95);
  state.counters["ratio_p50"] = percentile(context_ms, 0.5) / std::max(percentile(knowledge_ms, 0.5), 1e-9);
  state.counters["block_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_BuilderContext)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

namespace hook = morvalix::httpapi::terminalapi::hook;

class OneTerminal final : public hook::Sessions {
 public:
  std::optional<hook::Terminal> AgentTerminal(std::string_view token) const override {
    if (token != "bench-token") return std::nullopt;
    return hook::Terminal{"p1", "ts_bench", "claude"};
  }
  bool ClaudeSession(std::string_view token) const override { return token == "bench-token"; }
};

class NoTranscripts final : public hook::Transcripts {
 public:
  morvalix::Result<void> Notify(const morvalix::Context&, const morvalix::terminalmemory::Note&) override {
    return {};
  }
};

void BM_TerminalPromptHook(benchmark::State& state) {
  auto& p = morvalix::bench::memory_project("memory_bench", static_cast<int>(state.range(0)));
  morvalix::store::threadstore::Store threads(*p.handle, nullptr,
                                              morvalix::store::memorystore::searchterms::ContentTerms);
  morvalix::server::MemoryStores stores(*p.store, threads);
  morvalix::memory::Builder builder(stores);
  morvalix::memory::Query q;
  q.Session = {"t1", "claude", ""};
  q.ProjectID = "p1";
  q.Text = kMemoryQuery;
  OneTerminal sessions;
  NoTranscripts transcripts;
  morvalix::server::HookRecall recall(stores);
  const auto handler = hook::Hook(sessions, transcripts, recall);
  const std::string body = std::string(R"({"session_id":"abcdefgh","hook_event_name":"UserPromptSubmit","prompt":")") +
                           kMemoryQuery + "\"}";

  std::vector<double> context_ms, hook_ms;
  std::size_t chars = 0;
  for (auto _ : state) {
    context_ms.push_back(time_ms([&] {
      auto c = builder.Context(bench_ctx(), q);
      if (!c) throw std::runtime_error(c.error().message());
      benchmark::DoNotOptimize(c->Text.size());
    }));
    // Every prompt gets the full block, as the first one of a session does.
    state.PauseTiming();
    if (auto r = recall.Compacted(bench_ctx(), "ts_bench"); !r) throw std::runtime_error(r.error().message());
    state.ResumeTiming();
    hook_ms.push_back(time_ms([&] {
      auto r = morvalix::testing::make_request("POST", "/v1/terminal-hook", body);
      r.headers.set("Authorization", "Bearer bench-token");
      morvalix::testing::RecordingWriter w;
      handler(w, r);
      if (w.status != 200) throw std::runtime_error("hook answered " + std::to_string(w.status) + ": " + w.body);
      chars = w.body.size();
    }));
  }
  state.counters["p50_ms"] = percentile(hook_ms, 0.5);
  state.counters["p95_ms"] = percentile(hook_ms, 0.95);
  state.counters["context_p50_ms"] = percentile(context_ms, 0.5);
  state.counters["context_p95_ms"] = percentile(context_ms, 0.95);
  state.counters["ratio_p95"] = percentile(hook_ms, 0.95) / std::max(percentile(context_ms, 0.95), 1e-9);
  state.counters["answer_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_TerminalPromptHook)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
