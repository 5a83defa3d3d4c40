/*
 * Shrinks the stored event log of finished runs by merging message and reasoning updates and
 * deleting the events that the merge makes superfluous. The background loop looks for eligible
 * runs in id order and takes each through a reading in one snapshot, a fold that yields updates
 * and deletions, and one or more write transactions. Nothing is locked between reading and
 * writing, so each write first checks that the run and its thread are still as they were read, and
 * fails with ErrChanged otherwise. A change too large for one transaction is written in chunks,
 * then the run is read and folded again until the rest fits; a stored count of deleted rows
 * carries the progress.
 */
#include "server/internal/store/eventcompact/eventcompact.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/replay/compact/compact.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::store::eventcompact {

namespace {

// Goes into the SQL text as it stands. read_run also asks is_terminal of the decoded events, so a
// run whose only terminal event is known to just one of the two stays uncompacted.
constexpr std::string_view kTerminalTypes =
    "('run.cancelled', 'run.completed', 'run.failed', 'run.interrupted', 'run.unknown')";
// Event types that count as evidence of which run uses a message id.
constexpr std::string_view kOwnerTypes =
    "('message.started', 'message.delta', 'message.snapshot', 'message.completed', 'tool.started')";

// The conditions under which a run is compacted, for the run aliased r.
std::string eligible_where() {
  // Shared by the scan, the reading and the check before each write, so that the three cannot
  // disagree. The row in run_event_compactions is what keeps a finished run from being taken up
  // again.
  return fmt::format(
      "r.ended_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run_event_compactions c WHERE c.run_id = r.id) "
      "AND EXISTS (SELECT 1 FROM events t WHERE t.run_id = r.id AND t.type IN {})",
      kTerminalTypes);
}

struct EventRow {
  std::int64_t cursor = 0;
  std::string envelope;
};

// Takes the query's result as it is, so a failed query comes out as this function's error. One row
// that cannot be decoded fails the whole reading, because the fold must not work on a run with a
// gap.
Result<std::vector<contract::Envelope>> decode(Result<db::Rows> rows) {
  auto got = db::CollectRows(std::move(rows), db::RowToStruct<EventRow>);
  if (!got) return fail(got.error());
  std::vector<contract::Envelope> out;
  out.reserve(got->size());
  for (const auto& r : *got) {
    auto e = eventstore::DecodeRow(r.cursor, r.envelope);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// What one reading of a run yields.
struct Input {
  std::string id;
  std::string thread;
  // The greatest cursor of the whole thread, not just of this run: an event added by another run
  // also makes the reading stale.
  std::int64_t head = 0;
  // Rows of this run that earlier chunks have already deleted.
  std::int64_t retired = 0;
  std::vector<contract::Envelope> events;
  // Events of other runs, used as evidence by the fold and never changed.
  std::vector<contract::Envelope> owners;
  // Also the answer for a run that must not be compacted; an accepted one holds at least its
  // terminal event.
  bool empty() const { return events.empty(); }
};

struct Update {
  std::int64_t Cursor = 0;
  std::string Body;
};

// deleted and deletedIDs run in parallel: the same index names the cursor and the id of one event,
// so both must grow together. An update and a deletion each count as one row, while only the
// bodies of updates count as bytes.
struct Changes {
  std::vector<Update> updated;
  std::vector<std::int64_t> deleted;
  std::vector<std::string> deletedIDs;

  std::size_t size() const { return updated.size() + deleted.size(); }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& u : updated) n += u.Body.size();
    return n;
  }
  bool empty() const { return size() == 0; }
  void add(Changes&& o) {
    std::move(o.updated.begin(), o.updated.end(), std::back_inserter(updated));
    deleted.insert(deleted.end(), o.deleted.begin(), o.deleted.end());
    std::move(o.deletedIDs.begin(), o.deletedIDs.end(), std::back_inserter(deletedIDs));
  }
};

Result<bool> is_eligible(const Context& ctx, db::Querier& q, const std::string& run) {
  std::int64_t n = 0;
  auto r = q.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM runs r WHERE r.id = $1 AND {}", eligible_where()), {run})
               .Scan(n);
  if (!r) return fail(r.error());
  return n > 0;
}

// MAX over no rows is NULL, which is turned into 0 for a thread without events.
Result<std::int64_t> thread_head(const Context& ctx, db::Querier& q, const std::string& thread) {
  std::int64_t head = 0;
  auto r = q.QueryRow(ctx, "SELECT COALESCE(MAX(cursor), 0) FROM events WHERE thread_id = $1", {thread}).Scan(head);
  if (!r) return fail(r.error());
  return head;
}

// The COALESCE stands around the subquery, so a run without a progress row still yields one row
// holding 0.
Result<std::int64_t> retired_rows(const Context& ctx, db::Querier& q, const std::string& run) {
  std::int64_t n = 0;
  auto r = q.QueryRow(ctx,
                      "SELECT COALESCE((SELECT retired_rows FROM run_event_compaction_progress WHERE run_id = $1), 0)",
                      {run})
               .Scan(n);
  if (!r) return fail(r.error());
  return n;
}

Result<Input> read_run(const Context& ctx, Storage& storage, const std::string& run) {
  Input in;
  // One snapshot for all queries, so that the head, the retired count and the events describe the
  // same state. write_chunk compares against exactly these values.
  auto r = storage.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto ok = is_eligible(ctx, q, run);
    if (!ok) return fail(ok.error());
    if (!*ok) return {};
    std::string thread;
    if (auto s = q.QueryRow(ctx, "SELECT COALESCE(thread_id, '') FROM runs WHERE id = $1", {run}).Scan(thread); !s) {
      return fail(s.error());
    }
    auto head = thread_head(ctx, q, thread);
    if (!head) return fail(head.error());
    auto events = decode(q.Query(ctx, "SELECT cursor, envelope FROM events WHERE run_id = $1 ORDER BY cursor", {run}));
    if (!events) return fail(events.error());
    bool terminal = false;
    for (const auto& e : *events) {
      // A run whose events name another thread is never changed.
      if (e.thread_id != thread) return {};
      terminal = terminal || e.is_terminal();
    }
    if (!terminal) return {};
    auto retired = retired_rows(ctx, q, run);
    if (!retired) return fail(retired.error());

    std::set<std::string> ids;
    for (const auto& e : *events) {
      // A payload that is not a JSON object just contributes no message id; it does not fail the
      // reading.
      auto p = jsonread::parse(e.payload, {.duplicates = jsonread::Duplicates::last_wins});
      if (!p || !p->is_object()) continue;
      auto it = p->find("message_id");
      if (it != p->end() && it->is_string() && !it->get<std::string>().empty()) ids.insert(it->get<std::string>());
    }
    std::vector<contract::Envelope> owners;
    for (const auto& id : ids) {
      // The earliest owner-type event of every other run of the thread that
      // uses the same message id: evidence that the id is shared.
      auto rows = decode(q.Query(ctx,
                                 fmt::format("SELECT e.cursor, e.envelope FROM events e "
                                             "WHERE e.thread_id = $1 AND e.type IN {} "
                                             "AND json_extract(e.envelope, '$.payload.message_id') = $2 "
                                             "AND e.run_id IS NOT NULL AND e.run_id <> $3 "
                                             "AND e.cursor = (SELECT MIN(x.cursor) FROM events x "
                                             "  WHERE x.thread_id = $1 AND x.type IN {} "
                                             "  AND json_extract(x.envelope, '$.payload.message_id') = $2 "
                                             "  AND x.run_id = e.run_id) "
                                             "ORDER BY e.cursor",
                                             kOwnerTypes, kOwnerTypes),
                                 {thread, id, run}));
      if (!rows) return fail(rows.error());
      std::move(rows->begin(), rows->end(), std::back_inserter(owners));
    }
    // Filled only after every check has passed. The early returns above leave the events empty,
    // which Compact takes as nothing to do and not as an error.
    in.id = run;
    in.thread = std::move(thread);
    in.head = *head;
    in.retired = *retired;
    in.events = std::move(*events);
    in.owners = std::move(owners);
    return {};
  });
  if (!r) return fail(r.error().wrap("read run " + run));
  return in;
}

// Compares the fold with the events by cursor: one missing from the fold is deleted, one with
// another payload is updated, an equal one is left alone. If deltas at 10, 11 and 12 are folded
// into the one at 12, the result is deletions of 10 and 11 and an update of 12. The limit bounds
// how many events one merged range may cover.
Result<Changes> prepare(const Input& in, int limit) {
  auto folded = replay::compact::WithOwnershipBounded(in.events, in.owners, {limit, kRangeTextBytes});
  std::map<std::int64_t, const contract::Envelope*> by_cursor;
  for (const auto& e : folded) by_cursor[e.server_cursor] = &e;
  Changes ch;
  for (const auto& e : in.events) {
    // Only these two types in schema version 1 may be changed; every other event stays as stored,
    // whatever the fold did with it.
    if (e.schema_version != 1 || (e.type != "message.delta" && e.type != "reasoning.updated")) continue;
    auto it = by_cursor.find(e.server_cursor);
    if (it == by_cursor.end()) {
      ch.deleted.push_back(e.server_cursor);
      ch.deletedIDs.push_back(e.event_id);
      continue;
    }
    if (it->second->payload == e.payload) continue;
    contract::Envelope stored = *it->second;
    // The cursor has a column of its own, from which decode passes it in, so the stored envelope
    // is written without it.
    stored.server_cursor = 0;
    auto body = contract::encode_envelope(stored, contract::Side::server);
    if (!body) return fail(body.error().wrap("encode " + e.event_id));
    ch.updated.push_back({e.server_cursor, std::move(*body)});
  }
  return ch;
}

// Splits changes into chunks so that the deltas of one merged range travel
// with the update of their kept event.
std::vector<Changes> split(const Input& in, const Changes& ch) {
  // Collects deleted events into a group until the next kept event closes it, then packs whole
  // groups into batches. With a limit of 4 rows, groups of 3, 1 and 2 rows would give batches of 4
  // and 2.
  std::map<std::int64_t, std::size_t> deleted, updated;
  for (std::size_t i = 0; i < ch.deleted.size(); ++i) deleted[ch.deleted[i]] = i;
  for (std::size_t i = 0; i < ch.updated.size(); ++i) updated[ch.updated[i].Cursor] = i;
  std::vector<Changes> output;
  Changes group, batch;
  std::string kind;
  // A group is never divided here: if it does not fit, the current batch is closed first. A group
  // above the limits by itself therefore becomes a batch of its own.
  auto flush = [&] {
    if (group.empty()) return;
    if (batch.size() + group.size() > static_cast<std::size_t>(kChunkRows) ||
        batch.bytes() + group.bytes() > kChunkBytes) {
      if (!batch.empty()) output.push_back(std::move(batch));
      batch = Changes{};
    }
    batch.add(std::move(group));
    group = Changes{};
    kind.clear();
  };
  for (const auto& e : in.events) {
    if (auto d = deleted.find(e.server_cursor); d != deleted.end()) {
      // Deleted events of another type belong to another range, so they start a new group.
      if (e.type != kind) {
        flush();
        kind = e.type;
      }
      group.deleted.push_back(e.server_cursor);
      group.deletedIDs.push_back(ch.deletedIDs[d->second]);
      // Groups of other types may be cut at the row limit. Message deltas must wait for their kept
      // event: its update holds the merged text, and deleting them in an earlier transaction would
      // lose that text if the later one failed.
      if (e.type != "message.delta" && group.size() == static_cast<std::size_t>(kChunkRows)) flush();
      continue;
    }
    // A kept event closes the group even when it has no update itself.
    if (auto u = updated.find(e.server_cursor); u != updated.end()) group.updated.push_back(ch.updated[u->second]);
    flush();
  }
  flush();
  if (!batch.empty()) output.push_back(std::move(batch));
  return output;
}

// Lets a list of any length travel as a single bound parameter, which json_each unpacks in SQL.
std::string json_array(const std::vector<std::int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Event ids are free text, so they go through the JSON writer for escaping.
std::string json_array(const std::vector<std::string>& v) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
  return w.take();
}

// Applies one chunk in a single transaction with its own timeout. The retired count in the input
// must be the one stored now, so a caller writing several chunks has to advance it after each.
Result<void> write_chunk(const Context& ctx, const Options& opts, const Input& in, const Changes& ch, bool complete) {
  const auto wctx = ctx.with_timeout(opts.WriteTimeout);
  return opts.Store->Write(wctx, [&](const Context& c, db::Tx& tx) -> Result<void> {
    auto ok = is_eligible(c, tx, in.id);
    if (!ok) return fail(ok.error());
    auto head = thread_head(c, tx, in.thread);
    if (!head) return fail(head.error());
    auto retired = retired_rows(c, tx, in.id);
    if (!retired) return fail(retired.error());
    // A new event in the thread moves the head, another compaction raises the retired count or
    // ends the run's eligibility. In each case the fold rests on outdated rows and must not be
    // written.
    if (!*ok || *head != in.head || *retired != in.retired) return fail(ErrChanged);
    for (const auto& u : ch.updated) {
      if (auto r = tx.Exec(c, "UPDATE events SET envelope = $1 WHERE run_id = $2 AND cursor = $3",
                           {u.Body, in.id, u.Cursor});
          !r) {
        return fail(r.error());
      }
    }
    // The ids of the events are recorded in the same transaction that deletes them, so none can
    // vanish without a trace.
    if (!ch.deleted.empty()) {
      const auto n = static_cast<std::int64_t>(ch.deleted.size());
      if (auto r = tx.Exec(c, "INSERT INTO run_event_retirements(run_id, event_id) SELECT $1, value FROM json_each($2)",
                           {in.id, json_array(ch.deletedIDs)});
          !r) {
        return fail(r.error());
      }
      if (auto r = tx.Exec(c, "DELETE FROM events WHERE run_id = $1 AND cursor IN (SELECT value FROM json_each($2))",
                           {in.id, json_array(ch.deleted)});
          !r) {
        return fail(r.error());
      }
      // Adds to the count of earlier chunks: 30 rows and then 20 leave 50.
      if (auto r = tx.Exec(c,
                           "INSERT INTO run_event_compaction_progress(run_id, retired_rows) VALUES ($1, $2) "
                           "ON CONFLICT(run_id) DO UPDATE SET retired_rows = retired_rows + excluded.retired_rows",
                           {in.id, n});
          !r) {
        return fail(r.error());
      }
    }
    if (complete) {
      // The row counts cover all passes. With 100 events read, 40 retired earlier and 25 deleted
      // now, before is 140 and after is 75.
      const auto events = static_cast<std::int64_t>(in.events.size());
      const auto deleted = static_cast<std::int64_t>(ch.deleted.size());
      if (auto r = tx.Exec(c, "INSERT INTO run_event_compactions(run_id, before_rows, after_rows) VALUES ($1, $2, $3)",
                           {in.id, events + in.retired, events - deleted});
          !r) {
        return fail(r.error());
      }
    }
    return {};
  });
}

// Continues after the given id, so a caller passing the last id it handled walks through all runs
// in pages; an empty id starts from the beginning.
Result<std::vector<std::string>> pending(const Context& ctx, Storage& storage, const std::string& after) {
  std::vector<std::string> ids;
  auto r = storage.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto got = db::CollectRows(
        q.Query(ctx, fmt::format("SELECT r.id FROM runs r WHERE r.id > $1 AND {} ORDER BY r.id LIMIT {}",
                                 eligible_where(), kScanRuns),
                {after}),
        db::RowToValue<std::string>);
    if (!got) return fail(got.error());
    ids = std::move(*got);
    return {};
  });
  if (!r) return fail(r.error());
  return ids;
}

// Waits `d`; false when the stop came first.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  // Nobody notifies this condition and its predicate stays false, so the wait ends by time or by
  // the stop, and the stop token then tells which.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Result<CompactResult> Service::Compact(const Context& ctx, const std::string& run_id) {
  for (;;) {
    auto in = read_run(ctx, *opts_.Store, run_id);
    if (!in) return fail(in.error());
    if (in->empty()) return CompactResult{};
    // The limit covers all events and owners together, so no range is cut for its number of events
    // and the fold is as complete as it can get.
    auto all = prepare(*in, static_cast<int>(in->events.size() + in->owners.size()));
    if (!all) return fail(all.error());
    if (all->size() <= static_cast<std::size_t>(kChunkRows) && all->bytes() <= kChunkBytes) {
      CompactResult res;
      res.Before = static_cast<std::int64_t>(in->events.size()) + in->retired;
      res.After = static_cast<std::int64_t>(in->events.size() - all->deleted.size());
      // Changes and completion row go in together, so a run is marked as compacted only with its
      // final rows in place.
      if (auto w = write_chunk(ctx, opts_, *in, *all, true); !w) return fail(w.error());
      res.Processed = true;
      return res;
    }
    // Too much for one chunk: fold in ranges of at most kChunkRows events,
    // write those in chunks, then read what is left and fold it again.
    auto ranged = prepare(*in, kChunkRows);
    if (!ranged) return fail(ranged.error());
    auto chunks = split(*in, *ranged);
    // The full fold is too large but the ranged one changes nothing, so another round would read
    // the same rows and loop forever.
    if (chunks.empty()) return fail(Error("compact run " + run_id + ": changes do not fit a chunk"));
    for (const auto& ch : chunks) {
      if (auto w = write_chunk(ctx, opts_, *in, ch, false); !w) return fail(w.error());
      // Follows the progress row just committed; without this the next chunk would find a
      // different count and fail with ErrChanged.
      in->retired += static_cast<std::int64_t>(ch.deleted.size());
    }
    // Chunks written so far stay committed, and a later call goes on from them.
    if (auto e = ctx.err()) return fail(*e);
  }
}

void Service::Run(std::stop_token stop) {
  threads::name_this_thread("event-compact");
  const auto ctx = Context().with_stop(stop);
  std::string last;
  for (;;) {
    // Every failed or empty scan comes back to this wait, so the loop cannot spin on a broken
    // database.
    if (!pause(stop, opts_.Pause)) return;
    auto runs = pending(ctx, *opts_.Store, last);
    if (!runs) {
      if (stop.stop_requested()) return;
      log::warn("event_compaction_scan_failed", {{"err", runs.error()}});
      continue;
    }
    if (runs->empty()) {
      // Starts over from the lowest id, which gives runs that failed or became eligible behind the
      // scan another turn.
      last.clear();
      continue;
    }
    for (const auto& id : *runs) {
      // Set before the attempt, so a run that keeps failing is passed over until the next sweep
      // and does not block those after it.
      last = id;
      if (!pause(stop, opts_.Pause)) return;
      auto r = Compact(ctx, id);
      // ErrChanged only means that the thread moved on during the work; the run stays eligible and
      // comes up again, so it is not logged.
      if (!r && !r.error().is(ErrChanged) && !stop.stop_requested()) {
        log::warn("event_compaction_failed", {{"run", id}, {"err", r.error()}});
      }
    }
  }
}

// The storage is kept by pointer and must outlive the thread. The returned function asks the
// thread to stop and waits for it; calling it again afterwards does nothing. Dropping its last
// copy without a call also stops and joins, through the jthread's destructor.
std::function<void()> Start(Storage& storage, Options opts) {
  opts.Store = &storage;
  auto svc = std::make_shared<Service>(opts);
  auto thread = std::make_shared<std::jthread>([svc](std::stop_token stop) { svc->Run(stop); });
  return [thread] {
    if (thread->joinable()) {
      thread->request_stop();
      thread->join();
    }
  };
}

}  // namespace morvalix::store::eventcompact
