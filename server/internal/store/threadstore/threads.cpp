/*
 * Stores chat and agent threads in SQL and turns their creation and deletion into change events.
 * Single reads and lists share one joined query and one row scanner, so a thread whose project is
 * removed reads as not found. Creation runs through create_thread, which either runs a bare step
 * inside a caller's write or opens a transaction that commits the row together with its event.
 * Records leave that transaction in a local vector and go to the writer once the transaction has
 * succeeded. A move between projects makes its final checks and its changes in one write, while
 * the small setters are single statements that publish nothing.
 */
#include <string>

#include "common/contract/envelope.h"
#include "common/ids/ids.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::store::threadstore {
namespace {

using db::ErrNoRows;

// The one column list every thread read uses, in the record's field order.
// The agent children come as a JSON array built in the same statement.
constexpr std::string_view kThreadColumns =
    "t.kind, t.source_thread_id, "
    "(SELECT json_group_array(json_object('id', c.id, 'title', c.title)) FROM "
    "(SELECT id, title FROM threads c WHERE c.source_thread_id = t.id AND c.kind = 'agent' "
    "ORDER BY c.created_at, c.id) c), "
    "t.id, t.project_id, t.provider, t.model, t.effort, t.access, t.title, t.archived_at, t.seen_cursor, "
    "t.queue, t.created_at, t.updated_at";

// Scan binds by position, so its arguments must follow kThreadColumns exactly: a column added
// there needs its target at the same place here.
Result<store::Thread> scan_thread(db::Rows& rows) {
  store::Thread t;
  std::string children;
  if (auto r = rows.Scan(t.kind, t.source_thread_id, children, t.id, t.project_id, t.provider, t.model, t.effort,
                         t.access, t.title, t.archived_at, t.seen_cursor, t.queue, t.created_at, t.updated_at);
      !r) {
    return fail(r.error());
  }
  // With exceptions off, bad text gives a discarded value, which is no array either, so one check
  // covers broken JSON and a wrong shape. A thread without children passes, because
  // json_group_array over no rows gives [] and not NULL.
  auto list = json::Ordered::parse(children, nullptr, false);
  if (!list.is_array()) return fail(Error("decode agent threads: invalid JSON"));
  for (const auto& c : list) {
    AgentThread a;
    // A missing or non-string member leaves the field empty instead of failing the whole read.
    if (c.contains("id") && c["id"].is_string()) a.id = c["id"].get<std::string>();
    if (c.contains("title") && c["title"].is_string()) a.title = c["title"].get<std::string>();
    t.agent_threads.push_back(std::move(a));
  }
  return t;
}

// The given text follows the join, so it may hold a WHERE, an ORDER BY or both, and must name the
// tables as t and p. It is pasted into the SQL as it is, so values belong in $n arguments.
std::string thread_query(std::string_view where) {
  return std::string("SELECT ") + std::string(kThreadColumns) +
         " FROM threads t JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL " + std::string(where);
}

}  // namespace

// Writes the thread exactly as passed, so the caller has to read the row at the right moment:
// after the insert for a creation, before the delete for a deletion.
Result<db::ChangeRecord> AppendThreadEvent(const Context& ctx, db::DB& db, std::string_view type,
                                           const store::Thread& thread) {
  // Gives an object such as {"project_id":"p1","thread":{...}}.
  json::Writer payload;
  payload.begin_object().member("project_id", thread.project_id).key("thread");
  write_json(payload, thread);
  payload.end_object();

  const auto now = timefmt::now();
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "thread:" + ids::newID();
  e.project_id = thread.project_id;
  e.occurred_at = contract::server_time(now);
  e.type = std::string(type);
  e.payload = payload.take();
  // The event store joins the write of ctx, so row and event commit together.
  auto appended = eventstore::Store(db).AppendEvent(ctx, e);
  if (!appended) return fail(appended.error());
  // Encodes the envelope that the event store returned, not e, so the published record carries the
  // server cursor that e was never given here.
  auto stored = contract::encode_envelope(appended->Envelope, contract::Side::server);
  if (!stored) return fail(stored.error().wrap("append " + e.event_id));
  db::ChangeRecord rec;
  rec.server_cursor = appended->Envelope.server_cursor;
  rec.type = e.type;
  rec.envelope = json::Ordered::parse(*stored);
  return rec;
}

// A thread of a removed project ends in ErrThreadNotFound too, although its row is still in the
// table, because the join drops it.
Result<store::Thread> Store::Thread(const Context& ctx, const std::string& id) {
  auto t = db::CollectExactlyOneRow(db_.Query(ctx, thread_query("WHERE t.id = $1"), {id}), scan_thread);
  if (!t && t.error().is(ErrNoRows)) return fail(ErrThreadNotFound);
  return t;
}

// Leaves out threads with a staff_agent_id, 'builder' included, and those listed in
// marketing_threads. Agent and archived threads stay in. The id breaks ties between equal creation
// times, so the order is stable.
Result<std::vector<store::Thread>> Store::Threads(const Context& ctx) {
  return db::CollectRows(
      db_.Query(ctx, thread_query("WHERE t.staff_agent_id IS NULL "
                                  "AND NOT EXISTS (SELECT 1 FROM marketing_threads m WHERE m.thread_id = t.id) "
                                  "ORDER BY t.created_at, t.id")),
      scan_thread);
}

// Counts in the bare table without the project join, so it also finds a thread that Thread reports
// as not found because its project is removed. That is what create_thread needs, since such an id
// is taken as well.
Result<bool> Store::ThreadExists(const Context& ctx, const std::string& id) {
  std::int64_t n = 0;
  auto r = db_.QueryRow(ctx, "SELECT count(*) FROM threads WHERE id = $1", {id}).Scan(n);
  if (!r) return fail(r.error());
  return n > 0;
}

namespace {
// Only the address counts: it is a context key that other files cannot name. The value is not
// read.
const char kCreateOnlyKey = 0;
}  // namespace

// ctx itself stays unmarked. Contexts derived from the result keep the mark, which is how it
// reaches a put nested in a caller's write.
Context CreateOnly(const Context& ctx) { return ctx.with_value(&kCreateOnlyKey, std::make_shared<const bool>(true)); }

bool IsCreateOnly(const Context& ctx) { return ctx.value(&kCreateOnlyKey) != nullptr; }

// Runs step, which writes the row for id, and records thread.created only when the id was free
// before. Without an event writer, or inside a write that the caller has already opened, step runs
// alone and no event is made.
Result<void> Store::create_thread(const Context& ctx, const std::string& id,
                                  const std::function<Result<void>(const Context&)>& step) {
  const bool create_only = IsCreateOnly(ctx);
  auto writer = db_.EventWriter();
  if (!writer || db_.InWrite(ctx)) {
    if (create_only) {
      auto existed = ThreadExists(ctx, id);
      if (!existed) return fail(existed.error());
      if (*existed) return fail(ErrThreadExists);
    }
    return step(ctx);
  }
  return writer->Write([&]() -> Result<std::vector<db::ChangeRecord>> {
    // Filled inside the transaction but returned after it, so a failed write hands the writer an
    // error and no records.
    std::vector<db::ChangeRecord> out;
    auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
      // Has to come before step: afterwards the id exists either way, and a creation could not be
      // told from an update.
      auto existed = ThreadExists(wctx, id);
      if (!existed) return fail(existed.error());
      if (*existed && create_only) return fail(ErrThreadExists);
      if (auto s = step(wctx); !s) return s;
      if (*existed) return {};
      // Read back inside the write, so the event shows what the SQL filled in, such as kind 'chat'
      // and access 'full' for empty input. An error from here on fails the write, so the new
      // thread is not kept without its event.
      auto t = Thread(wctx, id);
      if (!t) return fail(t.error());
      auto rec = AppendThreadEvent(wctx, db_, "thread.created", *t);
      if (!rec) return fail(rec.error());
      out.push_back(std::move(*rec));
      return {};
    });
    if (!r) return fail(r.error());
    return out;
  });
}

// With a project id this inserts or updates; without one it can only update. Neither branch sets
// project_id or title on an existing row, so a put naming p2 for a thread in p1 leaves it in p1.
// Zero affected rows is the sign of failure, and missing holds the error for the branch taken.
Result<void> Store::put_thread(const Context& ctx, const store::Thread& t) {
  if (!t.kind.empty() && t.kind != kThreadChat && t.kind != kThreadAgent) return fail(ErrThreadKindChange);
  Result<db::Tag> r;
  Error missing = ErrThreadNotFound;
  if (!t.project_id.empty()) {
    missing = ErrProjectNotFound;
    // A missing or removed project makes the SELECT empty, so nothing is written. Empty access
    // means 'full' for a new row but keeps the stored value on a conflict. The update therefore
    // tests $6 and not excluded.access, which would already read 'full'. The last WHERE turns a
    // differing kind into zero affected rows.
    r = db_.Exec(ctx,
                 "INSERT INTO threads(id, project_id, provider, model, effort, access, kind) "
                 "SELECT $1, p.id, $3, $4, $5, CASE WHEN $6 = '' THEN 'full' ELSE $6 END, "
                 "CASE WHEN $7 = '' THEN 'chat' ELSE $7 END "
                 "FROM projects p WHERE p.id = $2 AND p.removed_at IS NULL "
                 "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model, "
                 "effort = excluded.effort, access = CASE WHEN $6 = '' THEN threads.access ELSE excluded.access END, "
                 "updated_at = now() WHERE $7 = '' OR threads.kind = $7",
                 {t.id, t.project_id, t.provider, t.model, t.effort, t.access, t.kind});
  } else {
    r = db_.Exec(ctx,
                 "UPDATE threads SET provider = $2, model = $3, effort = $4, "
                 "access = CASE WHEN $5 = '' THEN access ELSE $5 END, updated_at = now() "
                 "WHERE id = $1 AND ($6 = '' OR kind = $6)",
                 {t.id, t.provider, t.model, t.effort, t.access, t.kind});
  }
  if (!r) return fail(r.error());
  if (r->RowsAffected() > 0) return {};
  // A wrong kind and a missing row both affect nothing, so the stored kind decides. A stored
  // 'chat' against a put of 'agent' gives ErrThreadKindChange; an equal kind or no row falls
  // through to missing.
  if (!t.kind.empty()) {
    std::string stored;
    auto k = db_.QueryRow(ctx, "SELECT kind FROM threads WHERE id = $1", {t.id}).Scan(stored);
    if (k && stored != t.kind) return fail(ErrThreadKindChange);
    if (!k && !k.error().is(ErrNoRows)) return fail(k.error());
  }
  return fail(missing);
}

// An unknown kind is refused before a transaction is opened, and so also before the create-only
// test.
Result<void> Store::PutThread(const Context& ctx, const store::Thread& t) {
  if (!t.kind.empty() && t.kind != kThreadChat && t.kind != kThreadAgent) return fail(ErrThreadKindChange);
  return create_thread(ctx, t.id, [&](const Context& c) { return put_thread(c, t); });
}

// Takes only id, source and title from t; the rest is copied from the source row. The source must
// be a chat, so an agent thread cannot have agent children. An unset, unknown or agent source
// selects no row and gives ErrThreadKind. There is no ON CONFLICT, so a used id fails with the
// unique error.
Result<void> Store::insert_agent_thread(const Context& ctx, const store::Thread& t) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO threads(id, project_id, provider, model, effort, access, title, kind, source_thread_id) "
                    "SELECT $1, s.project_id, s.provider, s.model, s.effort, s.access, "
                    "CASE WHEN $3 = '' THEN s.title ELSE $3 END, 'agent', s.id "
                    "FROM threads s WHERE s.id = $2 AND s.kind = 'chat'",
                    {t.id, t.source_thread_id.value_or(""), t.title});
  if (!r) return fail(r.error());
  if (r->RowsAffected() == 0) return fail(ErrThreadKind);
  return {};
}

// Returns the stored row and not t, so the caller sees the inherited values.
Result<store::Thread> Store::CreateAgentThread(const Context& ctx, const store::Thread& t) {
  if (auto r = create_thread(ctx, t.id, [&](const Context& c) { return insert_agent_thread(c, t); }); !r) {
    return fail(r.error());
  }
  return Thread(ctx, t.id);
}

namespace {

// Shared by the count and the DELETE, so both judge by the same rule. A plan or a run is enough to
// keep the thread.
constexpr std::string_view kEmptyAgentThread =
    "id = $1 AND source_thread_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM agent_plans WHERE thread_id = $1) "
    "AND NOT EXISTS (SELECT 1 FROM runs WHERE thread_id = $1)";

}  // namespace

// An unknown id, a chat or a thread in use is no error: the call succeeds, deletes nothing and
// publishes nothing.
Result<void> Store::DeleteEmptyAgentThread(const Context& ctx, const std::string& id) {
  const std::string del = "DELETE FROM threads WHERE " + std::string(kEmptyAgentThread);
  auto writer = db_.EventWriter();
  if (!writer) {
    auto r = db_.Exec(ctx, del, {id});
    if (!r) return fail(r.error());
    return {};
  }
  return writer->Write([&]() -> Result<std::vector<db::ChangeRecord>> {
    std::vector<db::ChangeRecord> out;
    auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
      std::int64_t n = 0;
      auto c = db_.QueryRow(wctx, "SELECT count(*) FROM threads WHERE " + std::string(kEmptyAgentThread), {id})
                   .Scan(n);
      if (!c) return c;
      if (n == 0) return {};
      // The event carries the whole thread, so it is read while the row still exists.
      auto t = Thread(wctx, id);
      if (!t) return fail(t.error());
      auto d = db_.Exec(wctx, del, {id});
      if (!d) return fail(d.error());
      if (d->RowsAffected() == 0) return {};
      auto rec = AppendThreadEvent(wctx, db_, "thread.deleted", *t);
      if (!rec) return fail(rec.error());
      out.push_back(std::move(*rec));
      return {};
    });
    if (!r) return fail(r.error());
    return out;
  });
}

// Leaves updated_at as it is. Exec1 returns the error it is given when no row matches, here and in
// the setters down to MarkSeen.
Result<void> Store::PutQueue(const Context& ctx, const std::string& id, const RawJSON& queue) {
  return db_.Exec1(ctx, ErrThreadNotFound, "UPDATE threads SET queue = $2 WHERE id = $1", {id, queue});
}

// Moves updated_at, unlike the queue, archive and seen setters.
Result<void> Store::RenameThread(const Context& ctx, const std::string& id, const std::string& title) {
  return db_.Exec1(ctx, ErrThreadNotFound, "UPDATE threads SET title = $2, updated_at = now() WHERE id = $1",
                   {id, title});
}

// COALESCE keeps the first archive time when a thread is archived twice. Taking it out of the
// archive clears the time, so the next archiving sets a new one.
Result<void> Store::SetArchived(const Context& ctx, const std::string& id, bool archived) {
  if (archived) {
    return db_.Exec1(ctx, ErrThreadNotFound,
                     "UPDATE threads SET archived_at = COALESCE(archived_at, now()) WHERE id = $1", {id});
  }
  return db_.Exec1(ctx, ErrThreadNotFound, "UPDATE threads SET archived_at = NULL WHERE id = $1", {id});
}

// The cursor only moves forward: 40 followed by 12 stays 40, and the late call still succeeds
// because its row matched.
Result<void> Store::MarkSeen(const Context& ctx, const std::string& id, std::int64_t cursor) {
  return db_.Exec1(ctx, ErrThreadNotFound, "UPDATE threads SET seen_cursor = max(seen_cursor, $2) WHERE id = $1",
                   {id, cursor});
}

// Scan goes by position: t.kind fills thread_kind, while p.kind fills kind. The staff flag is true
// for 'agent-1' but false for NULL, an empty id and 'builder'.
Result<ThreadTarget> Store::Target(const Context& ctx, const std::string& id) {
  ThreadTarget t;
  auto r = db_.QueryRow(ctx,
                        "SELECT t.kind, t.source_thread_id, p.name, t.title, t.project_id, COALESCE(p.path, ''), "
                        "t.archived_at IS NOT NULL, t.access, p.kind, t.move_handover, "
                        "COALESCE(t.staff_agent_id, '') NOT IN ('', 'builder') "
                        "FROM threads t JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL "
                        "WHERE t.id = $1",
                        {id})
               .Scan(t.thread_kind, t.source_thread_id, t.project_title, t.thread_title, t.project_id, t.path,
                     t.archived, t.access, t.kind, t.move_handover, t.staff);
  if (!r) {
    if (r.error().is(ErrNoRows)) return fail(ErrThreadNotFound);
    return fail(r.error());
  }
  return t;
}

// Allows two moves: from drafts into a folder project whose folder is present, and from a folder
// back to drafts while move_handover is still set.
Result<void> Store::MoveThread(const Context& ctx, const std::string& id, const std::string& project_id,
                               const FolderMissing& missing) {
  // The folder test may touch the disk, so it runs before the write; inside
  // it only the stored path is compared with the path that was tested.
  std::string checked;
  auto p = db_.QueryRow(ctx, "SELECT COALESCE(path, '') FROM projects WHERE id = $1 AND removed_at IS NULL",
                        {project_id})
               .Scan(checked);
  // An unknown project is not reported yet. checked stays empty, which rules out the move into a
  // folder, and the write below picks the error, so a missing thread is still named as such.
  if (!p && !p.error().is(ErrNoRows)) return fail(p.error());
  const bool folder_missing = checked.empty() || (missing && missing(checked));

  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string src_kind, dst_kind, dst_path;
    bool pending = false;
    // The LEFT JOIN keeps the row when the destination is missing, with kind and path empty. No
    // row therefore means that the thread, or its present project, is gone.
    auto r = tx.QueryRow(wctx,
                         "SELECT cur.kind, COALESCE(dst.kind, ''), COALESCE(dst.path, ''), t.move_handover "
                         "FROM threads t JOIN projects cur ON cur.id = t.project_id AND cur.removed_at IS NULL "
                         "LEFT JOIN projects dst ON dst.id = $2 AND dst.removed_at IS NULL WHERE t.id = $1",
                         {id, project_id})
                 .Scan(src_kind, dst_kind, dst_path, pending);
    if (!r) {
      if (r.error().is(ErrNoRows)) return fail(ErrThreadNotFound);
      return r;
    }
    // If the stored path changed after the folder test, the result speaks of another folder, so
    // the move is refused.
    const bool into = src_kind == "drafts" && dst_kind == "folder" && !dst_path.empty() && dst_path == checked &&
                      !folder_missing;
    const bool back = src_kind == "folder" && dst_kind == "drafts" && pending;
    if (!into && !back) return fail(ErrMoveNotAllowed);
    // into doubles as the new flag: set on the way into the folder, which allows the way back, and
    // cleared on the return.
    auto u = tx.Exec(wctx, "UPDATE threads SET project_id = $2, move_handover = $3, updated_at = now() WHERE id = $1",
                     {id, project_id, into});
    if (!u) return fail(u.error());
    // Drops the sessions of every provider in the same write, so a moved thread starts without a
    // saved one.
    auto d = tx.Exec(wctx, "DELETE FROM provider_sessions WHERE thread_id = $1", {id});
    if (!d) return fail(d.error());
    return {};
  });
}

// Ends the chance to move back to drafts. An unknown id is no error, as the row count is not
// looked at.
Result<void> Store::ClearMoveHandover(const Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx, "UPDATE threads SET move_handover = 0 WHERE id = $1", {id});
  if (!r) return fail(r.error());
  return {};
}

// No saved session is a success with an empty string, so callers test for empty and not for an
// error.
Result<std::string> Store::Session(const Context& ctx, const std::string& thread_id, const std::string& provider) {
  std::string s;
  auto r = db_.QueryRow(ctx, "SELECT session_id FROM provider_sessions WHERE thread_id = $1 AND provider = $2",
                        {thread_id, provider})
               .Scan(s);
  if (!r) {
    if (r.error().is(ErrNoRows)) return std::string();
    return fail(r.error());
  }
  return s;
}

// Keeps one session for each pair of thread and provider; saving s1 and then s2 leaves s2.
Result<void> Store::SaveSession(const Context& ctx, const std::string& thread_id, const std::string& provider,
                                const std::string& session_id) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO provider_sessions(thread_id, provider, session_id) VALUES($1, $2, $3) "
                    "ON CONFLICT(thread_id, provider) DO UPDATE SET session_id = excluded.session_id",
                    {thread_id, provider, session_id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::threadstore
