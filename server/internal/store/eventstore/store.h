// Event store: every event envelope of the system lives in the table events,
// keyed by the server cursor that clients resume from. This package appends
// envelopes (one at a time or in batches of at most kMaxBatch, one savepoint
// each) and reads them back by cursor, thread, run window and recent scope.
//
// Store holds only a reference to the database handle and no lock of its own:
// writes serialise on the pool's single writer connection, reads run on the
// reader connections. Called from the blocking pool by any number of threads.
// Inside a write scope of the handle (see db.h) every operation joins the
// caller's write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::store::eventbatch {

// One event handed to AppendEvents. Runner events are subject to the
// interrupted-run rule: nothing of a run is stored after its run.interrupted.
struct Request {
  contract::Envelope Envelope;
  bool Runner = false;
};

// The outcome of one request: the envelope as stored (server_cursor set when
// stored, else 0), whether it was stored, and this event's own error.
struct Result {
  contract::Envelope Envelope;
  bool Stored = false;
  std::optional<Error> Err;
};

}  // namespace morvalix::store::eventbatch

namespace morvalix::store::eventstore {

using morvalix::Context;

// The most requests one AppendEvents call accepts.
inline constexpr std::size_t kMaxBatch = 256;
// The largest cursor; ThreadRunEvents uses it when no upper bound is given.
inline constexpr std::int64_t kMaxCursor = 9223372036854775807;

// One stored (or skipped) event.
struct Appended {
  contract::Envelope Envelope;
  bool Stored = false;
};

struct Page {
  std::int64_t After = 0;    // exclusive lower bound
  std::int64_t Through = 0;  // inclusive upper bound
  std::int64_t Limit = 0;    // most rows returned
};

struct RunWindow {
  std::vector<std::string> Runs;  // newest first
  bool Older = false;             // older runs exist
  std::int64_t FromCursor = 0;    // run.accepted cursor of the oldest run, 0 when empty
};

struct Summary {
  std::string ThreadID;
  std::int64_t Cursor = 0;  // the thread's last conversation cursor
  std::vector<contract::Envelope> Events;
};

struct Scope {
  std::int64_t Cursor = 0;
  std::vector<std::string> Threads;  // delivered in full
  std::vector<Summary> Summaries;    // one per other thread
};

struct ThreadPageQuery {
  std::string ThreadID;
  std::int64_t Before = 0;  // exclusive upper bound; 0: none
  std::int64_t Runs = 1;    // runs per page, at least 1
};

struct ThreadRunEventsResult {
  std::vector<contract::Envelope> Events;
  std::optional<std::int64_t> Next;  // pass as Before for the following page
};

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // ---- append (server events, runner events, batches) ----
  Result<Appended> AppendEvent(const Context& ctx, const contract::Envelope& env);
  Result<Appended> AppendRunnerEvent(const Context& ctx, const contract::Envelope& env);
  // At most kMaxBatch requests in one write transaction; results in request
  // order. An error of the call means nothing of the batch was written.
  Result<std::vector<eventbatch::Result>> AppendEvents(const Context& ctx, const std::vector<eventbatch::Request>& reqs);
  // AppendEvent in the write of ctx, giving the change record the event bus
  // fans out once that write has committed (see db::MemoryWriter); nothing
  // when the event id was already stored.
  Result<std::optional<db::ChangeRecord>> AppendChange(const Context& ctx, const contract::Envelope& env);

  Result<std::int64_t> CurrentCursor(const Context& ctx);
  Result<std::int64_t> EventCursor(const Context& ctx) { return CurrentCursor(ctx); }

  // The text of the run's first run.accepted prompt; ErrNoRows when none.
  Result<std::string> RunPrompt(const Context& ctx, std::string_view run_id);
  // The whole output of one tool call folded from its tool.* events; ErrNoRows when none.
  Result<std::string> ToolOutput(const Context& ctx, std::string_view run_id, std::string_view tool_call_id);

  // ---- cursor reads (events of removed projects left out) ----
  Result<std::vector<contract::Envelope>> EventsAfterAll(const Context& ctx, std::int64_t after);
  Result<std::vector<contract::Envelope>> EventsPage(const Context& ctx, std::int64_t after, std::int64_t through,
                                                     std::int64_t limit);

  // ---- thread reads ----
  Result<std::vector<contract::Envelope>> ThreadEventsPage(const Context& ctx, std::string_view thread_id,
                                                           const Page& page);
  Result<RunWindow> ThreadRunWindow(const Context& ctx, std::string_view thread_id, const Page& page);
  Result<std::vector<contract::Envelope>> ThreadRunEventsPage(const Context& ctx, std::string_view thread_id,
                                                              const RunWindow& window, const Page& page);
  Result<ThreadRunEventsResult> ThreadRunEvents(const Context& ctx, const ThreadPageQuery& q);

  // ---- recent-mode scope ----
  Result<Scope> InitialScope(const Context& ctx, timefmt::Time since);
  Result<std::vector<contract::Envelope>> ScopedEventsPage(const Context& ctx, const Scope& scope, const Page& page);
  Result<Summary> ThreadSummary(const Context& ctx, std::string_view thread_id, std::int64_t through);

  // ---- run reads ----
  Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx);
  // tool.completed and browser.action envelopes of the run; server_cursor 0.
  Result<std::vector<contract::Envelope>> RunEvents(const Context& ctx, std::string_view run_id);

  // ---- provider quotas ----
  Result<std::vector<ProviderQuota>> Quotas(const Context& ctx);

 private:
  Result<Appended> append(const Context& ctx, const contract::Envelope& env, bool runner);
  Result<void> record_quota(const Context& ctx, const contract::Envelope& env);

  db::DB& db_;
};

// Decodes a stored envelope row and sets its server_cursor from the row.
Result<contract::Envelope> DecodeRow(std::int64_t cursor, std::string_view envelope);

}  // namespace morvalix::store::eventstore
