// The memory context builder: what project memory an agent sees on one turn.
// A chat turn gets the project's rules and preferences, the records matching
// the message and the files in play, merged team work, the conversations the
// user attached or one matching earlier operation, and notices of records
// shown earlier that no longer hold; later turns of the same provider session
// get only what changed, under the labels they already know. A team role gets
// a block made afresh for its task (RoleContext).
//
// A Builder holds only its store: what a session was shown lives there and
// is written only through Sent. Any number of calls may run at once; each
// store operation reads on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/memory/block.h"
#include "server/internal/memory/errors.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/memorystore/sessions.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::memory {

using store::memorystore::MemorySent;
using store::memorystore::MemorySessionKey;

// The store operations the builder calls.
class ContextStore {
 public:
  virtual ~ContextStore() = default;
  // Candidates and plan notes for the search text, read in one snapshot.
  virtual Result<std::pair<std::vector<store::MemoryCandidate>, std::vector<store::PlanNote>>> MemoryKnowledge(
      const morvalix::Context& ctx, const std::string& project_id, const std::string& plan_id,
      const std::string& text) = 0;
  // The thread's previous user message and its title; both empty for no thread.
  virtual Result<std::pair<std::string, std::string>> MemoryQueryContext(const morvalix::Context& ctx,
                                                                         const std::string& thread_id,
                                                                         const std::string& project_id) = 0;
  virtual Result<store::memorystore::MemorySession> MemorySession(const morvalix::Context& ctx,
                                                                  const MemorySessionKey& key) = 0;
  virtual Result<store::MemorySettings> MemorySettings(const morvalix::Context& ctx) = 0;
  virtual Result<void> RecordMemorySent(const morvalix::Context& ctx, const MemorySessionKey& key,
                                        const MemorySent& sent) = 0;
  // The saved texts of the given runs of the project, oldest first.
  virtual Result<std::vector<store::RunText>> RunTexts(const morvalix::Context& ctx, const std::string& project_id,
                                                       const std::vector<std::string>& run_ids) = 0;
  virtual Result<std::vector<store::OperationHistory>> SearchOperationHistory(const morvalix::Context& ctx,
                                                                              const store::MemorySearchScope& scope,
                                                                              const std::string& text,
                                                                              std::int64_t limit) = 0;
};

// One chat turn or terminal prompt.
struct Query {
  MemorySessionKey Session;
  std::string ProjectID;
  std::string Text;
  std::vector<std::string> HistoryRefs;  // runs the user attached
  std::vector<std::string> Paths;        // files in play
};

// One team role run.
struct RoleQuery {
  std::string ProjectID;
  std::string PlanID;
  std::string Role;
  std::string TaskText;
  std::string Acceptance;   // one criterion a line
  std::int64_t Budget = 0;  // 0 or less: the role's default
  std::vector<std::string> Paths;
};

// Role budgets in characters.
inline constexpr std::int64_t LeadBudget = 6000;
inline constexpr std::int64_t DeveloperBudget = 4000;
inline constexpr std::int64_t ReviewerBudget = 2500;
inline constexpr std::int64_t ConsultBudget = 2500;
inline constexpr std::int64_t OtherRoleBudget = 4000;

// The block a later turn of a session gets starts with this line.
inline constexpr std::string_view kDeltaHeading = "Memory updates since earlier in this session:\n";

class Builder {
 public:
  // `now` is the clock ranking reads; the system clock when empty.
  explicit Builder(ContextStore& store, std::function<timefmt::Time()> now = {});

  // The memory block of one chat turn or terminal prompt. ErrHistoryInvalid
  // when an attached run is not a run of the project with a saved text;
  // store errors are returned as they are.
  Result<memory::Context> Context(const morvalix::Context& ctx, const Query& q);
  // Records what a provider session was shown.
  Result<void> Sent(const morvalix::Context& ctx, const MemorySessionKey& key, const MemorySent& sent);
  // The memory block of a team role run; labels start at M1.
  Result<memory::Context> RoleContext(const morvalix::Context& ctx, const RoleQuery& q);

 private:
  ContextStore& store_;
  std::function<timefmt::Time()> now_;
};

Builder NewBuilder(ContextStore& store);

// Parts of the builder exposed for their tests.
struct historyQuery {
  std::string current;
  std::string prior;
};
struct contextInput {
  std::vector<store::MemoryCandidate> candidates;
  std::vector<store::RunText> history;
  std::vector<store::PlanNote> notes;
  std::int64_t budget = 0;
};
// Whether the message only asks the agent to go on ("ok, go on!").
bool continuationOnly(std::string_view text);
// The search text of the earlier-operation recall and the terms a hit must
// hold; none when the recall should not search.
struct historySearch {
  std::string text;
  std::vector<std::string> required;
};
std::optional<historySearch> historySearchText(const historyQuery& q);
// Whether memory already holds something relevant for the scope.
bool historyHasKnowledge(const store::MemorySearchScope& scope, const contextInput& in);
// The one earlier operation worth showing when memory holds nothing
// relevant for the scope; none otherwise. Store errors are returned.
Result<std::optional<store::RunText>> operationHistory(ContextStore& store, const morvalix::Context& ctx,
                                                       const store::MemorySearchScope& scope, const historyQuery& q,
                                                       const contextInput& in);
// The items of a role run: records by role section, how-to notes, recently
// changed files and plan notes, as the role may see them.
std::vector<item> roleContextItems(const RoleQuery& q, const std::vector<store::MemoryCandidate>& candidates,
                                   const std::vector<store::PlanNote>& notes, timefmt::Time now);
// The role's default budget.
std::int64_t roleBudget(std::string_view role);

}  // namespace morvalix::memory
