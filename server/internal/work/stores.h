// The record stores as the work engine reads and writes them: one adapter
// over the thread, plan, project and plan-thread stores. Holds references
// only; any thread.
#pragma once

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/planthread/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// Each override is a single call with the same arguments to one of the four stores, and hands back
// that store's Result unchanged, errors included. Nothing is cached, locked or retried here, and
// two calls in a row are two separate store operations. A method added to the interface needs its
// forwarding line here, or the class stays abstract and cannot be created.
class RecordStores final : public Store {
 public:
  // The stores are borrowed, not owned: all four must outlive this object.
  RecordStores(store::threadstore::Store& threads, store::planstore::Store& plans, store::projectstore::Store& projects,
               store::planthread::Store& messages)
      : threads_(threads), plans_(plans), projects_(projects), messages_(messages) {}

  // Several methods share their name with the record they return. Inside the class the bare name
  // finds the method, so the record types need their store:: prefix.
  Result<store::AgentSettings> AgentSettings(const Context& ctx) override { return plans_.AgentSettings(ctx); }
  Result<store::Attachment> Attachment(const Context& ctx, const std::string& id) override {
    return threads_.Attachment(ctx, id);
  }
  Result<store::PlanMessage> CreatePlanMessage(const Context& ctx, const store::PlanMessage& m) override {
    return messages_.CreatePlanMessage(ctx, m);
  }
  // Goes to the plan-thread store, not to the plan store, although it is keyed by a plan id.
  Result<void> PatchAutomation(const Context& ctx, const std::string& plan_id,
                               const store::AutomationPatch& patch) override {
    return messages_.PatchAutomation(ctx, plan_id, patch);
  }
  Result<std::vector<store::Plan>> PendingMerges(const Context& ctx) override { return plans_.PendingMerges(ctx); }
  Result<store::Plan> Plan(const Context& ctx, const std::string& id) override { return plans_.Plan(ctx, id); }
  Result<store::Plan> PlanForWork(const Context& ctx, const std::string& id) override {
    return plans_.PlanForWork(ctx, id);
  }
  Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& statuses) override {
    return plans_.PlansIn(ctx, statuses);
  }
  Result<std::string> ProjectBaseline(const Context& ctx, const std::string& id) override {
    return projects_.ProjectBaseline(ctx, id);
  }
  Result<std::int64_t> ProjectCheckTimeout(const Context& ctx, const std::string& id) override {
    return projects_.ProjectCheckTimeout(ctx, id);
  }
  Result<std::string> ProjectGate(const Context& ctx, const std::string& id) override {
    return projects_.ProjectGate(ctx, id);
  }
  Result<std::int64_t> ProjectPosition(const Context& ctx, const std::string& id) override {
    return projects_.ProjectPosition(ctx, id);
  }
  Result<std::string> ProjectSetup(const Context& ctx, const std::string& id) override {
    return projects_.ProjectSetup(ctx, id);
  }
  Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& id) override {
    return projects_.ProjectTeam(ctx, id);
  }
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s) override {
    return plans_.PutAgentSettings(ctx, s);
  }
  // An empty `created` is passed on as it is; this layer does not tell the two cases apart.
  Result<std::vector<store::PlanMessage>> RoutePlanMessage(const Context& ctx,
                                                           const std::optional<store::PlanMessage>& created,
                                                           const store::PlanMessage& source) override {
    return messages_.RoutePlanMessage(ctx, created, source);
  }
  Result<std::string> RunOutcome(const Context& ctx, const std::string& run_id) override {
    return threads_.RunOutcome(ctx, run_id);
  }
  // The plan is passed by non-const reference, here and in SaveWork, so the store can change the
  // caller's copy. SavePlan takes it const and leaves the caller's copy as it was.
  Result<void> SaveIntegratedTask(const Context& ctx, store::Plan& plan, const store::PlanNote& note) override {
    return plans_.SaveIntegratedTask(ctx, plan, note);
  }
  Result<void> SavePlan(const Context& ctx, const store::Plan& plan,
                        const std::optional<store::PlanRevision>& revision) override {
    return plans_.SavePlan(ctx, plan, revision);
  }
  Result<void> SavePlanMessage(const Context& ctx, const store::PlanMessage& m) override {
    return messages_.SavePlanMessage(ctx, m);
  }
  Result<void> SaveWork(const Context& ctx, store::Plan& plan) override { return plans_.SaveWork(ctx, plan); }
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& id) override {
    return threads_.Target(ctx, id);
  }
  // Team templates are read from the project store, like the project's own team.
  Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& id) override {
    return projects_.TeamTemplate(ctx, id);
  }

 private:
  // Reference members are bound once in the constructor and cannot be pointed at another store
  // later, so objects of this class cannot be assigned to.
  store::threadstore::Store& threads_;
  store::planstore::Store& plans_;
  store::projectstore::Store& projects_;
  store::planthread::Store& messages_;
};

}  // namespace morvalix::work
