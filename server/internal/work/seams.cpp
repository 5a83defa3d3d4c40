// Steps of the engine that later work fills: merges into the user's checkout,
// the lead's triage and routing, admission of queued plans, lanes and their
// resumption, startup and quota retries, the stall watchdog, integration, the
// final verification, replans, clean-ups and the closing summary. Each says
// "nothing to do" here, so a dispatch pass runs its stages in order and
// starts no work the engine cannot yet carry through.
#include "server/internal/work/service.h"

namespace morvalix::work {

Result<void> Service::retryMerges(const Context&) { return {}; }
Result<void> Service::restoreStartupRetries(const Context&) { return {}; }
Result<void> Service::dispatchTriages(const Context&, Scheduled&) { return {}; }
Result<void> Service::resumeLane(const Context&, Execution&) { return {}; }
Result<void> Service::integrate(const Context&, Execution&) { return {}; }
Result<void> Service::resumePipeline2(const Context&, Execution&) { return {}; }
Result<void> Service::finalVerification(const Context&, Execution&) { return {}; }
Result<void> Service::launchReplan(const Context&, Execution&) { return {}; }
Result<void> Service::startClosing(const Context&, Execution&) { return {}; }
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
bool Service::observeClosing(const Context&, Execution&, const contract::Envelope&) { return false; }
void Service::observeTriage(const Context&, Execution&, const contract::Envelope&) {}
void Service::observeQuota(const contract::Envelope&) {}

// The plan tree's setup run, the check of a lane's setup inputs after a
// merge, the merge of a pending checkout fix into a new
// lane, the planned hand-off of a pipeline-2 task to its assignee, the
// resumption of an admitted plan's step, the records of tasks no test
// covers, the role check of a start, the stop of a cancelled plan's verify
// jobs and triages: until they exist a new lane stays on step "developer"
// and an admitted plan waits on its step.
Result<void> Service::runPlanSetup(const Context&, Execution&) { return {}; }
Result<void> Service::recheckSetupInputs(const Context&, Execution&) { return {}; }
Result<void> Service::prepareCheckoutFix(const Context&, Execution&) { return {}; }
Result<void> Service::plannedRoute(const Context&, Execution&, const contract::Task&) { return {}; }
Result<void> Service::resumePlan(const Context&, Execution&) { return {}; }
Result<void> Service::recordMissingTests(const Context&, Execution&) { return {}; }
Result<void> Service::checkRoles(const Context&, Execution&, const store::ThreadTarget&) { return {}; }
// Without the role check no plan is invalid for its roles alone.
bool Service::roleInvalid(const Execution&) const { return false; }
Result<void> Service::cancelVerify(const Context&, Execution&) { return {}; }
Result<void> Service::stopTriages(const Context&, Execution&) { return {}; }

}  // namespace morvalix::work
