/*
 * Estimates what a plan costs in tokens for each suggested team, from the project's own finished
 * plans. Estimates loads the latest verified plans and their usage, then groups the token totals
 * under a key that composition builds from the team each plan ran with. The same key is built for
 * every option, so an option matches the plans whose teams have the same make-up. An option gets a
 * mean when its group holds at least kMinHistory samples.
 */
#include <algorithm>
#include <unordered_map>

#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/suggestionstore/store.h"

namespace morvalix::store::suggestionstore {
namespace {

struct PlanRow {
  std::string id;
  std::string team_snapshot;
};

// A snapshot without workers, or with null there, gives an empty team; a workers value of another
// type is an error, so that broken data doesn't pass for a team of nobody.
Result<std::vector<store::Worker>> snapshot_workers(const PlanRow& plan) {
  auto v = jsonread::parse(plan.team_snapshot);
  if (!v) return fail(v.error().wrap("team snapshot " + plan.id));
  std::vector<store::Worker> out;
  if (!v->is_object() || !v->contains("workers") || (*v)["workers"].is_null()) return out;
  const auto& workers = (*v)["workers"];
  if (!workers.is_array()) return fail(Error("team snapshot " + plan.id + ": workers is not a list"));
  for (const auto& w : workers) {
    auto worker = store::DecodeWorker(w);
    if (!worker) return fail(worker.error().wrap("team snapshot " + plan.id));
    out.push_back(std::move(*worker));
  }
  return out;
}

}  // namespace

// Two teams get equal keys when they hold the same workers apart from id, name and other fields
// left out of the tuple. Duplicates stay in, so two equal developers differ from one.
std::string composition(std::span<const store::Worker> workers) {
  std::vector<std::string> tuples;
  tuples.reserve(workers.size());
  for (const auto& w : workers) {
    json::Writer t;
    t.begin_array().string(w.role).string(w.provider).string(w.model).string(w.effort);
    // Copies only count for the roles that run in parallel lanes, and only
    // from 2 up: LaneLimit is exactly that rule.
    t.integer(w.LaneLimit()).string(w.specialty).boolean(w.paused).end_array();
    tuples.push_back(t.take());
  }
  // Sorting makes the key independent of the order in which the team lists its workers.
  std::sort(tuples.begin(), tuples.end());
  json::Writer key;
  key.begin_array();
  for (const auto& t : tuples) key.string(t);
  key.end_array();
  return key.take();
}

// Integer division drops the fraction: 10, 10 and 11 give 31 / 3 = 10. The empty check keeps the
// division from dividing by zero.
std::int64_t historyMean(std::span<const std::int64_t> samples) {
  if (samples.empty()) return 0;
  std::int64_t sum = 0;
  for (auto s : samples) sum += s;
  return sum / static_cast<std::int64_t>(samples.size());
}

Result<void> Store::Estimates(const Context& ctx, const std::string& project_id,
                              std::span<spec::OptionView> options) {
  std::vector<PlanRow> plans;
  std::vector<store::UsageRow> usage;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto rows = db::CollectRows(q.Query(ctx,
                                        "SELECT id, team_snapshot FROM agent_plans WHERE project_id = $1 "
                                        "AND status = 'verified' ORDER BY updated_at DESC, id LIMIT $2",
                                        {project_id, kHistoryPlans}),
                                db::RowToStruct<PlanRow>);
    if (!rows) return fail(rows.error());
    plans = std::move(*rows);
    // With too few plans no group can reach the minimum, so the usage queries are skipped.
    if (plans.size() < kMinHistory) return {};
    // Only these plans' usage: the whole table's would grow with every plan
    // of every project.
    for (const auto& plan : plans) {
      auto u = planstore::Store::PlanUsage(ctx, q, plan.id);
      if (!u) return fail(u.error());
      usage.push_back(std::move(*u));
    }
    return {};
  });
  if (!r) return r;
  if (plans.size() < kMinHistory) return {};

  std::unordered_map<std::string, const store::UsageRow*> by_plan;
  // The map points into usage, which must not grow from here on.
  for (const auto& row : usage) by_plan.emplace(row.key, &row);

  std::unordered_map<std::string, std::vector<std::int64_t>> samples;
  for (const auto& plan : plans) {
    auto it = by_plan.find(plan.id);
    if (it == by_plan.end()) continue;
    const auto& u = *it->second;
    // A plan with a count missing is left out, since taking it as zero would pull the mean down.
    if (!u.input_known || !u.output_known || !u.input_tokens || !u.output_tokens) continue;
    auto workers = snapshot_workers(plan);
    if (!workers) return fail(workers.error());
    samples[composition(*workers)].push_back(*u.input_tokens + *u.output_tokens);
  }

  for (auto& view : options) {
    std::vector<store::Worker> workers;
    workers.reserve(view.Option.members.size());
    for (const auto& m : view.Option.members) workers.push_back(m.worker);
    auto it = samples.find(composition(workers));
    if (it == samples.end() || it->second.size() < kMinHistory) {
      // The old estimate is cleared, but history_plans keeps the value the caller passed.
      view.tokens_per_plan.reset();
      continue;
    }
    view.tokens_per_plan = historyMean(it->second);
    view.history_plans = static_cast<std::int64_t>(it->second.size());
  }
  return {};
}

}  // namespace morvalix::store::suggestionstore
