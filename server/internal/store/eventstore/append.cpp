// The write side of the event store: one insert statement per event, no read
// before the write. The statement itself answers the duplicate, retired-id
// and interrupted-run rules by storing no row.
#include <fmt/format.h>

#include "common/contract/payloads.h"
#include "common/log/log.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::store::eventstore {

namespace {

// A runner event is stored only for a run without run.interrupted (an empty
// run id never matches). A conflict on event_id keeps the existing row; the
// schema's duplicate triggers skip retired ids the same silent way, so no row
// changes in all three cases. A stored row's cursor is the connection's last
// inserted rowid: asking for it with RETURNING would cost every append a
// temporary table.
constexpr std::string_view kInsertRunnerEvent = R"sql(
INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
SELECT $1, NULLIF($2, ''), NULLIF($3, ''), $4, $5, $6, $7
WHERE NOT EXISTS (
  SELECT 1 FROM events i WHERE i.run_id = NULLIF($3, '') AND i.type = 'run.interrupted')
ON CONFLICT(event_id) DO NOTHING)sql";

// A server event has no interruption rule, so its insert reads nothing of
// the table: an insert whose SELECT reads the table it writes first copies
// its row into a temporary table, which cost every server event (a batch's
// run announcements among them) a temporary database of its own.
constexpr std::string_view kInsertServerEvent = R"sql(
INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
VALUES ($1, NULLIF($2, ''), NULLIF($3, ''), $4, $5, $6, $7)
ON CONFLICT(event_id) DO NOTHING)sql";

// A late observation (older than the stored one) changes nothing; an equal
// one replaces.
constexpr std::string_view kUpsertQuota = R"sql(
INSERT INTO provider_quota(provider, payload, observed_at) VALUES ($1, $2, $3)
ON CONFLICT(provider) DO UPDATE SET payload = excluded.payload, observed_at = excluded.observed_at
WHERE excluded.observed_at >= provider_quota.observed_at)sql";

}  // namespace

Result<Appended> Store::AppendEvent(const Context& ctx, const contract::Envelope& env) {
  return append(ctx, env, false);
}

Result<Appended> Store::AppendRunnerEvent(const Context& ctx, const contract::Envelope& env) {
  return append(ctx, env, true);
}

// A run's terminal event closes its row in the same transaction: a crash
// can never leave a run whose end is stored but whose row is open (restart
// would end it a second time), nor an ended row without its end.
constexpr std::string_view kCloseRun = R"sql(
UPDATE runs SET outcome = $2, ended_at = now(), runtime = NULL WHERE id = $1 AND ended_at IS NULL)sql";

Result<Appended> Store::append(const Context& ctx, const contract::Envelope& env, bool runner) {
  if (env.is_terminal() && !env.run_id.empty() && !db_.InWrite(ctx)) {
    // One event alone: its own transaction, so the row closes with it.
    Result<Appended> out = fail(Error("append " + env.event_id + ": not run"));
    auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
      out = append(wctx, env, runner);
      if (!out) return fail(out.error());
      return {};
    });
    if (!w) return fail(w.error());
    return out;
  }
  Appended out{env, false};
  out.Envelope.server_cursor = 0;
  auto text = contract::encode_envelope(out.Envelope, contract::Side::server);
  if (!text) return fail(text.error());

  auto occurred = timefmt::parse_rfc3339(env.occurred_at);
  if (!occurred) return fail(occurred.error().wrap(fmt::format("append {}: occurred_at", env.event_id)));

  auto tag = db_.Exec(ctx, runner ? kInsertRunnerEvent : kInsertServerEvent,
                      {env.event_id, env.thread_id, env.run_id, static_cast<std::int64_t>(env.seq), env.type, *text,
                       *occurred});
  if (!tag) return fail(tag.error().wrap(fmt::format("append {}", env.event_id)));
  if (tag->affected == 0) {
    if (runner) {
      log::info("runner event skipped (duplicate or interrupted)", {{"run", env.run_id}, {"event", env.event_id}});
    }
    return out;
  }
  out.Envelope.server_cursor = tag->last_insert_id;
  out.Stored = true;
  if (env.is_terminal() && !env.run_id.empty()) {
    if (auto c = db_.Exec(ctx, kCloseRun, {env.run_id, env.type}); !c) {
      return fail(c.error().wrap(fmt::format("append {}: close run", env.event_id)));
    }
  }
  if (env.type == "quota.updated") {
    if (auto q = record_quota(ctx, env); !q) {
      log::warn("store provider quota", {{"run", env.run_id}, {"err", q.error()}});
    }
  }
  return out;
}

Result<void> Store::record_quota(const Context& ctx, const contract::Envelope& env) {
  auto quota = contract::read_quota(env.payload);
  if (!quota) return fail(quota.error());
  if (quota->provider.empty()) return fail(Error("quota provider missing"));
  auto observed = timefmt::parse_rfc3339(env.occurred_at);
  if (!observed) return fail(observed.error());
  auto r = db_.Exec(ctx, kUpsertQuota, {quota->provider, db::sqlite::RawJSON{env.payload}, *observed});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<eventbatch::Result>> Store::AppendEvents(const Context& ctx,
                                                            const std::vector<eventbatch::Request>& reqs) {
  if (reqs.size() > kMaxBatch) return fail(Error(fmt::format("event batch exceeds {}", kMaxBatch)));
  std::vector<eventbatch::Result> results;
  if (reqs.empty()) return results;
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    results.clear();
    results.reserve(reqs.size());
    for (const auto& req : reqs) {
      if (auto r = tx.Exec(wctx, "SAVEPOINT event_append"); !r) return fail(r.error());
      eventbatch::Result res;
      auto a = append(wctx, req.Envelope, req.Runner);
      if (a) {
        res.Envelope = std::move(a->Envelope);
        res.Stored = a->Stored;
      } else {
        res.Envelope = req.Envelope;
        res.Envelope.server_cursor = 0;
        res.Err = a.error();
        // Only this event's statements are undone; the batch goes on.
        if (auto r = tx.Exec(wctx, "ROLLBACK TO event_append"); !r) return fail(r.error());
      }
      if (auto r = tx.Exec(wctx, "RELEASE event_append"); !r) return fail(r.error());
      results.push_back(std::move(res));
    }
    return {};
  });
  if (!w) return fail(w.error());
  return results;
}

Result<std::optional<db::ChangeRecord>> Store::AppendChange(const Context& ctx, const contract::Envelope& env) {
  auto a = AppendEvent(ctx, env);
  if (!a) return fail(a.error());
  if (!a->Stored) return std::optional<db::ChangeRecord>{};
  db::ChangeRecord rec;
  rec.server_cursor = a->Envelope.server_cursor;
  rec.type = env.type;
  rec.appended = std::move(a->Envelope);
  return std::optional<db::ChangeRecord>{std::move(rec)};
}

Result<std::int64_t> Store::CurrentCursor(const Context& ctx) {
  std::int64_t c = 0;
  if (auto r = db_.QueryRow(ctx, "SELECT COALESCE(MAX(cursor), 0) FROM events").Scan(c); !r) return fail(r.error());
  return c;
}

Result<std::string> Store::RunPrompt(const Context& ctx, std::string_view run_id) {
  std::string text;
  auto r = db_.QueryRow(ctx,
                        "SELECT envelope ->> '$.payload.text' FROM events WHERE run_id = $1 AND type = 'run.accepted' "
                        "AND json_type(envelope, '$.payload.text') = 'text' ORDER BY cursor LIMIT 1",
                        {std::string(run_id)})
               .Scan(text);
  if (!r) return fail(r.error());
  return text;
}

Result<std::string> Store::ToolOutput(const Context& ctx, std::string_view run_id, std::string_view tool_call_id) {
  auto rows = db_.Query(ctx,
                        "SELECT envelope -> '$.payload' FROM events WHERE run_id = $1 "
                        "AND type >= 'tool.' AND type < 'tool/' "
                        "AND envelope ->> '$.payload.tool_call_id' = $2 ORDER BY cursor",
                        {std::string(run_id), std::string(tool_call_id)});
  auto payloads = db::CollectRows(std::move(rows), db::RowToValue<std::string>);
  if (!payloads) return fail(payloads.error());
  if (payloads->empty()) return fail(db::ErrNoRows);
  std::string out;
  for (const auto& text : *payloads) {
    nlohmann::json p;
    try {
      p = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      return fail(Error(std::string("decode tool payload: ") + e.what()));
    }
    if (!p.is_object()) continue;
    if (auto it = p.find("output"); it != p.end() && it->is_string()) {
      out = it->get<std::string>();
    } else if (auto d = p.find("output_delta"); d != p.end() && d->is_string()) {
      out += d->get<std::string>();
    }
  }
  return out;
}

Result<contract::Envelope> DecodeRow(std::int64_t cursor, std::string_view envelope) {
  auto e = contract::read_envelope(envelope);
  if (!e) return fail(e.error().wrap(fmt::format("decode event {}", cursor)));
  e->server_cursor = cursor;
  return e;
}

}  // namespace morvalix::store::eventstore
