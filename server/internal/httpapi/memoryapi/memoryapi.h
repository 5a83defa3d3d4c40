// The memory screens' routes:
//   GET /v1/projects/{id}/memory-recalls?limit=&after=   recent recalls
//   GET /v1/runs/{id}/memory                             a run's citations
//   GET /v1/memory-activity?limit=&offset=&cited=&...    activity timeline
//   GET /v1/memories/{id}/links?depth=                   neighbours by kind
//   GET /v1/projects/{id}/memory-graph?limit=            the project graph
//   GET /v1/memories?project_id=&status=&q=&...          {"memories": [...]}
//   GET /v1/memories/{id}                                one memory
//   POST /v1/memories/{id}/supersede {"text"}            replace or retire
//   POST /v1/memories/undo {"thread_id","run_id"}        take back a run's captures
//   GET /v1/memories/{id}/revisions                      older revisions
//   POST /v1/memories, PATCH and DELETE /v1/memories/{id}
//   GET and PUT /v1/settings/memory
//   GET /v1/history/search?project_id=&q=&include_teams= past conversations
//   POST /v1/threads/{id}/memory/suggest                 capture a thread (202 {"task_id"})
//   GET /v1/memory/tasks/{id}                            a capture task's state
//   GET /v1/memory/captures?project_id=&offset=&limit=   a project's capture jobs
//   POST /v1/memory/captures/{id}/retry?project_id=      make a job due again
//   GET /v1/projects/{id}/plan-notes?merged=             {"notes": [...]}
// The handlers check parameters and bodies; every memory rule is the store's.
// A group of routes is registered only when its store is given.
//
// Handlers run on the HTTP core's handler threads and block there on the
// store; no state here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/memoryactivity/memoryactivity.h"
#include "server/internal/store/memorygraph/memorygraph.h"
#include "server/internal/store/memoryrecalls/memoryrecalls.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::httpapi::memoryapi {

// The text rule of created and edited memories, in characters.
inline constexpr std::size_t kMaxTextChars = 4000;
inline constexpr std::int64_t kMinMemoryBudget = 1000;
inline constexpr std::int64_t kMaxMemoryBudget = 50000;
// The capture queue's pages.
inline constexpr std::int64_t kDefaultCapturePage = 50;
inline constexpr std::int64_t kMaxCapturePage = 100;
// A job with this many attempts waits for the user.
inline constexpr std::int64_t kParkedAttempts = 8;

// The full-text search over a project's past run texts (the thread store).
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  virtual Result<std::vector<store::HistoryHit>> SearchHistory(const Context& ctx, const std::string& project_id,
                                                               const std::string& query) = 0;
  virtual Result<std::vector<store::HistoryHit>> SearchHistoryIncludingTeams(const Context& ctx,
                                                                             const std::string& project_id,
                                                                             const std::string& query) = 0;
};

// The memory records and settings (the memory store).
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual Result<std::vector<store::Memory>> ListMemories(const Context& ctx, const store::MemoryFilter& f) = 0;
  virtual Result<store::Memory> GetMemory(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::Memory> CreateMemory(const Context& ctx, const store::Memory& m) = 0;
  virtual Result<store::Memory> PatchMemory(const Context& ctx, const std::string& id, const store::MemoryPatch& p) = 0;
  virtual Result<void> DeleteMemory(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::MemoryHistory> MemoryRevisions(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::Memory> SupersedeMemory(const Context& ctx, const std::string& id, const std::string& text) = 0;
  virtual Result<void> UndoMemoryRun(const Context& ctx, const std::string& thread_id, const std::string& run_id) = 0;
  virtual Result<store::MemorySettings> GetMemorySettings(const Context& ctx) = 0;
  virtual Result<void> PutMemorySettings(const Context& ctx, const store::MemorySettings& s) = 0;
};

// Recent recalls of a project's memories (the recall store); the filter's
// limit is already checked.
class RecallStore {
 public:
  virtual ~RecallStore() = default;
  virtual Result<store::memoryrecalls::Page> MemoryRecalls(const Context& ctx,
                                                           const store::memoryrecalls::Filter& f) = 0;
};

// What runs were shown and used (the memory activity store).
class ActivityStore {
 public:
  virtual ~ActivityStore() = default;
  virtual Result<std::vector<store::memoryactivity::Citation>> CitationDetails(const Context& ctx,
                                                                               const std::string& run_id) = 0;
  virtual Result<store::memoryactivity::Page> MemoryActivity(const Context& ctx,
                                                             const store::memoryactivity::Filter& f) = 0;
};

// The link views (the memory graph store).
class LinkStore {
 public:
  virtual ~LinkStore() = default;
  virtual Result<store::memorygraph::MemoryLinks> GetMemoryLinks(const Context& ctx, const std::string& id,
                                                                 int depth) = 0;
  virtual Result<store::memorygraph::MemoryGraph> ProjectMemoryGraph(const Context& ctx, const std::string& project_id,
                                                                     std::int64_t limit) = 0;
};

// User-requested capture (the capture service). ErrRunnerUnavailable
// answers 503.
class MemorySuggester {
 public:
  virtual ~MemorySuggester() = default;
  virtual Result<std::string> Suggest(const Context& ctx, const std::string& thread_id) = 0;
  virtual std::optional<memory::suggest::Task> Task(const std::string& id) = 0;
};

// The capture jobs waiting for another attempt (the capture-job store);
// Retry answers store::ErrCaptureNotFound for a job the project does not hold.
class CaptureStore {
 public:
  virtual ~CaptureStore() = default;
  virtual Result<std::vector<store::MemoryCapture>> ListPage(const Context& ctx, const std::string& project_id,
                                                             std::int64_t offset, std::int64_t limit) = 0;
  virtual Result<void> Retry(const Context& ctx, const std::string& project_id, const std::string& id) = 0;
};

// The notes of a project's integrated tasks (the plan store). merged is
// "", "all", "true" or "false"; an unknown project answers
// store::ErrProjectNotFound.
class PlanNoteStore {
 public:
  virtual ~PlanNoteStore() = default;
  virtual Result<std::vector<store::PlanNote>> ListPlanNotes(const Context& ctx, const std::string& project_id,
                                                             const std::string& merged) = 0;
};

struct Deps {
  std::shared_ptr<HistoryStore> History;
  std::shared_ptr<MemoryStore> Memories;
  std::shared_ptr<RecallStore> Recalls;
  std::shared_ptr<ActivityStore> Activity;
  std::shared_ptr<LinkStore> Links;
  std::shared_ptr<MemorySuggester> Suggester;
  std::shared_ptr<CaptureStore> Captures;
  std::shared_ptr<PlanNoteStore> PlanNotes;
};

// Adapters of the stores that offer these operations under the same names.
template <class S>
class MemoriesOf final : public MemoryStore {
 public:
  explicit MemoriesOf(S& s) : s_(s) {}
  Result<std::vector<store::Memory>> ListMemories(const Context& ctx, const store::MemoryFilter& f) override {
    return s_.ListMemories(ctx, f);
  }
  Result<store::Memory> GetMemory(const Context& ctx, const std::string& id) override { return s_.GetMemory(ctx, id); }
  Result<store::Memory> CreateMemory(const Context& ctx, const store::Memory& m) override {
    return s_.CreateMemory(ctx, m);
  }
  Result<store::Memory> PatchMemory(const Context& ctx, const std::string& id, const store::MemoryPatch& p) override {
    return s_.PatchMemory(ctx, id, p);
  }
  Result<void> DeleteMemory(const Context& ctx, const std::string& id) override { return s_.DeleteMemory(ctx, id); }
  Result<store::MemoryHistory> MemoryRevisions(const Context& ctx, const std::string& id) override {
    return s_.MemoryRevisions(ctx, id);
  }
  Result<store::Memory> SupersedeMemory(const Context& ctx, const std::string& id, const std::string& text) override {
    return s_.SupersedeMemory(ctx, id, text);
  }
  Result<void> UndoMemoryRun(const Context& ctx, const std::string& thread_id, const std::string& run_id) override {
    return s_.UndoMemoryRun(ctx, thread_id, run_id);
  }
  Result<store::MemorySettings> GetMemorySettings(const Context& ctx) override { return s_.GetMemorySettings(ctx); }
  Result<void> PutMemorySettings(const Context& ctx, const store::MemorySettings& s) override {
    return s_.PutMemorySettings(ctx, s);
  }

 private:
  S& s_;
};

template <class S>
class RecallsOf final : public RecallStore {
 public:
  explicit RecallsOf(S& s) : s_(s) {}
  Result<store::memoryrecalls::Page> MemoryRecalls(const Context& ctx, const store::memoryrecalls::Filter& f) override {
    return s_.MemoryRecalls(ctx, f);
  }

 private:
  S& s_;
};

template <class S>
class ActivityOf final : public ActivityStore {
 public:
  explicit ActivityOf(S& s) : s_(s) {}
  Result<std::vector<store::memoryactivity::Citation>> CitationDetails(const Context& ctx,
                                                                       const std::string& run_id) override {
    return s_.CitationDetails(ctx, run_id);
  }
  Result<store::memoryactivity::Page> MemoryActivity(const Context& ctx,
                                                     const store::memoryactivity::Filter& f) override {
    return s_.MemoryActivity(ctx, f);
  }

 private:
  S& s_;
};

template <class S>
class LinksOf final : public LinkStore {
 public:
  explicit LinksOf(S& s) : s_(s) {}
  Result<store::memorygraph::MemoryLinks> GetMemoryLinks(const Context& ctx, const std::string& id,
                                                         int depth) override {
    return s_.GetMemoryLinks(ctx, id, depth);
  }
  Result<store::memorygraph::MemoryGraph> ProjectMemoryGraph(const Context& ctx, const std::string& project_id,
                                                             std::int64_t limit) override {
    return s_.ProjectMemoryGraph(ctx, project_id, limit);
  }

 private:
  S& s_;
};

template <class S>
class SuggesterOf final : public MemorySuggester {
 public:
  explicit SuggesterOf(S& s) : s_(s) {}
  Result<std::string> Suggest(const Context& ctx, const std::string& thread_id) override {
    return s_.Suggest(ctx, thread_id);
  }
  std::optional<memory::suggest::Task> Task(const std::string& id) override { return s_.GetTask(id); }

 private:
  S& s_;
};

template <class S>
class CapturesOf final : public CaptureStore {
 public:
  explicit CapturesOf(S& s) : s_(s) {}
  Result<std::vector<store::MemoryCapture>> ListPage(const Context& ctx, const std::string& project_id,
                                                     std::int64_t offset, std::int64_t limit) override {
    return s_.ListPage(ctx, project_id, offset, limit);
  }
  Result<void> Retry(const Context& ctx, const std::string& project_id, const std::string& id) override {
    return s_.Retry(ctx, project_id, id);
  }

 private:
  S& s_;
};

template <class S>
class PlanNotesOf final : public PlanNoteStore {
 public:
  explicit PlanNotesOf(S& s) : s_(s) {}
  Result<std::vector<store::PlanNote>> ListPlanNotes(const Context& ctx, const std::string& project_id,
                                                     const std::string& merged) override {
    return s_.ListPlanNotes(ctx, project_id, merged);
  }

 private:
  S& s_;
};

void Routes(http::Mux& mux, Deps deps);

}  // namespace morvalix::httpapi::memoryapi
