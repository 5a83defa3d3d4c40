// The activity feed's readers over the record stores. Stateless; any thread
// of the blocking pool may call them.
#pragma once

#include <string>

#include "server/internal/activity/resolve/resolve.h"
#include "server/internal/flows/history/history.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::server {

// Plans and their threads as the team resolver reads them; the stores'
// not-found errors (store::ErrPlanNotFound, store::ErrThreadNotFound) pass
// through unchanged, so a deleted plan leaves the feed instead of failing it.
class ActivityPlans final : public activity::resolve::Plans {
 public:
  ActivityPlans(store::planstore::Store& plans, store::threadstore::Store& threads)
      : plans_(plans), threads_(threads) {}
  Result<activity::resolve::Plan> Plan(const Context& ctx, const std::string& plan_id) override;
  Result<activity::resolve::PlanThread> Thread(const Context& ctx, const std::string& thread_id) override;

 private:
  store::planstore::Store& plans_;
  store::threadstore::Store& threads_;
};

// Staff runs and their agents as the staff resolver reads them; the staff
// store's not-found becomes the resolver's, so a run whose agent was
// deleted leaves the feed.
class ActivityStaffRuns final : public activity::resolve::StaffRuns {
 public:
  explicit ActivityStaffRuns(store::staffstore::Store& staff) : staff_(staff) {}
  Result<activity::resolve::StaffRun> Run(const Context& ctx, const std::string& run_id) override;
  Result<activity::resolve::StaffAgent> Agent(const Context& ctx, const std::string& agent_id) override;

 private:
  store::staffstore::Store& staff_;
};

// The feed's view of a flow run: the history's record.
class ActivityTests final : public activity::resolve::Tests {
 public:
  explicit ActivityTests(flows::history::Store& history) : history_(history) {}
  Result<activity::resolve::FlowRun> Get(const Context& ctx, const std::string& run_id) override;

 private:
  flows::history::Store& history_;
};

// The resolver's view of a stored plan.
activity::resolve::Plan activity_plan(const store::Plan& p);

}  // namespace morvalix::server
