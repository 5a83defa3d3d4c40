#include <algorithm>
#include <map>
#include <string>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::store::threadstore {
namespace {

using db::ErrNoRows;

// The event types of a run's conversation, and those that prove it started.
constexpr std::string_view kConversationTypes =
    "('run.accepted', 'message.started', 'message.delta', 'message.snapshot')";
constexpr std::string_view kTerminalTypes =
    "('run.completed', 'run.failed', 'run.cancelled', 'run.interrupted', 'run.unknown')";
constexpr std::string_view kStartedTypes =
    "('run.started', 'message.started', 'message.delta', 'tool.started', 'tool.completed', "
    "'permission.required', 'usage.updated')";

std::optional<std::string> null_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Result<contract::Envelope> decode_envelope(const std::string& text) {
  auto e = contract::read_envelope(text);
  if (!e) return fail(e.error().wrap("decode event"));
  return e;
}

// The environment a role run was started with may carry credentials: each
// value goes through the secret redaction as "NAME=value", so a value is
// kept in clear only when neither its name nor its form marks it a secret.
std::string redact_env_value(const std::string& name, const std::string& value) {
  const std::string line = name + "=" + value;
  std::string red = memory::safety::Redact(line);
  if (red == line) return value;
  const std::string prefix = name + "=";
  if (red.rfind(prefix, 0) == 0) return red.substr(prefix.size());
  return "[REDACTED]";
}

void redact_env(json::Ordered& env) {
  if (!env.is_object()) return;
  for (auto& [name, value] : env.items()) {
    if (value.is_string()) value = redact_env_value(name, value.get<std::string>());
  }
}

// The stored runtime record without secrets in clear: the role request's
// environment is redacted. Text that is not a JSON object is stored as given,
// so the table's own check still refuses text that is not JSON.
RawJSON stored_runtime(const RawJSON& runtime) {
  auto v = json::Ordered::parse(runtime.text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return runtime;
  bool changed = false;
  for (const char* req : {"Request", "request"}) {
    if (!v.contains(req) || !v[req].is_object()) continue;
    for (const char* env : {"Env", "env"}) {
      if (!v[req].contains(env)) continue;
      redact_env(v[req][env]);
      changed = true;
    }
  }
  if (!changed) return runtime;
  return RawJSON{json::encode(v, false)};
}

}  // namespace

Result<Store::Found> Store::RunByRequest(const Context& ctx, const std::string& client_request_id) {
  Found f;
  auto r = db_.QueryRow(ctx, "SELECT id FROM runs WHERE client_request_id = $1", {client_request_id}).Scan(f.id);
  if (!r) {
    if (r.error().is(ErrNoRows)) return Found{};
    return fail(r.error());
  }
  f.found = true;
  return f;
}

Result<Store::Claim> Store::ClaimRun(const Context& ctx, const Run& run) {
  std::string id;
  auto r = db_.QueryRow(ctx,
                        "INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role, plan_id, task_id, "
                        "project_profile_version, project_profile) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                        "ON CONFLICT(client_request_id) DO NOTHING RETURNING id",
                        {run.id, run.thread_id, run.client_request_id, run.provider, null_if_empty(run.actor_role),
                         null_if_empty(run.plan_id), null_if_empty(run.task_id), run.project_profile_version,
                         run.project_profile})
               .Scan(id);
  if (r) return Claim{id, true};
  if (db::sqlite::IsConstraint(r.error(), "runs_one_active_task")) return fail(ErrTaskBusy);
  if (r.error().is(ErrNoRows)) {
    auto found = RunByRequest(ctx, run.client_request_id);
    if (!found) return fail(found.error());
    return Claim{found->id, false};
  }
  if (db::sqlite::IsForeignKey(r.error())) return fail(ErrThreadNotFound);
  return fail(r.error());
}

Result<void> Store::EndRun(const Context& ctx, const std::string& run_id, const std::string& outcome) {
  auto r = db_.Exec(ctx,
                    "UPDATE runs SET outcome = $2, ended_at = now(), runtime = NULL WHERE id = $1 AND ended_at IS NULL",
                    {run_id, outcome});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> Store::RunOutcome(const Context& ctx, const std::string& run_id) {
  std::string out;
  auto r = db_.QueryRow(ctx, "SELECT COALESCE(outcome, '') FROM runs WHERE id = $1 AND ended_at IS NOT NULL",
                        {run_id})
               .Scan(out);
  if (!r) {
    if (r.error().is(ErrNoRows)) return std::string();
    return fail(r.error());
  }
  return out;
}

Result<std::vector<OpenRun>> Store::OpenRuns(const Context& ctx) {
  // A run whose end is stored ended with it, even when its row stayed open
  // (rows written before a run's end and its row were committed together):
  // the row takes the stored end, so no restart ends that run a second time.
  auto closed = db_.Exec(ctx,
                         "UPDATE runs SET outcome = (SELECT e.type FROM events e WHERE e.run_id = runs.id AND e.type IN " +
                             std::string(kTerminalTypes) +
                             " ORDER BY e.cursor LIMIT 1), ended_at = now(), runtime = NULL "
                             "WHERE ended_at IS NULL AND EXISTS (SELECT 1 FROM events e WHERE e.run_id = runs.id "
                             "AND e.type IN " +
                             std::string(kTerminalTypes) + ")");
  if (!closed) return fail(closed.error().wrap("close ended runs"));
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT COALESCE(max(e.type IN " + std::string(kStartedTypes) +
                    "), 0), COALESCE(r.actor_role, ''), COALESCE(r.plan_id, ''), COALESCE(r.task_id, ''), "
                    "r.runtime, r.id, r.thread_id, t.project_id, r.provider, COALESCE(max(e.seq), 0) "
                    "FROM runs r JOIN threads t ON t.id = r.thread_id LEFT JOIN events e ON e.run_id = r.id "
                    "WHERE r.ended_at IS NULL GROUP BY r.id ORDER BY r.created_at, r.id"),
      db::RowToStruct<OpenRun>);
}

Result<void> Store::SaveRunRuntime(const Context& ctx, const std::string& run_id, const RawJSON& runtime) {
  auto r = db_.Exec(ctx, "UPDATE runs SET runtime = $2 WHERE id = $1 AND ended_at IS NULL",
                    {run_id, stored_runtime(runtime)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::save_run_text(const Context& ctx, db::Tx& tx, const std::string& run_id, const std::string& user,
                                  const std::string& assistant) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO run_texts(run_id, thread_id, project_id, user_text, assistant_text, created_at) "
                   "SELECT r.id, r.thread_id, t.project_id, $2, $3, r.created_at "
                   "FROM runs r JOIN threads t ON t.id = r.thread_id WHERE r.id = $1 "
                   "ON CONFLICT(run_id) DO UPDATE SET user_text = excluded.user_text, "
                   "assistant_text = excluded.assistant_text",
                   {run_id, user, assistant});
  if (!r) return fail(r.error());
  if (memory_ != nullptr) return memory_->RecordAnswer(ctx, tx, run_id, assistant);
  return {};
}

Result<void> Store::SaveRunText(const Context& ctx, const std::string& run_id, const std::string& user,
                                const std::string& assistant) {
  if (memory_ != nullptr && !assistant.empty()) memory_->BeforeAnswer(ctx, db_, run_id, assistant);
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) { return save_run_text(wctx, tx, run_id, user, assistant); });
}

Result<void> Store::SaveCapturedRun(const Context& ctx, const std::string& run_id, const CapturedRun& run) {
  if (memory_ != nullptr && !run.full_assistant.empty()) memory_->BeforeAnswer(ctx, db_, run_id, run.full_assistant);
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::int64_t has_text = 0;
    auto c = tx.QueryRow(wctx, "SELECT count(*) FROM run_texts WHERE run_id = $1", {run_id}).Scan(has_text);
    if (!c) return c;
    // A capture without the full answer keeps the texts already saved.
    if (has_text == 0 || !run.full_assistant.empty()) {
      if (auto r = save_run_text(wctx, tx, run_id, run.user, run.full_assistant); !r) return r;
    }
    auto r = tx.Exec(wctx,
                     "INSERT INTO memory_capture_texts(run_id, user_text, assistant_text) VALUES($1, $2, $3) "
                     "ON CONFLICT(run_id) DO UPDATE SET user_text = excluded.user_text, "
                     "assistant_text = excluded.assistant_text",
                     {run_id, run.user, run.assistant});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::vector<std::string>> Store::RunsWithoutText(const Context& ctx) {
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT r.id FROM runs r WHERE r.ended_at IS NOT NULL AND ("
                "NOT EXISTS (SELECT 1 FROM run_texts x WHERE x.run_id = r.id) OR (r.actor_role = 'lead' AND "
                "NOT EXISTS (SELECT 1 FROM memory_capture_texts m WHERE m.run_id = r.id))) ORDER BY r.created_at, r.id"),
      db::RowToValue<std::string>);
}

Result<CarriedRun> Store::RunConversation(const Context& ctx, const std::string& run_id) {
  CarriedRun out;
  auto rows = db_.Query(ctx,
                        "SELECT r.provider, e.envelope FROM events e JOIN runs r ON r.id = e.run_id "
                        "WHERE e.run_id = $1 AND e.type IN " + std::string(kConversationTypes) + " ORDER BY e.cursor",
                        {run_id});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::string text;
    if (auto r = rows->Scan(out.provider, text); !r) {
      rows->Close();
      return fail(r.error());
    }
    auto e = decode_envelope(text);
    if (!e) {
      rows->Close();
      return fail(e.error());
    }
    out.events.push_back(std::move(*e));
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  return out;
}

Result<CarriedHistory> Store::CarriedRuns(const Context& ctx, const std::string& thread_id,
                                         const std::string& provider, const std::string& exclude_run_id,
                                         bool since_last, const CarriedEnough& enough) {
  // The run list comes from the indexes alone; the conversation rows of the
  // newest runs are read next, a few runs at a time, so a caller that only
  // needs the end of a long thread reads no more than that end. Only the
  // fields a conversation is folded from are taken out of each stored
  // envelope, so no row is decoded whole.
  struct Listed {
    std::string id, provider;
  };
  CarriedHistory out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    // Timestamps are fixed-width UTC text, so text order is time order.
    auto listed = db::CollectRows(
        q.Query(ctx,
                "SELECT r.id, r.provider FROM runs r WHERE r.thread_id = $1 AND r.actor_role IS NULL AND r.id <> $3 "
                "AND ($4 = 0 OR r.created_at > COALESCE((SELECT max(l.created_at) FROM runs l WHERE l.thread_id = $1 "
                "AND l.actor_role IS NULL AND l.provider = $2 AND l.id <> $3), '')) "
                "AND EXISTS (SELECT 1 FROM events e WHERE e.run_id = r.id AND e.type IN " +
                    std::string(kConversationTypes) + ") ORDER BY r.created_at DESC, r.id DESC",
                {thread_id, provider, exclude_run_id, since_last}),
        db::RowToStruct<Listed>);
    if (!listed) return fail(listed.error());
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
      if (std::find(out.providers.begin(), out.providers.end(), it->provider) == out.providers.end()) {
        out.providers.push_back(it->provider);
      }
    }
    std::vector<CarriedRun> newest_first;
    std::size_t batch = 4;
    for (std::size_t next = 0; next < listed->size(); batch = std::min<std::size_t>(batch * 2, 64)) {
      const std::size_t upto = std::min(listed->size(), next + batch);
      std::vector<std::string> ids;
      std::map<std::string, std::size_t> slot;
      for (std::size_t i = next; i < upto; ++i) {
        ids.push_back((*listed)[i].id);
        slot[(*listed)[i].id] = newest_first.size() + (i - next);
      }
      const std::size_t first = newest_first.size();
      for (std::size_t i = next; i < upto; ++i) newest_first.push_back(CarriedRun{(*listed)[i].provider, {}});
      auto rows = q.Query(ctx,
                          "SELECT e.run_id, COALESCE(e.envelope ->> '$.run_id', ''), "
                          "COALESCE(e.envelope ->> '$.seq', 0), e.type, COALESCE(e.envelope -> '$.payload', '{}') "
                          "FROM events e "
                          "WHERE e.run_id IN (SELECT value FROM json_each($1)) AND e.type IN " +
                              std::string(kConversationTypes) + " ORDER BY e.cursor",
                          {db::Array(ids)});
      if (!rows) return fail(rows.error());
      while (rows->Next()) {
        contract::Envelope e;
        std::string named;
        std::int64_t seq = 0;
        if (auto s = rows->Scan(e.run_id, named, seq, e.type, e.payload); !s) {
          rows->Close();
          return fail(s.error());
        }
        // A row whose envelope does not name its own run is damaged.
        if (named != e.run_id) {
          rows->Close();
          return fail(Error("decode event: envelope names run \"" + named + "\" in a row of run \"" + e.run_id + "\""));
        }
        e.seq = static_cast<std::uint64_t>(seq);
        newest_first[slot.at(e.run_id)].events.push_back(std::move(e));
      }
      if (auto e = rows->Err(); !e) return fail(e.error());
      next = upto;
      bool done = false;
      for (std::size_t i = first; i < newest_first.size() && !done; ++i) {
        if (enough && enough(newest_first[i])) {
          newest_first.resize(i + 1);
          done = true;
        }
      }
      if (done) break;
    }
    out.runs.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<RunText>> Store::RunTexts(const Context& ctx, const std::string& project_id,
                                             const std::vector<std::string>& run_ids) {
  // A role run gives its capture texts, and nothing while they are blank.
  const std::string sql =
      "SELECT x.run_id, x.thread_id, CASE WHEN r.actor_role IS NULL THEN x.user_text ELSE m.user_text END, "
      "CASE WHEN r.actor_role IS NULL THEN x.assistant_text ELSE m.assistant_text END, x.created_at "
      "FROM run_texts x JOIN runs r ON r.id = x.run_id JOIN threads t ON t.id = x.thread_id "
      "LEFT JOIN memory_capture_texts m ON m.run_id = x.run_id "
      "WHERE x.run_id IN (SELECT value FROM json_each($2)) AND t.project_id = $1 "
      "AND (r.actor_role IS NULL OR (m.run_id IS NOT NULL AND trim(m.user_text || m.assistant_text, ' ' || char(9, 10, 11, 12, 13)) <> '')) "
      "ORDER BY x.created_at, x.run_id";
  return db::CollectRows(db_.Query(ctx, sql, {project_id, db::Array(run_ids)}), db::RowToStruct<RunText>);
}

Result<void> Store::PutAttachment(const Context& ctx, const store::Attachment& a) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7)",
                    {a.id, a.thread_id, a.name, a.mime, a.kind, a.size, a.path});
  if (!r) {
    if (db::sqlite::IsForeignKey(r.error())) return fail(ErrThreadNotFound);
    return fail(r.error());
  }
  return {};
}

Result<std::vector<store::Attachment>> Store::Attachments(const Context& ctx, const std::vector<std::string>& ids) {
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent_run_id IS NOT NULL "
                "FROM attachments a JOIN threads t ON t.id = a.thread_id "
                "JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL "
                "WHERE a.id IN (SELECT value FROM json_each($1)) ORDER BY a.created_at, a.id",
                {db::Array(ids)}),
      db::RowToStruct<store::Attachment>);
}

Result<store::Attachment> Store::Attachment(const Context& ctx, const std::string& id) {
  auto found = Attachments(ctx, {id});
  if (!found) return fail(found.error());
  if (found->empty()) return fail(ErrAttachmentNotFound);
  return std::move(found->front());
}

std::pair<store::Attachment, Result<void>> Store::DeleteAttachment(const Context& ctx, const std::string& id) {
  auto rec = Attachment(ctx, id);
  if (!rec) return {store::Attachment{}, fail(rec.error())};
  auto r = db_.Exec(ctx,
                    "DELETE FROM attachments WHERE id = $1 AND sent_run_id IS NULL "
                    "AND NOT EXISTS (SELECT 1 FROM plan_attachments WHERE attachment_id = $1)",
                    {id});
  if (!r) return {*rec, fail(r.error())};
  if (r->RowsAffected() == 0) return {*rec, fail(ErrAttachmentSent)};
  return {*rec, {}};
}

Result<void> Store::MarkSent(const Context& ctx, const std::vector<std::string>& ids, const std::string& run_id) {
  auto r = db_.Exec(ctx, "UPDATE attachments SET sent_run_id = $2 WHERE id IN (SELECT value FROM json_each($1))",
                    {db::Array(ids), run_id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::threadstore
