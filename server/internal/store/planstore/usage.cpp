/*
 * Builds usage reports by reading one record per run, folding the records into groups by key and
 * returning the groups in key order. A project report without a plan or thread filter also folds
 * team suggestion jobs the same way and merges them in. Optional values carry the difference
 * between unknown and zero through every stage, and the known flags of a group tell whether all
 * its runs reported a value. Usage opens a snapshot for the reading, while readUsage and PlanUsage
 * work on the querier they are given.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "server/internal/store/planstore/store.h"

namespace morvalix::store::planstore {
namespace {

using namespace std::chrono_literals;

// The To day counts in full.
constexpr auto kDayLength = 24h;

// One run (or one suggestion job) while it is folded into a group.
struct usageRun {
  std::set<std::string> message_ids;
  std::int64_t messages = 0;
  // Unset means that no cost was reported, which is not the same as 0: a single unset cost makes
  // the whole group's cost unknown.
  std::optional<double> cost;
  std::string key;
  std::string name;
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> cached;
  std::optional<timefmt::Time> accepted;
  std::optional<timefmt::Time> terminal;
};

bool valid_group(std::string_view g) { return g == "project" || g == "thread" || g == "plan" || g == "worker"; }

// The bound is exclusive. A To of 3 May 00:00 gives 4 May 00:00, so a run accepted on 3 May at
// 23:59 still counts.
std::optional<timefmt::Time> upper_bound(const UsageQuery& q) {
  if (!q.to) return std::nullopt;
  return *q.to + std::chrono::duration_cast<std::chrono::nanoseconds>(kDayLength);
}

// Run summaries keyed and named by the group.
std::string summary_sql(const UsageQuery& q, std::vector<db::Arg>& args) {
  std::string sql =
      "SELECT r.id, "
      "CASE $1 WHEN 'project' THEN p.id WHEN 'thread' THEN t.id WHEN 'worker' THEN u.worker_id ELSE r.plan_id END, "
      "CASE $1 WHEN 'project' THEN p.name WHEN 'thread' THEN CASE WHEN t.title = '' THEN t.id ELSE t.title END "
      "WHEN 'worker' THEN u.worker_id "
      "ELSE COALESCE(NULLIF(CAST(json_extract(ap.plan, '$.summary') AS TEXT), ''), r.plan_id) END, "
      "u.input_tokens, u.output_tokens, u.cached_input_tokens, u.cost_usd, u.messages, u.started_at, u.terminal_at "
      "FROM run_usage u JOIN runs r ON r.id = u.run_id JOIN threads t ON t.id = r.thread_id "
      "JOIN projects p ON p.id = t.project_id LEFT JOIN agent_plans ap ON ap.id = r.plan_id "
      "WHERE u.accepted_at IS NOT NULL";
  // Has to be the first argument, because the CASE expressions above refer to the group as $1.
  args.push_back(q.group);
  // Without this, runs that have no worker would gather in one group with an empty key.
  if (q.group == "worker") sql += " AND COALESCE(u.worker_id, '') <> ''";
  // The plan table is left-joined so that runs without a plan still count for the other groups.
  // Here a run whose plan row does not exist is dropped.
  if (q.group == "plan") sql += " AND ap.id IS NOT NULL";
  // The value is pushed before its number is taken, so placeholder and position agree. With only
  // From and a plan id set, From becomes $2 and the plan id $3.
  auto cond = [&](std::string_view text, db::Arg value) {
    args.push_back(std::move(value));
    sql += " AND " + std::string(text) + "$" + std::to_string(args.size());
  };
  if (q.from) cond("u.accepted_at >= ", *q.from);
  if (auto upper = upper_bound(q)) cond("u.accepted_at < ", *upper);
  if (!q.plan_id.empty()) cond("r.plan_id = ", q.plan_id);
  if (!q.thread_id.empty()) cond("r.thread_id = ", q.thread_id);
  // The fixed order also decides a group's name, since usage_groups takes it from the first run it
  // meets.
  return sql + " ORDER BY r.id";
}

Result<std::vector<usageRun>> aggregate_summaries(const Context& ctx, db::Querier& q, const UsageQuery& query) {
  std::vector<db::Arg> args;
  const auto sql = summary_sql(query, args);
  auto rows = q.Query(ctx, sql, db::Args(args.data(), args.size()));
  if (!rows) return fail(rows.error());
  std::vector<usageRun> out;
  while (rows->Next()) {
    usageRun u;
    std::string id;
    std::optional<std::string> key, name;
    if (auto r = rows->Scan(id, key, name, u.input, u.output, u.cached, u.cost, u.messages, u.accepted, u.terminal); !r) {
      rows->Close();
      return fail(r.error());
    }
    u.key = key.value_or("");
    u.name = name.value_or("");
    out.push_back(std::move(u));
  }
  // The loop also ends when reading fails, so this check keeps a partial list from passing as a
  // full one.
  if (auto r = rows->Err(); !r) return fail(r.error());
  return out;
}

// A usage payload's value: cumulative replaces, otherwise adds.
template <class T>
Result<void> merge_usage(std::optional<T>& into, const json::Ordered& payload, const char* key, bool cumulative) {
  // An absent or null member leaves the value as it was, unset included. With 5 collected and 3 in
  // the payload, a cumulative report gives 3 and any other gives 8.
  if (!payload.contains(key) || payload[key].is_null()) return {};
  const auto& v = payload[key];
  if (!v.is_number()) return fail(Error(std::string("json: cannot decode ") + v.type_name() + " into " + key));
  if constexpr (std::is_integral_v<T>) {
    // Token counts must be JSON integers, so even 12.0 is refused; the cost accepts either number
    // form.
    if (!v.is_number_integer()) return fail(Error(std::string("json: cannot decode number into ") + key));
  }
  const T value = v.get<T>();
  into = cumulative ? value : into.value_or(T{}) + value;
  return {};
}

// A null payload is no report and leaves every value unset. An error can come after some values
// have already been merged, so the caller must drop the run, as suggestion_usage does.
Result<void> apply_usage(usageRun& u, const json::Ordered& payload) {
  if (payload.is_null()) return {};
  if (!payload.is_object()) return fail(Error("decode usage payload: not an object"));
  bool cumulative = false;
  if (payload.contains("cumulative") && !payload["cumulative"].is_null()) {
    if (!payload["cumulative"].is_boolean()) return fail(Error("decode usage payload: cumulative is not a boolean"));
    cumulative = payload["cumulative"].get<bool>();
  }
  if (auto r = merge_usage(u.cost, payload, "cost_usd", cumulative); !r) return r;
  if (auto r = merge_usage(u.input, payload, "input_tokens", cumulative); !r) return r;
  if (auto r = merge_usage(u.output, payload, "output_tokens", cumulative); !r) return r;
  return merge_usage(u.cached, payload, "cached_input_tokens", cumulative);
}

// Team suggestion jobs as runs of their project: accepted when created,
// their cost as a cumulative usage report, ended when they stopped running.
Result<std::vector<usageRun>> suggestion_usage(const Context& ctx, db::Querier& q, const UsageQuery& query) {
  // The constant condition lets each date limit be appended with AND, whether or not the other is
  // present. Placeholders start at $1 here, as there is no group argument.
  std::string sql =
      "SELECT j.project_id, p.name, json_extract(j.job, '$.cost'), j.status, j.created_at, j.updated_at "
      "FROM team_suggestion_jobs j JOIN projects p ON p.id = j.project_id WHERE 1 = 1";
  std::vector<db::Arg> args;
  if (query.from) {
    args.push_back(*query.from);
    sql += " AND j.created_at >= $" + std::to_string(args.size());
  }
  if (auto upper = upper_bound(query)) {
    args.push_back(*upper);
    sql += " AND j.created_at < $" + std::to_string(args.size());
  }
  sql += " ORDER BY j.id";
  auto rows = q.Query(ctx, sql, db::Args(args.data(), args.size()));
  if (!rows) return fail(rows.error());
  std::vector<usageRun> out;
  while (rows->Next()) {
    usageRun u;
    std::optional<std::string> cost;
    std::string status;
    timefmt::Time created, updated;
    if (auto r = rows->Scan(u.key, u.name, cost, status, created, updated); !r) {
      rows->Close();
      return fail(r.error());
    }
    u.accepted = created;
    json::Ordered payload = nullptr;
    if (cost) {
      payload = json::Ordered::parse(*cost, nullptr, false);
      // A cost such as "abc" arrives as bare text that does not parse. Keeping it as a JSON string
      // makes apply_usage reject it as not an object, so the report fails instead of treating the
      // cost as missing.
      if (payload.is_discarded()) payload = *cost;  // a JSON string member comes back unquoted
    }
    // Overrides any flag stored with the cost, so a non-boolean one cannot fail the decoding.
    if (payload.is_object()) payload["cumulative"] = true;
    if (auto r = apply_usage(u, payload); !r) {
      rows->Close();
      return fail(r.error());
    }
    // A running job stays without an end time: it counts as a run but adds no duration.
    if (status != "running") u.terminal = updated;
    out.push_back(std::move(u));
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  return out;
}

// The sum stays unset until the first known value arrives, so a group without any data does not
// show 0.
void add_opt(std::optional<std::int64_t>& sum, const std::optional<std::int64_t>& v) {
  if (v) sum = sum.value_or(0) + *v;
}

// Known flags start true and turn false at the first run lacking the value. Two runs with 100
// input tokens and none give a sum of 100 with input_known false, so a token sum may be partial.
std::vector<UsageRow> usage_groups(const std::vector<usageRun>& runs) {
  std::map<std::string, UsageRow> groups;
  for (const auto& u : runs) {
    auto [it, fresh] = groups.try_emplace(u.key);
    UsageRow& g = it->second;
    if (fresh) {
      g.key = u.key;
      g.name = u.name;
      g.cost_known = g.input_known = g.output_known = g.cached_known = true;
    }
    g.runs += 1;
    g.messages += static_cast<std::int64_t>(u.message_ids.size()) + u.messages;
    g.cost_known = g.cost_known && u.cost.has_value();
    g.input_known = g.input_known && u.input.has_value();
    g.output_known = g.output_known && u.output.has_value();
    g.cached_known = g.cached_known && u.cached.has_value();
    if (u.cost) g.cost_usd = g.cost_usd.value_or(0) + *u.cost;
    add_opt(g.input_tokens, u.input);
    add_opt(g.output_tokens, u.output);
    add_opt(g.cached_input_tokens, u.cached);
    // Runs without an end, or with an end before their acceptance, add nothing. Durations are
    // summed per run even when they overlap: seconds 0 to 10 and 5 to 15 give 20000 ms, not 15000.
    if (u.accepted && u.terminal && *u.terminal >= *u.accepted) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*u.terminal - *u.accepted).count();
      g.duration_ms = g.duration_ms.value_or(0) + ms;
    }
  }
  std::vector<UsageRow> out;
  for (auto& [key, g] : groups) {
    // Unlike the token sums, a partial cost is removed. This has to wait until all runs are
    // folded, since any later one can turn the flag off.
    if (!g.cost_known) g.cost_usd.reset();
    out.push_back(std::move(g));
  }
  return out;  // std::map keeps byte order of the keys
}

// Follows the rules of usage_groups for two finished groups: token sums may stay partial, but the
// cost survives only when both sides know theirs. The key and name of into are kept.
void merge_group(UsageRow& into, const UsageRow& s) {
  into.runs += s.runs;
  into.messages += s.messages;
  into.input_known = into.input_known && s.input_known;
  into.output_known = into.output_known && s.output_known;
  into.cached_known = into.cached_known && s.cached_known;
  add_opt(into.input_tokens, s.input_tokens);
  add_opt(into.output_tokens, s.output_tokens);
  add_opt(into.cached_input_tokens, s.cached_input_tokens);
  add_opt(into.duration_ms, s.duration_ms);
  into.cost_known = into.cost_known && s.cost_known;
  if (into.cost_known) {
    into.cost_usd = into.cost_usd.value_or(0) + s.cost_usd.value_or(0);
  } else {
    into.cost_usd.reset();
  }
}

void combine_usage(std::vector<UsageRow>& groups, const std::vector<UsageRow>& suggestions) {
  for (const auto& s : suggestions) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const UsageRow& g) { return g.key == s.key; });
    if (it == groups.end()) {
      // A project with suggestion jobs but no matching runs still gets its own row.
      groups.push_back(s);
    } else {
      merge_group(*it, s);
    }
  }
  // Appended rows break the key order that usage_groups produced, so it is restored here.
  std::sort(groups.begin(), groups.end(), [](const UsageRow& a, const UsageRow& b) { return a.key < b.key; });
}

}  // namespace

Result<std::vector<UsageRow>> Store::readUsage(const Context& ctx, db::Querier& q, const UsageQuery& query) {
  if (!valid_group(query.group)) return fail(ErrUsageQuery);
  // Equal dates pass and cover one full day, because the upper bound lies 24 hours after To.
  if (query.from && query.to && *query.from > *query.to) return fail(ErrUsageQuery);
  auto runs = aggregate_summaries(ctx, q, query);
  if (!runs) return fail(runs.error());
  auto groups = usage_groups(*runs);
  // The job query filters by date alone, so adding jobs to a report narrowed to a plan or thread
  // would count work outside it.
  if (query.group == "project" && query.plan_id.empty() && query.thread_id.empty()) {
    auto jobs = suggestion_usage(ctx, q, query);
    if (!jobs) return fail(jobs.error());
    combine_usage(groups, usage_groups(*jobs));
  }
  return groups;
}

Result<std::vector<UsageRow>> Store::Usage(const Context& ctx, const UsageQuery& q) {
  std::vector<UsageRow> out;
  // Runs and suggestion jobs come from separate queries, and the snapshot makes both see the same
  // state. The callback returns no value, so the rows leave through out.
  auto r = db_.Snapshot(ctx, [&](db::Querier& reader) -> Result<void> {
    auto rows = readUsage(ctx, reader, q);
    if (!rows) return fail(rows.error());
    out = std::move(*rows);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<UsageRow> Store::PlanUsage(const Context& ctx, db::Querier& q, const std::string& plan_id) {
  auto rows = readUsage(ctx, q, UsageQuery{.group = "plan", .plan_id = plan_id});
  if (!rows) return fail(rows.error());
  // Filtering and grouping by the same plan id leaves at most one row. There is none when the plan
  // has no accepted usage or no plan row, and then the zero row below stands in.
  if (!rows->empty()) return rows->front();
  UsageRow zero;
  zero.key = plan_id;
  zero.name = plan_id;
  return zero;
}

}  // namespace morvalix::store::planstore
