// Steps of the engine that later work fills: the lead's triage and routing,
// admission of queued plans, lanes and their resumption, the final
// verification, replans and clean-ups. Each says
// "nothing to do" here, so a dispatch pass runs its stages in order and
// starts no work the engine cannot yet carry through.
#include "server/internal/work/service.h"

namespace morvalix::work {

Result<void> Service::dispatchTriages(const Context&, Scheduled&) { return {}; }
// Without the lead's routing every block goes to the user.
bool Service::routeToLead(const Context&, Execution&, const std::string&, const std::string&) { return false; }

void Service::observeTriage(const Context&, Execution&, const contract::Envelope&) {}

// The planned hand-off of a pipeline-2 task to its assignee and the stop of
// a cancelled plan's triages: until they exist a new lane goes on without
// them.
Result<void> Service::plannedRoute(const Context&, Execution&, const contract::Task&) { return {}; }
Result<void> Service::stopTriages(const Context&, Execution&) { return {}; }

}  // namespace morvalix::work

namespace morvalix::work {

// Role runs around parts not built yet. Without the lead's triage no run is one of its; without note routing no notes wait for a role; the second
// pipeline's steps after a developer, its lead delivery and its fix routing
// wait for that pipeline.
Result<void> Service::triageEnded(const Context&, Execution&, const runs::RoleEnd&) { return {}; }
Result<void> Service::roleNotes(const Context&, Execution&, runs::RoleStart&) { return {}; }

}  // namespace morvalix::work

namespace morvalix::work {

// No notes wait for a finished worker while note routing does not exist.
Result<void> Service::routeWorkerNotes(const Context&, Execution&, const std::string&) { return {}; }

}  // namespace morvalix::work

namespace morvalix::work {

// A delivered task waits for the lead's routing with its "task_done" block
// queued for the lead.
Result<void> Service::startLeadReview(const Context& ctx, Execution& x) {
  x.c->lead_queued = true;
  return save(ctx, x);
}

}  // namespace morvalix::work
