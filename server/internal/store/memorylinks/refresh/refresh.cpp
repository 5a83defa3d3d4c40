#include "server/internal/store/memorylinks/refresh/refresh.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memorylinks/producers/producers.h"
#include "server/internal/store/memoryfiles/memoryfiles.h"

namespace morvalix::store::memorylinks::refresh {

namespace {

using producers::Edge;
using detail::Batch;

constexpr std::string_view kEpoch = "SELECT version, applied FROM memory_link_epoch WHERE singleton = 1";

// What the batch's links are computed from, of each of its memories: the
// columns whose change queues a memory again. $1 batch ids.
constexpr std::string_view kMembers = R"(
SELECT coalesce(json_group_array(json_array(id, text, kind, status, scope, project_id, source_thread_id,
                                            source_run_id, superseded_by, search_keys, subject)), '[]')
FROM (SELECT * FROM memories WHERE id IN (SELECT value FROM json_each($1)) ORDER BY id)
)";

// Sources whose five best candidates may change with this batch: the batch
// itself and every memory with a candidate pointing into it. $1 batch ids.
constexpr std::string_view kAffected = R"(
SELECT value FROM json_each($1)
UNION SELECT from_memory FROM memory_related_candidates WHERE to_memory IN (SELECT value FROM json_each($1))
)";

constexpr std::string_view kDropCandidates = R"(
DELETE FROM memory_related_candidates
WHERE from_memory IN (SELECT value FROM json_each($1)) OR to_memory IN (SELECT value FROM json_each($1))
)";

// The multi-row writes below take their rows as VALUES of bound parameters,
// so a weight reaches the table as the very double it was computed as.
constexpr std::string_view kAddCandidates = R"(
INSERT INTO memory_related_candidates(from_memory, to_memory, weight)
SELECT column1, column2, column3 FROM (VALUES %ROWS%) WHERE true
ON CONFLICT (from_memory, to_memory) DO UPDATE SET weight = excluded.weight
)";

// $1 the affected sources, $2 the number kept: each source's first
// candidates in the rank index's order (strongest first, ties by target
// id), read from the index without ranking all of its candidates.
constexpr std::string_view kBest = R"(
WITH src AS MATERIALIZED (SELECT DISTINCT value AS id FROM json_each($1))
SELECT c.from_memory, c.to_memory, c.weight
FROM src JOIN memory_related_candidates c ON c.from_memory = src.id
WHERE c.to_memory IN (SELECT k.to_memory FROM memory_related_candidates k INDEXED BY memory_related_rank
                      WHERE k.from_memory = src.id ORDER BY k.weight DESC, k.to_memory LIMIT $2)
)";

// The automatic related links of the sources, $1: those not among their
// best candidates are dropped.
constexpr std::string_view kAutoRelated = R"(
SELECT id, from_memory, to_type, to_ref, weight FROM memory_links
WHERE relation = 'related_to' AND origin = 'auto' AND from_memory IN (SELECT value FROM json_each($1))
)";

constexpr std::string_view kAddRelated = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
SELECT column1, 'memory', column2, 'related_to', 'auto', column3 FROM (VALUES %ROWS%)
WHERE EXISTS (SELECT 1 FROM memories WHERE id = column1) AND EXISTS (SELECT 1 FROM memories WHERE id = column2)
ON CONFLICT (from_memory, to_type, to_ref, relation) DO UPDATE SET weight = excluded.weight
WHERE memory_links.origin = 'auto'
)";

constexpr std::string_view kDropAuto = R"(
DELETE FROM memory_links
WHERE origin = 'auto' AND relation <> 'related_to'
  AND (from_memory IN (SELECT value FROM json_each($1)) OR to_memory IN (SELECT value FROM json_each($1)))
)";

constexpr std::string_view kAddEdges = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
SELECT column1, column2, column3, column4, 'auto', column5 FROM (VALUES %ROWS%)
WHERE EXISTS (SELECT 1 FROM memories WHERE id = column1)
  AND (column2 <> 'memory' OR EXISTS (SELECT 1 FROM memories WHERE id = column3))
ON CONFLICT (from_memory, to_type, to_ref, relation) DO NOTHING
)";

// The batch's records were computed from the read at $2.
constexpr std::string_view kStamp = R"(
INSERT INTO memory_link_stamps(memory_id, epoch)
SELECT id, $2 FROM memories WHERE id IN (SELECT value FROM json_each($1))
ON CONFLICT (memory_id) DO UPDATE SET epoch = excluded.epoch
)";

constexpr std::string_view kDropStamps = R"(
DELETE FROM memory_link_stamps
WHERE memory_id IN (SELECT value FROM json_each($1)) AND NOT EXISTS (SELECT 1 FROM memories WHERE id = memory_id)
)";

// Rows per multi-row write: full chunks of kRowsMax, the rest in chunks of
// falling powers of two, so a few statement texts serve every size and stay
// prepared in the connection's cache.
constexpr std::size_t kRowsMax = 256;

// The placeholders are bare: a numbered one is looked up by a walk of the
// statement's list of names, for each of hundreds of values.
std::string with_rows(std::string_view statement, std::size_t rows, std::size_t columns) {
  std::string values;
  for (std::size_t r = 0; r < rows; ++r) {
    values += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c) values += c == 0 ? "?" : ", ?";
    values += ")";
  }
  std::string out(statement);
  out.replace(out.find("%ROWS%"), 6, values);
  return out;
}

// Writes `args` (columns per row, row after row) through `statement`.
Result<void> insert_rows(const Context& ctx, db::Tx& tx, std::string_view statement, std::size_t columns,
                         const std::vector<db::Arg>& args) {
  const std::size_t rows = args.size() / columns;
  for (std::size_t at = 0; at < rows;) {
    std::size_t n = kRowsMax;
    while (n > rows - at) n /= 2;
    const db::Args part(args.data() + at * columns, n * columns);
    if (auto r = tx.Exec(ctx, with_rows(statement, n, columns), part); !r) return fail(r.error());
    at += n;
  }
  return {};
}

Result<Batch> read_batch_impl(const Context& ctx, db::DB& db) {
  Batch b;
  auto r = db.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    if (auto s = q.QueryRow(ctx, kEpoch).Scan(b.epoch, b.applied); !s) return fail(s.error());
    if (auto s = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM memory_link_changes)").Scan(b.scope_changes); !s) {
      return fail(s.error());
    }
    struct Queued {
      std::int64_t row = 0;
      std::string id;
    };
    auto queued = db::CollectRows(
        q.Query(ctx, "SELECT rowid, memory_id FROM memory_link_pending ORDER BY memory_id LIMIT $1", {kBatch}),
        db::RowToStruct<Queued>);
    if (!queued) return fail(queued.error());
    for (auto& e : *queued) {
      b.rows.push_back(e.row);
      b.ids.push_back(std::move(e.id));
    }
    if (b.ids.empty()) return {};
    if (auto s = q.QueryRow(ctx, kMembers, {db::Array(b.ids)}).Scan(b.members); !s) return fail(s.error());
    auto edges = producers::Build(ctx, q, b.ids);
    if (!edges) return fail(edges.error());
    b.edges = std::move(*edges);
    return {};
  });
  if (!r) return fail(r.error());
  return b;
}

Result<void> replace_links(const Context& ctx, db::Tx& tx, const Batch& b) {
  if (b.edges.empty()) {
    bool any = false;
    auto r = tx.QueryRow(ctx,
                         "SELECT EXISTS (SELECT 1 FROM memory_links) OR EXISTS (SELECT 1 FROM memory_related_candidates)")
                 .Scan(any);
    if (!r) return fail(r.error());
    if (!any) return {};
  }
  auto affected = db::CollectRows(tx.Query(ctx, kAffected, {db::Array(b.ids)}), db::RowToValue<std::string>);
  if (!affected) return fail(affected.error());
  std::set<std::string> sources(affected->begin(), affected->end());
  for (const auto& e : b.edges) {
    if (e.Relation == "related_to") sources.insert(e.From);
  }
  const std::vector<std::string> source_list(sources.begin(), sources.end());
  if (auto r = tx.Exec(ctx, kDropCandidates, {db::Array(b.ids)}); !r) return fail(r.error());
  // Written in key order: a batch writes tens of thousands of candidates
  // at a large project, and in the order they were found (each pair both
  // ways) every row landed on another page of the indexes.
  std::vector<const Edge*> related;
  for (const auto& e : b.edges) {
    if (e.Relation == "related_to") related.push_back(&e);
  }
  std::sort(related.begin(), related.end(),
            [](const Edge* x, const Edge* y) { return std::tie(x->From, x->To) < std::tie(y->From, y->To); });
  std::vector<db::Arg> rows;
  for (const Edge* e : related) rows.insert(rows.end(), {e->From, e->To, e->Weight});
  if (auto r = insert_rows(ctx, tx, kAddCandidates, 3, rows); !r) return fail(r.error());
  struct Best {
    std::string From, To;
    double Weight = 0;
  };
  auto best = db::CollectRows(tx.Query(ctx, kBest, {db::Array(source_list), kRelatedKept}), db::RowToStruct<Best>);
  if (!best) return fail(best.error());
  // Links whose target is no longer among its source's best go; looked up
  // against the best read once, not ranked again for every link.
  std::set<std::pair<std::string, std::string>> kept;
  for (const auto& c : *best) kept.emplace(c.From, c.To);
  struct Link {
    std::int64_t id = 0;
    std::string From, Type, To;
    double Weight = 0;
  };
  auto current = db::CollectRows(tx.Query(ctx, kAutoRelated, {db::Array(source_list)}), db::RowToStruct<Link>);
  if (!current) return fail(current.error());
  std::vector<std::int64_t> stale;
  // The kept links already there with their weight need no write.
  std::map<std::pair<std::string, std::string>, double> have;
  for (const auto& l : *current) {
    if (l.Type != "memory" || !kept.contains({l.From, l.To})) {
      stale.push_back(l.id);
    } else {
      have.emplace(std::pair{l.From, l.To}, l.Weight);
    }
  }
  if (!stale.empty()) {
    nlohmann::json list = stale;
    if (auto r = tx.Exec(ctx, "DELETE FROM memory_links WHERE id IN (SELECT value FROM json_each($1))", {list.dump()});
        !r) {
      return fail(r.error());
    }
  }
  rows.clear();
  for (const auto& c : *best) {
    if (auto it = have.find({c.From, c.To}); it != have.end() && it->second == c.Weight) continue;
    rows.insert(rows.end(), {c.From, c.To, c.Weight});
  }
  if (auto r = insert_rows(ctx, tx, kAddRelated, 3, rows); !r) return fail(r.error());
  if (auto r = tx.Exec(ctx, kDropAuto, {db::Array(b.ids)}); !r) return fail(r.error());
  rows.clear();
  for (const auto& e : b.edges) {
    if (e.Relation == "related_to") continue;
    rows.insert(rows.end(), {e.From, e.Type, e.To, e.Relation, e.Weight});
  }
  return insert_rows(ctx, tx, kAddEdges, 5, rows);
}

// Whether the batch still holds. When the epoch moved, memories were written
// since the read; those not in the batch are queued and repair their pairs
// with it when their own batches are applied, so only a change to the
// batch's own memories spoils it. Another batch written since the read does
// (its pairs would be replaced with older ones).
Result<bool> still_holds(const Context& ctx, db::Tx& tx, const Batch& b) {
  std::int64_t epoch = 0, applied = 0;
  if (auto s = tx.QueryRow(ctx, kEpoch).Scan(epoch, applied); !s) return fail(s.error());
  if (applied != b.applied) return false;
  if (epoch == b.epoch || b.ids.empty()) return true;
  std::string members;
  if (auto s = tx.QueryRow(ctx, kMembers, {db::Array(b.ids)}).Scan(members); !s) return fail(s.error());
  return members == b.members;
}

constexpr std::string_view kLeft = "SELECT memory_id FROM memory_link_pending WHERE rowid IN (SELECT value FROM json_each($1))";
// By row: the id itself is what no statement matches.
constexpr std::string_view kPark = "DELETE FROM memory_link_pending WHERE rowid IN (SELECT value FROM json_each($1))";

std::string rowid_list(const std::vector<std::int64_t>& rows) { return nlohmann::json(rows).dump(); }

// Applies the batch unless it no longer holds; false then. The ids of the
// batch that it could not take off the queue go to `parked`.
Result<bool> apply_impl(const Context& ctx, db::DB& db, const Batch& b, std::vector<std::string>* parked) {
  bool applied = false;
  auto w = db.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto holds = still_holds(wctx, tx, b);
    if (!holds) return fail(holds.error());
    if (!*holds) return {};
    if (!b.ids.empty()) {
      if (auto r = replace_links(wctx, tx, b); !r) return fail(r.error());
      if (auto r = memoryfiles::Capture(wctx, tx, b.ids, ""); !r) return fail(r.error());
      if (auto r = tx.Exec(wctx, kStamp, {db::Array(b.ids), b.epoch}); !r) return fail(r.error());
      if (auto r = tx.Exec(wctx, kDropStamps, {db::Array(b.ids)}); !r) return fail(r.error());
      if (auto r = tx.Exec(wctx, "DELETE FROM memory_link_pending WHERE memory_id IN (SELECT value FROM json_each($1))",
                           {db::Array(b.ids)});
          !r) {
        return fail(r.error());
      }
      // Nothing can queue a row inside this write, so a row of the batch
      // still here is one the batch's own statements cannot reach (an id
      // that does not survive the way through JSON): taken again, it would
      // be read and written at once, forever. It leaves the queue instead,
      // and the caller reports it.
      auto left = db::CollectRows(tx.Query(wctx, kLeft, {rowid_list(b.rows)}), db::RowToValue<std::string>);
      if (!left) return fail(left.error());
      if (!left->empty()) {
        if (auto r = tx.Exec(wctx, kPark, {rowid_list(b.rows)}); !r) return fail(r.error());
        *parked = std::move(*left);
      }
      if (auto r = tx.Exec(wctx, "UPDATE memory_link_epoch SET applied = applied + 1 WHERE singleton = 1"); !r) {
        return fail(r.error());
      }
    }
    if (auto r = tx.Exec(wctx,
                         "DELETE FROM memory_link_changes WHERE NOT EXISTS (SELECT 1 FROM memory_link_pending)");
        !r) {
      return fail(r.error());
    }
    applied = true;
    return {};
  });
  if (!w) return fail(w.error());
  return applied;
}

Result<bool> step_impl(const Context& ctx, db::DB& db, std::vector<std::string>* parked) {
  auto b = read_batch_impl(ctx, db);
  if (!b) return fail(b.error());
  if (b->ids.empty() && !b->scope_changes) return true;
  // A batch that no longer holds is simply read again on the next step.
  std::vector<std::string> left;
  auto applied = apply_impl(ctx, db, *b, &left);
  if (!applied) return fail(applied.error());
  if (!left.empty()) {
    if (parked != nullptr) *parked = std::move(left);
    return fail(ErrNoProgress);
  }
  return false;
}

// The records of each changed scope whose links were last computed before
// the change (or never).
constexpr std::string_view kRequeue = R"(
INSERT INTO memory_link_pending(memory_id)
SELECT m.id FROM memory_link_changes c JOIN memories m ON coalesce(m.project_id, '') = c.scope_key
LEFT JOIN memory_link_stamps s ON s.memory_id = m.id
WHERE s.epoch IS NULL OR s.epoch < c.epoch
ON CONFLICT DO NOTHING
)";

}  // namespace

Result<Batch> detail::ReadBatch(const Context& ctx, db::DB& db) { return read_batch_impl(ctx, db); }
Result<bool> detail::ApplyBatch(const Context& ctx, db::DB& db, const Batch& b) {
  std::vector<std::string> parked;
  return apply_impl(ctx, db, b, &parked);
}
Result<bool> detail::Step(const Context& ctx, db::DB& db) { return step_impl(ctx, db, nullptr); }

Result<void> Refresh(const Context& in, db::DB& db) {
  const Context ctx = in.deadline() ? in : in.with_timeout(kRefreshTimeout);
  while (!ctx.done()) {
    auto done = step_impl(ctx, db, nullptr);
    if (!done) return fail(done.error().wrap("refresh memory links"));
    if (*done) return {};
  }
  return fail(*ctx.err());
}

Result<Requeued> Requeue(const Context& ctx, db::DB& db) {
  Requeued out;
  auto w = db.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto s = tx.QueryRow(wctx, "SELECT count(*) FROM memory_link_changes").Scan(out.scopes); !s) {
      return fail(s.error());
    }
    if (out.scopes == 0) return {};
    auto r = tx.Exec(wctx, kRequeue);
    if (!r) return fail(r.error());
    out.requeued = r->RowsAffected();
    return {};
  });
  if (!w) return fail(w.error().wrap("rebuild memory links"));
  log::info("memory links rebuild", {{"scopes", out.scopes}, {"requeued", out.requeued}});
  return out;
}

Result<void> Rebuild(const Context& ctx, db::DB& db) {
  if (auto r = Requeue(ctx, db); !r) return fail(r.error());
  return Refresh(ctx, db);
}

namespace {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

}  // namespace

Worker::Worker(db::DB& db, bool requeue, WorkerOptions opts) : db_(db), opts_(opts), requeue_(requeue) {
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() { Stop(); }

void Worker::Wake() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    woken_ = true;
  }
  cv_.notify_one();
}

void Worker::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  stop_.request_stop();
  cv_.notify_one();
  if (t.joinable()) t.join();
}

Result<void> Worker::drain(const Context& ctx) {
  if (requeue_) {
    if (auto r = Requeue(ctx.with_timeout(kRefreshTimeout), db_); !r) return fail(r.error());
    requeue_ = false;
  }
  // Each batch has its own limit: a large queue is worked off however long
  // it takes, as long as every batch makes progress.
  while (!ctx.done()) {
    auto done = step_impl(ctx.with_timeout(kRefreshTimeout), db_, &parked_);
    if (!done) return fail(done.error().wrap("refresh memory links"));
    if (*done) return {};
  }
  return fail(*ctx.err());
}

void Worker::run() {
  threads::name_this_thread("memory-links");
  const Context ctx = Context::Background().with_stop(stop_.get_token());
  std::chrono::milliseconds backoff{0};
  // The queue may hold what an earlier process left: look at once.
  bool due = true;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (backoff.count() > 0) {
        cv_.wait_for(lock, backoff, [&] { return stopping_; });
      } else if (!due) {
        cv_.wait_for(lock, opts_.poll, [&] { return stopping_ || woken_; });
      }
      if (stopping_) return;
      woken_ = false;
    }
    due = false;
    auto r = drain(ctx);
    if (r) {
      backoff = std::chrono::milliseconds{0};
      continue;
    }
    if (ctx.done()) return;
    if (!parked_.empty()) {
      log::warn("memory links refresh", {{"err", r.error()}, {"id", join_ids(parked_)}});
      parked_.clear();
    } else {
      log::warn("memory links refresh", {{"err", r.error()}});
    }
    backoff = backoff.count() == 0 ? opts_.backoff_min : std::min(backoff * 2, opts_.backoff_max);
  }
}

std::shared_ptr<db::LinkWorker> Start(const Context& ctx, db::DB& db, WorkerOptions opts) {
  bool requeue = false;
  if (auto r = Requeue(ctx, db); !r) {
    log::warn("memory links rebuild", {{"err", r.error()}});
    requeue = true;
  }
  return std::make_shared<Worker>(db, requeue, opts);
}

}  // namespace morvalix::store::memorylinks::refresh
