// Steps of the engine that later work fills: merges into the user's checkout,
// the lead's triage and routing, admission of queued plans, lanes and their
// resumption, startup and quota retries, the stall watchdog, integration, the
// final verification, replans and clean-ups. Each says
// "nothing to do" here, so a dispatch pass runs its stages in order and
// starts no work the engine cannot yet carry through.
#include "server/internal/work/service.h"

namespace morvalix::work {

Result<void> Service::retryMerges(const Context&) { return {}; }
Result<void> Service::restoreStartupRetries(const Context&) { return {}; }
Result<void> Service::dispatchTriages(const Context&, Scheduled&) { return {}; }
Result<void> Service::integrate(const Context&, Execution&) { return {}; }
Result<void> Service::resumePipeline2(const Context&, Execution&) { return {}; }
Result<void> Service::launchReplan(const Context&, Execution&) { return {}; }
Result<void> Service::autoMerge(const Context&, Execution&) { return {}; }
Result<void> Service::restartPlan(const Context&, Execution&) { return {}; }

// Nothing drains while no replan can run.
bool Service::replanDrained(const Execution&) const { return false; }
// Without the lead's routing every block goes to the user.
bool Service::routeToLead(const Context&, Execution&, const std::string&, const std::string&) { return false; }
void Service::prepareQuotaRetry(Execution&, Checkpoint&) {}
void Service::rearmRetryTimers(const Execution&) {}
void Service::watchdog() { watchdogPasses_.fetch_add(1); }

bool Service::observeConsult(const Context&, const contract::Envelope&) { return false; }
void Service::observeTriage(const Context&, Execution&, const contract::Envelope&) {}
void Service::observeQuota(const contract::Envelope&) {}

// The merge of a pending checkout fix into a new lane, the planned hand-off
// of a pipeline-2 task to its assignee, the role check of a start and the
// stop of a cancelled plan's triages: until they exist a new lane goes on
// without them.
Result<void> Service::prepareCheckoutFix(const Context&, Execution&) { return {}; }
Result<void> Service::plannedRoute(const Context&, Execution&, const contract::Task&) { return {}; }
Result<void> Service::checkRoles(const Context&, Execution&, const store::ThreadTarget&) { return {}; }
// Without the role check no plan is invalid for its roles alone.
bool Service::roleInvalid(const Execution&) const { return false; }
Result<void> Service::stopTriages(const Context&, Execution&) { return {}; }

// The task pipeline around verification. A failed check sends the task
// back with its feedback and a passed one goes on to commit and review;
// until the developer and reviewer steps exist the lane records where it
// stands (its feedback and step) and waits there, and the role steps of a
// resumed lane only keep it as it stands.
Result<void> Service::fix(const Context& ctx, Execution& x, const std::string& feedback) {
  x.c->feedback = feedback;
  x.c->step = "developer";
  return transition(ctx, x, "changes_requested");
}
Result<void> Service::commitReview(const Context& ctx, Execution& x) {
  x.c->step = "commit";
  return save(ctx, x);
}
Result<void> Service::resumeRole(const Context& ctx, Execution& x) { return save(ctx, x); }
// A merged lane is checked on the plan tree only once integration exists;
// until then such a result cannot be placed and says so.
Result<void> Service::integrationVerified(const Context& ctx, Execution& x, const VerifyResult&) {
  return block(ctx, x, "environment", "integration check unavailable");
}

}  // namespace morvalix::work
