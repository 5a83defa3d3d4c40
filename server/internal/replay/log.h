// The event store as the bus sees it: three required operations and optional
// capabilities, each a small interface of its own. The bus asks the log for a
// capability at each use (dynamic_cast) and falls back when it is missing.
// StoreLog adapts the server's event store, which offers all of them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/replay/history/history.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::replay {

using morvalix::Context;
using Appended = store::eventstore::Appended;
using Envelopes = std::vector<contract::Envelope>;

// The type callers start from. The capability interfaces below do not derive from it, so a
// dynamic_cast from a Log to one of them is a cross-cast: it succeeds only when the object's own
// class derives publicly from both, as StoreLog does.
class Log {
 public:
  virtual ~Log() = default;
  virtual Result<Appended> AppendEvent(const Context& ctx, const contract::Envelope& env) = 0;
  // The store refuses (stored false, no error) a runner event of a run that
  // already has run.interrupted.
  virtual Result<Appended> AppendRunnerEvent(const Context& ctx, const contract::Envelope& env) = 0;
  // The signature has no upper bound and no limit, so the size of the answer depends on how much
  // the log holds after `after`, and it all arrives in one vector. PagedLog::EventsPage takes both
  // bounds.
  virtual Result<Envelopes> EventsAfterAll(const Context& ctx, std::int64_t after) = 0;
};

// Batch append: one write transaction for the whole batch.
class BatchAppendLog {
 public:
  virtual ~BatchAppendLog() = default;
  // There are two layers of outcome: the outer Result fails the call as a whole, while the vector
  // inside it carries the batch results of a call that went through.
  virtual Result<std::vector<store::eventbatch::Result>> AppendEvents(
      const Context& ctx, const std::vector<store::eventbatch::Request>& reqs) = 0;
};

// Paged reading of the whole log.
class PagedLog {
 public:
  virtual ~PagedLog() = default;
  // ThreadHistoryLog and RunWindowLog declare this again with the same signature, so code that
  // holds just one of these interfaces can ask for the cursor without a second cast.
  virtual Result<std::int64_t> EventCursor(const Context& ctx) = 0;
  virtual Result<Envelopes> EventsPage(const Context& ctx, std::int64_t after, std::int64_t through,
                                       std::int64_t limit) = 0;
};

// Reading narrowed to one thread. The range and size travel together in a history::Page (After,
// Through, Limit) instead of as three loose numbers.
class ThreadHistoryLog {
 public:
  virtual ~ThreadHistoryLog() = default;
  virtual Result<std::int64_t> EventCursor(const Context& ctx) = 0;
  // `thread` is a view, so the caller's string must stay alive until the call returns.
  virtual Result<Envelopes> ThreadEventsPage(const Context& ctx, std::string_view thread,
                                             const history::Page& page) = 0;
};

// Reading in two steps: ThreadRunWindow yields a window, and the caller hands it back to
// ThreadRunEventsPage with the page it wants. The window is an argument, so the interface asks for
// no memory of it between calls.
class RunWindowLog {
 public:
  virtual ~RunWindowLog() = default;
  virtual Result<std::int64_t> EventCursor(const Context& ctx) = 0;
  virtual Result<history::RunWindow> ThreadRunWindow(const Context& ctx, std::string_view thread,
                                                     const history::Page& page) = 0;
  virtual Result<Envelopes> ThreadRunEventsPage(const Context& ctx, std::string_view thread,
                                                const history::RunWindow& window, const history::Page& page) = 0;
};

// Also two steps: the scope from InitialScope is passed to ScopedEventsPage for the pages. Unlike
// the other reading capabilities, this one has no EventCursor.
class InitialScopeLog {
 public:
  virtual ~InitialScopeLog() = default;
  virtual Result<history::Scope> InitialScope(const Context& ctx, timefmt::Time since) = 0;
  virtual Result<Envelopes> ScopedEventsPage(const Context& ctx, const history::Scope& scope,
                                             const history::Page& page) = 0;
};

// The server's event store with every capability.
class StoreLog final : public Log,
                       public BatchAppendLog,
                       public PagedLog,
                       public ThreadHistoryLog,
                       public RunWindowLog,
                       public InitialScopeLog {
 public:
  // Keeps a reference, not a copy: the store must outlive this adapter.
  explicit StoreLog(store::eventstore::Store& store) : store_(store) {}

  // The overrides below pass arguments and results straight through, failures included, and add no
  // lock or state of their own. What callers may do concurrently is therefore up to the store.
  Result<Appended> AppendEvent(const Context& ctx, const contract::Envelope& env) override {
    return store_.AppendEvent(ctx, env);
  }
  Result<Appended> AppendRunnerEvent(const Context& ctx, const contract::Envelope& env) override {
    return store_.AppendRunnerEvent(ctx, env);
  }
  Result<Envelopes> EventsAfterAll(const Context& ctx, std::int64_t after) override {
    return store_.EventsAfterAll(ctx, after);
  }
  Result<std::vector<store::eventbatch::Result>> AppendEvents(
      const Context& ctx, const std::vector<store::eventbatch::Request>& reqs) override {
    return store_.AppendEvents(ctx, reqs);
  }
  // One override fills the pure virtual of PagedLog, ThreadHistoryLog and RunWindowLog alike.
  // Changing the parameters in just one of those interfaces would leave it unimplemented and make
  // StoreLog abstract.
  Result<std::int64_t> EventCursor(const Context& ctx) override { return store_.EventCursor(ctx); }
  Result<Envelopes> EventsPage(const Context& ctx, std::int64_t after, std::int64_t through,
                               std::int64_t limit) override {
    return store_.EventsPage(ctx, after, through, limit);
  }
  Result<Envelopes> ThreadEventsPage(const Context& ctx, std::string_view thread,
                                     const history::Page& page) override {
    return store_.ThreadEventsPage(ctx, thread, page);
  }
  Result<history::RunWindow> ThreadRunWindow(const Context& ctx, std::string_view thread,
                                             const history::Page& page) override {
    return store_.ThreadRunWindow(ctx, thread, page);
  }
  Result<Envelopes> ThreadRunEventsPage(const Context& ctx, std::string_view thread,
                                        const history::RunWindow& window, const history::Page& page) override {
    return store_.ThreadRunEventsPage(ctx, thread, window, page);
  }
  Result<history::Scope> InitialScope(const Context& ctx, timefmt::Time since) override {
    return store_.InitialScope(ctx, since);
  }
  Result<Envelopes> ScopedEventsPage(const Context& ctx, const history::Scope& scope,
                                     const history::Page& page) override {
    return store_.ScopedEventsPage(ctx, scope, page);
  }

 private:
  store::eventstore::Store& store_;
};

}  // namespace morvalix::replay
