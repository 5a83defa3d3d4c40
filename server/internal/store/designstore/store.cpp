/*
 * Stores designs, their directions and their messages in SQL tables and reads them back as
 * records. A design starts with its threads, its own row, its directions and a first message
 * written together; later calls move a direction on and add messages. Writes that belong together
 * run inside db_.Write, and the private helpers take the context it hands out, so the same helper
 * serves several transactions. Code in such a callback must pass on that inner context, not the
 * outer one.
 */
#include "server/internal/store/designstore/store.h"

#include "server/internal/store/db/collect.h"

namespace morvalix::store::designstore {

namespace {

using design::model::ErrInvalid;
using design::model::ErrNotFound;

// Columns in the field order of each record.
constexpr std::string_view kDesignColumns =
    "id, name, project_id, platform, selected, link_mode, created_at, updated_at";
constexpr std::string_view kDirectionColumns =
    "design_id, key, provider, model, effort, thread_id, status, error, version, phase";
// This order differs from the one in insert_message, which names its own columns. A new column
// must go here at the same position as its field in the record.
constexpr std::string_view kMessageColumns =
    "id, direction, role, text, version, created_at, design_id, target_json, targets_json";

// Supplies the space between the parts, so `rest` can start at FROM. Callers keep the result in a
// function-local static, so each query text is built once.
std::string select_from(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += ' ';
  sql += rest;
  return sql;
}

}  // namespace

// An empty project_id lists every design. Otherwise designs without a project come along too: "p1"
// returns rows with p1 or NULL, but not p2. The id settles ties between equal update times.
Result<std::vector<Record>> Store::List(const Context& ctx, const std::string& project_id) {
  static const std::string sql = select_from(
      kDesignColumns,
      "FROM designs WHERE $1 = '' OR project_id = $1 OR project_id IS NULL ORDER BY updated_at DESC, id");
  return db::CollectRows(db_.Query(ctx, sql, {project_id}), db::RowToStruct<Record>);
}

// Only the no-row error becomes ErrNotFound; other database errors reach the caller unchanged.
Result<Record> Store::Get(const Context& ctx, const std::string& id) {
  static const std::string sql = select_from(kDesignColumns, "FROM designs WHERE id = $1");
  auto r = db::CollectExactlyOneRow(db_.Query(ctx, sql, {id}), db::RowToStruct<Record>);
  if (!r && r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
  return r;
}

// Writes just four fields of the design, so the selection, link mode and times in the record are
// ignored here. Each direction is stored under its own DesignID, which the caller must have set to
// match the design.
Result<void> Store::create(const Context& wctx, const Record& design,
                           const std::vector<DirectionRecord>& directions) {
  auto r = db_.Exec(wctx, "INSERT INTO designs(id, name, project_id, platform) VALUES ($1, $2, $3, $4)",
                    {design.ID, design.Name, design.ProjectID, design.Platform});
  if (!r) return fail(r.error());
  for (const auto& d : directions) {
    auto ins = db_.Exec(wctx,
                        "INSERT INTO design_directions(design_id, key, provider, model, effort, thread_id, status, "
                        "error, version, phase) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                        {d.DesignID, d.Key, d.Provider, d.Model, d.Effort, d.ThreadID, d.Status, d.Error, d.Version,
                         d.Phase});
    if (!ins) return fail(ins.error());
  }
  return {};
}

Result<void> Store::Create(const Context& ctx, const Record& design, const std::vector<DirectionRecord>& directions) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) { return create(wctx, design, directions); });
}

// Threads go into the oldest drafts project that is not removed, not into the design's own
// project. A failed lookup ends the call before any thread is inserted.
Result<void> Store::create_threads(const Context& wctx, const Record& design,
                                   const std::vector<DirectionRecord>& directions) {
  std::string project;
  auto r = db_.QueryRow(wctx,
                        "SELECT id FROM projects WHERE kind = 'drafts' AND removed_at IS NULL "
                        "ORDER BY created_at, id LIMIT 1")
               .Scan(project);
  if (!r) return fail(r.error());
  // All threads of one design share this owner value, which ties them back to the design by its
  // id.
  const std::string owner = std::string(kThreadOwnerPrefix) + design.ID;
  for (const auto& d : directions) {
    auto ins = db_.Exec(wctx,
                        "INSERT INTO threads(id, project_id, provider, model, effort, access, title, kind, "
                        "staff_agent_id) VALUES ($1, $2, $3, $4, $5, $6, $7, 'agent', $8)",
                        {d.ThreadID, project, d.Provider, d.Model, d.Effort, kThreadAccess, kThreadTitle, owner});
    if (!ins) return fail(ins.error());
  }
  return {};
}

// Threads come first because the direction rows carry their ids, and the message comes last
// because it refers to the design.
Result<void> Store::Initialize(const Context& ctx, const Record& design,
                               const std::vector<DirectionRecord>& directions, const MessageRecord& first) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    if (auto r = create_threads(wctx, design, directions); !r) return r;
    if (auto r = create(wctx, design, directions); !r) return r;
    return insert_message(wctx, first);
  });
}

// Platform is not among the updated columns. The update time comes from the database, not the
// record, and moves the design to the front of List.
Result<void> Store::Save(const Context& ctx, const Record& design) {
  return db_.Exec1(ctx, ErrNotFound,
                   "UPDATE designs SET name = $2, project_id = $3, selected = $4, link_mode = $5, updated_at = now() "
                   "WHERE id = $1",
                   {design.ID, design.Name, design.ProjectID, design.Selected, design.LinkMode});
}

Result<void> Store::Delete(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM designs WHERE id = $1", {id});
}

Result<std::vector<DirectionRecord>> Store::Directions(const Context& ctx, const std::string& design_id) {
  static const std::string sql = select_from(kDirectionColumns, "FROM design_directions WHERE design_id = $1 ORDER BY key");
  return db::CollectRows(db_.Query(ctx, sql, {design_id}), db::RowToStruct<DirectionRecord>);
}

Result<DirectionRecord> Store::ByThread(const Context& ctx, const std::string& thread_id) {
  static const std::string sql = select_from(kDirectionColumns, "FROM design_directions WHERE thread_id = $1");
  auto r = db::CollectExactlyOneRow(db_.Query(ctx, sql, {thread_id}), db::RowToStruct<DirectionRecord>);
  if (!r && r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
  return r;
}

// The design id and key select the row, and the thread id is left as it was created. A missing
// direction ends the call before the design is touched.
Result<void> Store::update_direction(const Context& ctx, const DirectionRecord& d) {
  auto r = db_.Exec1(ctx, ErrNotFound,
                     "UPDATE design_directions SET provider = $3, model = $4, effort = $5, status = $6, error = $7, "
                     "version = $8, phase = $9 WHERE design_id = $1 AND key = $2",
                     {d.DesignID, d.Key, d.Provider, d.Model, d.Effort, d.Status, d.Error, d.Version, d.Phase});
  if (!r) return r;
  // A change to a direction counts as a change to its design, which List sorts by this time.
  auto touch = db_.Exec(ctx, "UPDATE designs SET updated_at = now() WHERE id = $1", {d.DesignID});
  if (!touch) return fail(touch.error());
  return {};
}

Result<void> Store::Direction(const Context& ctx, const DirectionRecord& d) { return update_direction(ctx, d); }

// The direction is updated first, so an unknown one returns ErrNotFound and no message is
// inserted.
Result<void> Store::Prepare(const Context& ctx, const DirectionRecord& d, const MessageRecord& message) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    if (auto r = update_direction(wctx, d); !r) return r;
    return insert_message(wctx, message);
  });
}

// Without a message, the new direction state is still stored and the call succeeds.
Result<void> Store::Finish(const Context& ctx, const DirectionRecord& d, const std::optional<MessageRecord>& message) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    if (auto r = update_direction(wctx, d); !r) return r;
    if (!message) return {};
    return insert_message(wctx, *message);
  });
}

// Versions are numbered across the whole design, not per direction: with 1 and 2 in one direction
// and 3 in another, the next is 4. A design without messages gets 1. Nothing is reserved; a number
// counts as used once a message carrying it is stored.
Result<std::int64_t> Store::NextVersion(const Context& ctx, const std::string& design_id) {
  std::int64_t next = 0;
  auto r = db_.QueryRow(ctx, "SELECT coalesce(max(version), 0) + 1 FROM design_messages WHERE design_id = $1",
                        {design_id})
               .Scan(next);
  if (!r) return fail(r.error());
  return next;
}

// Looks only at the direction's own messages, whose versions may have gaps: with 1, 4 and 6
// stored, version 6 gives 4, and version 1 gives ErrInvalid.
Result<std::int64_t> Store::PreviousVersion(const Context& ctx, const DirectionRecord& d) {
  // max() over no rows still returns one row holding NULL, so the absence shows up here and not as
  // a no-row error.
  std::optional<std::int64_t> prev;
  auto r = db_.QueryRow(ctx,
                        "SELECT max(version) FROM design_messages "
                        "WHERE design_id = $1 AND direction = $2 AND version < $3",
                        {d.DesignID, d.Key, d.Version})
               .Scan(prev);
  if (!r) return fail(r.error());
  if (!prev) return fail(ErrInvalid);
  return *prev;
}

// Finds directions marked running whose thread has no open run, whether its runs have all ended or
// it never had one. It only reports them; their status stays unchanged.
Result<std::vector<DirectionRecord>> Store::Stranded(const Context& ctx) {
  static const std::string sql = select_from(
      kDirectionColumns,
      "FROM design_directions d WHERE status = 'running' AND NOT EXISTS "
      "(SELECT 1 FROM runs r WHERE r.thread_id = d.thread_id AND r.ended_at IS NULL) ORDER BY design_id, key");
  return db::CollectRows(db_.Query(ctx, sql), db::RowToStruct<DirectionRecord>);
}

// The creation time is not passed, so a value set in the record is not stored.
Result<void> Store::insert_message(const Context& ctx, const MessageRecord& m) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO design_messages(id, design_id, direction, role, text, target_json, version, "
                    "targets_json) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                    {m.Message.id, m.DesignID, m.Message.direction, m.Message.role, m.Message.text, m.TargetJSON,
                     m.Message.version, m.TargetsJSON});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::Message(const Context& ctx, const MessageRecord& message) { return insert_message(ctx, message); }

// Messages with equal creation times fall back to rowid, which normally follows insertion order.
Result<std::vector<MessageRecord>> Store::Messages(const Context& ctx, const std::string& design_id) {
  static const std::string sql =
      select_from(kMessageColumns, "FROM design_messages WHERE design_id = $1 ORDER BY created_at, rowid");
  return db::CollectRows(db_.Query(ctx, sql, {design_id}), db::RowToStruct<MessageRecord>);
}

}  // namespace morvalix::store::designstore
