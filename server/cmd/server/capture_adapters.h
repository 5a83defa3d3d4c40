// The real services behind the memory capture services' small interfaces:
// the memory store as the capture service reads and writes it, the runner
// link it dispatches through, the team-notes adapter of team memory, and the
// backlog sweep's views of both; the same store and link serve memory
// consolidation.
#pragma once

#include <string>
#include <vector>

#include "server/internal/memory/backfill/backfill.h"
#include "server/internal/memory/consolidate/consolidate.h"
#include "server/internal/memory/suggest/backlog/backlog.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/memory/teammemory/teammemory.h"
#include "server/internal/relay/hub.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/terminalmemory/service.h"

namespace morvalix::server {

// Serves four interfaces through one object, so where two of them declare the same signature a
// single override answers both. The memory store does the work of each call but Quotas. Arguments
// and errors pass through unchanged; a rule about what is captured belongs in the store or the
// service, not here.
class CaptureStore final : public memory::suggest::SuggestStore,
                           public memory::suggest::backlog::Store,
                           public memory::backfill::Store,
                           public memory::consolidate::Engine {
 public:
  // Both stores are held by reference, so they must outlive this adapter and whatever service was
  // given it.
  CaptureStore(store::memorystore::Store& m, store::eventstore::Store& events) : m_(m), events_(events) {}
  // The suggestion comes by value and is moved on, so a caller that moves its own in pays for no
  // copy. The number or error comes back exactly as the store gave it.
  Result<std::int64_t> ApplyMemorySuggestion(const Context& ctx, store::MemorySuggestion s) override {
    return m_.ApplyMemorySuggestion(ctx, std::move(s));
  }
  Result<store::MemorySettings> MemorySettings(const Context& ctx) override { return m_.GetMemorySettings(ctx); }
  Result<store::SuggestSource> SuggestSource(const Context& ctx, const std::string& thread_id) override {
    return m_.SuggestSource(ctx, thread_id);
  }
  Result<std::vector<contract::MemoryRecord>> SuggestionMemories(const Context& ctx, const std::string& project_id,
                                                                 const std::string& text) override {
    return m_.SuggestionMemories(ctx, project_id, text);
  }
  Result<std::vector<contract::MemoryKeyRecord>> MemoryKeyRecords(const Context& ctx,
                                                                  const std::string& project_id) override {
    return m_.MemoryKeyRecords(ctx, project_id);
  }
  // Looked up by run, while MemoryKeyEngine below is looked up by project. Both take a plain
  // string and return the same type, so the compiler won't notice if the two are swapped.
  Result<contract::MemorySuggest> MemoryRunEngine(const Context& ctx, const std::string& run_id) override {
    return m_.MemoryRunEngine(ctx, run_id);
  }
  Result<bool> MissingMemorySave(const Context& ctx, const std::string& run_id) override {
    return m_.MissingMemorySave(ctx, run_id);
  }
  // The start time and the limit are the caller's own; nothing is clamped or defaulted on the way
  // to the store.
  Result<std::vector<std::string>> PendingCaptureThreads(const Context& ctx, timefmt::Time since,
                                                         std::int64_t limit) override {
    return m_.PendingCaptureThreads(ctx, since, limit);
  }
  // Has the same parameters and result type as MemoryKeyRecords but runs a different store query,
  // so forwarding to the wrong one would still compile.
  Result<std::vector<contract::MemoryKeyRecord>> MemoryBackfillRecords(const Context& ctx,
                                                                       const std::string& project_id) override {
    return m_.MemoryBackfillRecords(ctx, project_id);
  }
  // The one call answered by the event store, and the reason this adapter holds a second
  // reference.
  Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) override { return events_.Quotas(ctx); }
  Result<contract::MemorySuggest> MemoryKeyEngine(const Context& ctx, const std::string& project_id) override {
    return m_.MemoryKeyEngine(ctx, project_id);
  }
  Result<std::vector<std::string>> MemoryKeyProjects(const Context& ctx) override { return m_.MemoryKeyProjects(ctx); }

 private:
  store::memorystore::Store& m_;
  store::eventstore::Store& events_;
};

// Each override answers both Runner interfaces, so capture and consolidation reach the runners
// through the same hub when they share this object. The hub is borrowed and must outlive it.
class CaptureRunner final : public memory::suggest::Runner, public memory::consolidate::Runner {
 public:
  explicit CaptureRunner(relay::Hub& hub) : hub_(hub) {}
  // The command arrives by const reference, so a copy is wrapped in the contract::Command that the
  // hub takes and the caller's object stays as it was. The hub's result is returned as it is.
  Result<void> Dispatch(const Context& ctx, const contract::MemorySuggest& command) override {
    return hub_.Dispatch(ctx, contract::Command{command});
  }
  // Asks the hub at each call; no list is cached here that could go stale.
  std::vector<contract::Provider> Providers() override { return hub_.Providers(); }

 private:
  relay::Hub& hub_;
};

// The consolidation store as the consolidation service sees it.
class ConsolidationJobs final : public memory::consolidate::Store {
 public:
  explicit ConsolidationJobs(store::consolidation::Store& s) : s_(s) {}
  // The optional inside the Result leaves three outcomes to tell apart: an error, success without
  // a job, and success with one. Test the Result before looking into the optional.
  Result<std::optional<store::consolidation::Job>> Claim(const Context& ctx,
                                                         const store::consolidation::Claim& c) override {
    return s_.Claim(ctx, c);
  }
  // The time is handed in rather than read from a clock here, so the caller decides what counts as
  // now. The bool is an answer of its own, separate from an error.
  Result<bool> Heartbeat(const Context& ctx, const std::string& owner, timefmt::Time now) override {
    return s_.Heartbeat(ctx, owner, now);
  }
  Result<void> Fail(const Context& ctx, const store::consolidation::Job& job) override { return s_.Fail(ctx, job); }
  Result<std::vector<std::string>> Projects(const Context& ctx) override { return s_.Projects(ctx); }
  // The job and its operations reach the store in one call, so the store sees them together;
  // splitting this into several calls would lose that.
  Result<void> Complete(const Context& ctx, const store::consolidation::Job& job,
                        const std::vector<contract::ServerConsolidationOp>& ops) override {
    return s_.Complete(ctx, job, ops);
  }

 private:
  store::consolidation::Store& s_;
};

// The capture service as the backlog sweep, team memory, terminal memory
// and the key backfill see it.
class CaptureService final : public memory::suggest::backlog::Capture,
                             public memory::teammemory::Suggester,
                             public terminalmemory::Suggester,
                             public memory::backfill::Tasks {
 public:
  explicit CaptureService(memory::suggest::Suggester& s) : s_(s) {}
  // Returns nothing and takes no context, so the caller learns no outcome from it and can't cancel
  // it through a context.
  void AfterRun(const std::string& thread_id) override { s_.AfterRun(thread_id); }
  // The command is taken by value and moved into the suggester, as is the window in SuggestWindow,
  // so neither may be used here after the call.
  Result<void> BackfillKeys(const Context& ctx, const std::string& project_id,
                            contract::MemorySuggest command) override {
    return s_.BackfillKeys(ctx, project_id, std::move(command));
  }
  std::vector<contract::Provider> Providers() override { return s_.Providers(); }
  Result<void> SuggestWindow(const Context& ctx, memory::suggest::Window w) override {
    return s_.SuggestWindow(ctx, std::move(w));
  }

 private:
  memory::suggest::Suggester& s_;
};

// Team memory's records over one database: the memory settings, the team
// notes and the capture-job store.
class TeamNotes final : public memory::teammemory::Store {
 public:
  // Keeps the whole set of stores and asks it for the one needed at each call. The set must
  // outlive this adapter.
  explicit TeamNotes(store::stores::Stores& s) : s_(s) {}
  // Calls the same GetMemorySettings as CaptureStore does, so over one memory store capture and
  // team memory go by the same settings.
  Result<store::MemorySettings> MemorySettings(const Context& ctx) override {
    return s_.MemoryStore().GetMemorySettings(ctx);
  }
  Result<std::vector<store::TeamDigest>> PendingDigests(const Context& ctx, timefmt::Time since,
                                                        std::int64_t limit) override {
    return s_.TeamNotesStore().PendingDigests(ctx, since, limit);
  }
  // Marking is a separate call from PendingDigests and takes a single note, so the caller decides
  // when each note counts as digested.
  Result<void> MarkDigested(const Context& ctx, std::int64_t note_id) override {
    return s_.TeamNotesStore().MarkDigested(ctx, note_id);
  }
  // Hands out the store itself instead of forwarding calls, so the reference must not be used
  // after the set of stores is gone. CaptureStore() here is a method of that set, not the class of
  // the same name above.
  store::capturerecovery::Store& Recovery() override { return s_.CaptureStore(); }

 private:
  store::stores::Stores& s_;
};

}  // namespace morvalix::server
