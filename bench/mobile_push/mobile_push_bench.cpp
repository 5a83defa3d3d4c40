// The push classifier against the work it cannot avoid: 10,000 envelopes (a
// quarter each permission and input requests, plan questions and chat run
// ends) classified by Reader::Classify over the real stores, and the same
// envelopes decoded by hand with the same store reads (the thread target
// for each, the plan for each plan event) in the same run. The classifier
// should keep at least 0.7 of the hand-made rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/ratio_reporter.h"
#include "bench/common/staff_db.h"
#include "server/internal/mobile/push/push.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace {

namespace push = morvalix::mobile::push;
namespace store = morvalix::store;
using morvalix::Context;
using morvalix::contract::Envelope;

// Keep this a multiple of 4, so that the four event types get equal shares, 2,500 each.
constexpr int kEnvelopes = 10'000;

struct Rig {
  Rig() : db("bench_mobile_push") {
    const Context ctx;
    exec(ctx, "INSERT INTO threads(id, project_id, provider, kind) VALUES ('t1', 'p1', 'claude', 'chat')");
    // The id, status and revision 3 must match the plan.updated payload below; the baseline counts
    // a plan event only when the stored revision equals the payload's.
    exec(ctx,
         "INSERT INTO agent_plans(id, thread_id, project_id, status, revision, team_snapshot) "
         "VALUES ('pl', 't1', 'p1', 'needs_decision', 3, '{}')");
    const char* types[] = {"permission.required", "input.required", "plan.updated", "run.completed"};
    for (int i = 0; i < kEnvelopes; ++i) {
      Envelope e;
      e.event_id = "bench:" + std::to_string(i);
      // Four consecutive envelopes, one of each type, share a run: 0 to 3 belong to run0 and 9,996
      // to 9,999 to run2499.
      e.run_id = "run" + std::to_string(i / 4);
      e.thread_id = "t1";
      e.project_id = "p1";
      // Cursors start at 1, so no envelope carries 0.
      e.server_cursor = i + 1;
      e.type = types[i % 4];
      switch (i % 4) {
        case 0:
        case 1:
          // The number is spliced between two raw strings: i = 5 gives the request_id q5, so no
          // two requests share an id.
          e.payload = R"({"request_id":"q)" + std::to_string(i) + R"(","summary":"Run the tests","supported":true})";
          break;
        case 2:
          e.payload = R"({"plan_id":"pl","status":"needs_decision","revision":3,"reasons":["x"]})";
          break;
        default:
          e.payload = R"({"usage":{"input_tokens":10}})";
      }
      envelopes.push_back(std::move(e));
    }
  }
  // Throws on a failed insert, so no benchmark runs against a rig that lacks its thread or plan.
  void exec(const Context& ctx, const std::string& sql) {
    auto r = db.db->Exec(ctx, sql, {});
    if (!r) throw std::runtime_error(r.error().message());
  }

  // Member order is a dependency chain: the stores need db, the adapters need the stores, and
  // reader needs the adapters. All are built before the constructor's body inserts the rows.
  morvalix::bench::StaffDB db;
  store::threadstore::Store threads{*db.db};
  store::planstore::Store plans{*db.db};
  store::eventstore::Store events{*db.db};
  push::TargetsOf<store::threadstore::Store> targets{threads};
  push::PlansOf<store::planstore::Store> planReader{plans};
  push::PendingOf<store::eventstore::Store> pending{events};
  push::Reader reader{targets, planReader, pending};
  std::vector<Envelope> envelopes;
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_Classify(benchmark::State& state) {
  auto& r = rig();
  const Context ctx;
  std::size_t keyed = 0;
  for (auto _ : state) {
    for (const auto& e : r.envelopes) {
      auto n = r.reader.Classify(ctx, e);
      if (!n) state.SkipWithError(n.error().message().c_str());
      // Adds 1 only for a result that succeeded and has a non-empty Key, so an envelope classified
      // as nothing to send shows up in the total below.
      keyed += n && !n->Key.empty();
    }
  }
  // Each pass must yield 10,000 keyed notices, so three iterations need 30,000. This stops a
  // classifier that drops envelopes from looking fast.
  if (keyed != static_cast<std::size_t>(kEnvelopes) * state.iterations()) state.SkipWithError("a notice is missing");
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}

// The same decoding and reads without the classifier.
void BM_DecodeAndRead(benchmark::State& state) {
  auto& r = rig();
  const Context ctx;
  std::size_t seen = 0;
  for (auto _ : state) {
    for (const auto& e : r.envelopes) {
      // Read for every envelope, though only run.completed looks at the result, so that the
      // baseline makes one thread read per envelope.
      auto target = r.threads.Target(ctx, e.thread_id);
      // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
      // value() calls below need an object, which each of the rig's payloads is.
      auto payload = nlohmann::json::parse(e.payload, nullptr, false);
      if (e.type == "plan.updated") {
        auto plan = r.plans.Plan(ctx, payload.value("plan_id", ""));
        seen += plan && plan->revision == payload.value("revision", 0);
      } else if (e.type == "run.completed") {
        seen += target && target->thread_kind == "chat";
      } else {
        seen += !payload.value("request_id", "").empty();
      }
      benchmark::DoNotOptimize(target);
    }
  }
  // Each branch adds 1 when its read or field is as expected, so a missing thread, plan or request
  // id leaves the total short of 10,000 per iteration.
  if (seen != static_cast<std::size_t>(kEnvelopes) * state.iterations()) state.SkipWithError("a read failed");
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}

BENCHMARK(BM_Classify)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeAndRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double classify = reporter.ms["BM_Classify"];
  const double direct = reporter.ms["BM_DecodeAndRead"];
  // Times are divided the other way round to compare rates: 70 ms direct against 100 ms for the
  // classifier prints 0.70x. Only classify is tested because it is the divisor.
  if (classify > 0) std::printf("classify rate / decode-and-read rate: %.2fx (at least 0.7x)\n", direct / classify);
  return 0;
}
