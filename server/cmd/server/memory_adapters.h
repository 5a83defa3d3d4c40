// The memory services over the real stores: the builder's store (memory
// store and thread store of the aggregate, with the terminal bookkeeping that
// terminal prompt recall adds) and the run registry's run-memory interface
// over the builder, and the team roles' memory (plan service and work
// engine) over the builder's role context.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/internal/memory/builder.h"
#include "server/internal/memory/recall/recall.h"
#include "server/internal/plans/service.h"
#include "server/internal/runs/options.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::server {

class MemoryStores final : public memory::recall::RecallStore {
 public:
  MemoryStores(store::memorystore::Store& memories, store::threadstore::Store& threads)
      : m_(memories), t_(threads) {}

  Result<std::pair<std::vector<store::MemoryCandidate>, std::vector<store::PlanNote>>> MemoryKnowledge(
      const Context& ctx, const std::string& project_id, const std::string& plan_id, const std::string& text) override {
    return m_.MemoryKnowledge(ctx, project_id, plan_id, text);
  }
  Result<std::pair<std::string, std::string>> MemoryQueryContext(const Context& ctx, const std::string& thread_id,
                                                                 const std::string& project_id) override {
    return m_.MemoryQueryContext(ctx, thread_id, project_id);
  }
  Result<store::memorystore::MemorySession> MemorySession(const Context& ctx,
                                                          const memory::MemorySessionKey& key) override {
    return m_.GetMemorySession(ctx, key);
  }
  Result<store::MemorySettings> MemorySettings(const Context& ctx) override { return m_.GetMemorySettings(ctx); }
  Result<void> RecordMemorySent(const Context& ctx, const memory::MemorySessionKey& key,
                                const memory::MemorySent& sent) override {
    return m_.RecordMemorySent(ctx, key, sent);
  }
  Result<std::vector<store::RunText>> RunTexts(const Context& ctx, const std::string& project_id,
                                               const std::vector<std::string>& run_ids) override {
    return t_.RunTexts(ctx, project_id, run_ids);
  }
  Result<std::vector<store::OperationHistory>> SearchOperationHistory(const Context& ctx,
                                                                      const store::MemorySearchScope& scope,
                                                                      const std::string& text,
                                                                      std::int64_t limit) override {
    return t_.SearchOperationHistory(ctx, scope, text, limit);
  }
  Result<std::map<std::string, timefmt::Time>> TerminalShown(const Context& ctx, const std::string& session) override {
    return m_.TerminalShown(ctx, session);
  }
  Result<void> LogTerminalContext(const Context& ctx, const std::string& session,
                                  const std::vector<std::string>& ids) override {
    return m_.LogTerminalContext(ctx, session, ids);
  }
  Result<void> ResetTerminalContext(const Context& ctx, const std::string& session) override {
    return m_.ResetTerminalContext(ctx, session);
  }

 private:
  store::memorystore::Store& m_;
  store::threadstore::Store& t_;
};

// A built memory block as the run registry carries it.
runs::MemoryContext runsMemory(memory::Context built);

// The run registry's memory: a chat run's query becomes the builder's (the
// attachment paths are its paths in play) and what a run was shown is
// recorded with the manifest's labels.
class RunsMemory final : public runs::Memory {
 public:
  explicit RunsMemory(memory::Builder& builder) : b_(builder) {}
  Result<runs::MemoryContext> Context(const morvalix::Context& ctx, const runs::MemoryQuery& q) override;
  Result<void> Sent(const morvalix::Context& ctx, const runs::MemorySessionKey& key,
                    const runs::MemorySent& sent) override;

 private:
  memory::Builder& b_;
};

// The team roles' memory: a role's query becomes the builder's role query
// (the lane's branch is not part of it: the builder finds a branch's notes
// through the plan) and the block goes out with its manifest, with no record
// map, since a role run has no provider session to remember it.
class RoleMemory final : public plans::RoleMemory {
 public:
  explicit RoleMemory(memory::Builder& builder) : b_(builder) {}
  Result<runs::MemoryContext> RoleContext(const morvalix::Context& ctx, const plans::RoleQuery& q) override;

 private:
  memory::Builder& b_;
};

}  // namespace morvalix::server
